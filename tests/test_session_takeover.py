"""Takeover routing (SessionManager.takeover_*) and the takeover accessor,
with the scripted agent pausing through the real takeover routine."""
import asyncio

import pytest
from runtime_kit import AgentStep
from session_kit import assert_quiet, layer2_config, opened

from mirel_computer_use.errors import MirelComputerUseError, TakeoverInProgressError, TakeoverNotActiveError
from mirel_computer_use.session import manager as manager_module
from mirel_computer_use.session.manager import SessionManager
from mirel_computer_use.types import SessionState as S, TakeoverContext, TakeoverState

STREAM = "https://6080-sbx.test/vnc.html?password=k"


@pytest.fixture
def manager(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    scripted_sandbox.stream_url = STREAM
    return SessionManager(layer2_config())


async def next_of(session, task_id, event_type, limit=2.0):
    """Reads the task's events (stream accessor) up to the first of `event_type`."""
    async with asyncio.timeout(limit):
        async for event in session.stream.task(task_id):
            if event.event_type == event_type:
                return event
    raise AssertionError(f"no {event_type}")


def log_messages(captured_logs):
    return [line["event"] for line in captured_logs]


async def waiting_start(session, scripted_agent):
    """Creates a task and, once its agent is mid-run (held by the script),
    starts a takeover of it, which waits for the agent's pause point. Gives
    the task and the start."""
    task = await session.task.create("work")
    await scripted_agent.hold.arrived.wait()
    starting = asyncio.create_task(session.takeover.start(task.task_id))
    await asyncio.sleep(0.01)
    return task, starting


async def test_caller_initiated_takeover(manager, scripted_sandbox, scripted_agent, captured_logs):
    scripted_agent.steps = [AgentStep(message="first"), AgentStep(message="second"), AgentStep(message="third")]
    scripted_agent.hold_before = 1
    async with opened(manager) as session:
        task = await session.task.create("work")
        await scripted_agent.hold.arrived.wait()  # the agent is in the middle of its run

        starting = asyncio.create_task(session.takeover.start(task.task_id))
        await asyncio.sleep(0.05)
        assert not starting.done()  # it waits for the agent's pause point
        assert session.state is S.PAUSED and session.takeover.state is TakeoverState.PAUSED
        scripted_agent.hold.release()
        context = await asyncio.wait_for(starting, 2)

        assert context == TakeoverContext(task_id=task.task_id, reason="CALLER_INITIATED", vnc_url=STREAM, last_message="second")
        started = await next_of(session, task.task_id, "TAKEOVER_STARTED")
        assert started.reason == "CALLER_INITIATED"

        with pytest.raises(TakeoverInProgressError) as again:
            await session.takeover.start(task.task_id)
        assert str(again.value) == f"Takeover already in progress for task '{task.task_id}'"

        await session.takeover.resume(task.task_id, "use the menu")
        assert session.state is S.RUNNING and session.takeover.state is TakeoverState.RUNNING
        resumed = await next_of(session, task.task_id, "TAKEOVER_RESUMED")
        assert resumed.message == "use the menu"
        result = await session.task.wait(task.task_id, timeout=2)
        assert result.status == "COMPLETED" and scripted_agent.guidance == ["use the menu"]
    messages = log_messages(captured_logs)
    assert f"Takeover started: task_id={task.task_id}" in messages
    assert f"Takeover resumed: task_id={task.task_id}" in messages
    await assert_quiet(scripted_sandbox)


async def agent_paused(scripted_agent):
    """Waits until the scripted agent sits in its pause (its event unread)."""
    async with asyncio.timeout(2):
        while not (scripted_agent.runs and scripted_agent.runs[0].paused_event.is_set()):
            await asyncio.sleep(0.01)
    return scripted_agent.runs[0]


async def test_a_takeover_the_agent_asked_for_is_paused_once_read(manager, scripted_sandbox, scripted_agent, captured_logs):
    scripted_agent.steps = [AgentStep(message="i am stuck", takeover="AGENT_REQUESTED"), AgentStep()]
    async with opened(manager) as session:
        task = await session.task.create("work")
        ctx = await agent_paused(scripted_agent)
        assert session.takeover.state is TakeoverState.RUNNING  # nobody has read its event yet
        # The manager resumes only a session marked paused.
        with pytest.raises(TakeoverNotActiveError) as refused:
            await manager.takeover_resume(task.task_id)
        assert str(refused.value) == f"Session for task '{task.task_id}' is not paused (state=SessionState.RUNNING)"
        assert not ctx.resume_event.is_set()  # still paused

        started = await next_of(session, task.task_id, "TAKEOVER_STARTED")
        assert (started.reason, started.message, started.stream_url) == ("AGENT_REQUESTED", "i am stuck", STREAM)
        assert session.state is S.PAUSED and session.takeover.state is TakeoverState.PAUSED
        await manager.takeover_mark_paused(task.task_id)  # already PAUSED: nothing changes
        assert session.state is S.PAUSED
        await session.takeover.resume(task.task_id, "use the menu")
        assert session.state is S.RUNNING
        result = await session.task.wait(task.task_id, timeout=2)
        assert result.status == "COMPLETED" and scripted_agent.guidance == ["use the menu"]
    assert log_messages(captured_logs).count(f"Session marked paused: task_id={task.task_id}") == 2
    await assert_quiet(scripted_sandbox)


async def test_a_takeover_the_agent_asked_for_is_resumed_before_its_event_is_read(manager, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep(takeover="AGENT_REQUESTED"), AgentStep()]
    async with opened(manager) as session:
        task = await session.task.create("work")
        await agent_paused(scripted_agent)
        await session.takeover.resume(task.task_id, "")
        assert session.state is S.RUNNING
        result = await session.task.wait(task.task_id, timeout=2)
        assert result.status == "COMPLETED"
        assert scripted_agent.runs[0].handoff_message == ""  # stored, though empty
        with pytest.raises(TakeoverNotActiveError):
            await session.takeover.resume(task.task_id)  # nothing is paused any more
    await assert_quiet(scripted_sandbox)


async def test_start_on_an_agent_that_paused_itself_returns_at_once(manager, scripted_sandbox, scripted_agent, captured_logs):
    scripted_agent.steps = [AgentStep(message="help", takeover="POLICY_TRIGGERED"), AgentStep()]
    async with opened(manager) as session:
        task = await session.task.create("work")
        ctx = await agent_paused(scripted_agent)  # its event unread: nobody marked the session
        context = await asyncio.wait_for(session.takeover.start(task.task_id), 1)
        assert context.last_message == "help" and session.state is S.PAUSED
        assert ctx.paused_event.is_set() and not ctx.resume_event.is_set()
        await session.takeover.resume(task.task_id)
        assert (await session.task.wait(task.task_id, timeout=2)).status == "COMPLETED"
    assert not any("did not pause" in m for m in log_messages(captured_logs))
    await assert_quiet(scripted_sandbox)


async def test_start_gives_up_waiting_and_the_agent_pauses_later(manager, scripted_sandbox, scripted_agent, monkeypatch, captured_logs):
    monkeypatch.setattr(manager_module, "_TAKEOVER_PAUSE_TIMEOUT", 0.1)
    scripted_agent.steps = [AgentStep(message="one"), AgentStep(message="two")]
    scripted_agent.hold_before = 1  # a long step
    async with opened(manager) as session:
        task = await session.task.create("work")
        await scripted_agent.hold.arrived.wait()
        context = await session.takeover.start(task.task_id)
        assert context.last_message == "one" and session.state is S.PAUSED
        assert f"takeover_start: agent did not pause within 60 s for task {task.task_id} (still mid-step) \u2014 returning anyway" in (
            log_messages(captured_logs)
        )
        scripted_agent.hold.release()
        await next_of(session, task.task_id, "TAKEOVER_STARTED")  # after the step
        await session.takeover.resume(task.task_id)
        assert (await session.task.wait(task.task_id, timeout=2)).status == "COMPLETED"
    await assert_quiet(scripted_sandbox)


async def test_resume_while_start_waits(manager, scripted_sandbox, scripted_agent, monkeypatch):
    monkeypatch.setattr(manager_module, "_TAKEOVER_PAUSE_TIMEOUT", 0.2)
    scripted_agent.steps = [AgentStep(), AgentStep()]
    scripted_agent.hold_before = 1
    async with opened(manager) as session:
        task, starting = await waiting_start(session, scripted_agent)
        await session.takeover.resume(task.task_id)  # before the agent reached its pause point
        # No takeover came into force: the start says so as the resume lands.
        with pytest.raises(MirelComputerUseError, match=RESUMED.format(task.task_id)):
            await asyncio.wait_for(starting, 1)
        assert session.state is S.RUNNING
        scripted_agent.hold.release()
        seen = [e.event_type async for e in session.stream.task(task.task_id)]
        assert "TAKEOVER_STARTED" not in seen and seen[-1] == "TASK_COMPLETED"
        await session.task.cancel(task.task_id)
    await assert_quiet(scripted_sandbox)


async def test_cancelling_start_keeps_the_takeover_in_force(manager, scripted_sandbox, scripted_agent):
    scripted_agent.hold_before = 0
    async with opened(manager) as session:
        task = await session.task.create("work")
        await scripted_agent.hold.arrived.wait()
        ctx = scripted_agent.runs[0]
        starting = asyncio.create_task(session.takeover.start(task.task_id))
        await asyncio.sleep(0.01)
        starting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await starting
        assert session.state is S.PAUSED
        assert not ctx.paused_event.is_set() and not ctx.resume_event.is_set()
    await assert_quiet(scripted_sandbox)


ENDED = "^Cannot take over task '{}': its agent has already ended$"
RESUMED = "^Cannot take over task '{}': it was resumed before its agent paused$"


async def test_start_on_a_task_whose_agent_has_ended_fails_at_once(manager, scripted_sandbox, scripted_agent, captured_logs):
    # The task's events are not read yet, so its run is still the active one.
    async with opened(manager) as session:
        task = await session.task.create("work")
        agent = next(iter(session._agent_tasks))
        await asyncio.wait_for(agent, 2)
        ctx = scripted_agent.runs[0]
        with pytest.raises(MirelComputerUseError, match=ENDED.format(task.task_id)):
            await asyncio.wait_for(session.takeover.start(task.task_id), 1)
        assert session.state is S.RUNNING and ctx.resume_event.is_set()
        assert (await session.task.wait(task.task_id, timeout=2)).status == "COMPLETED"
    assert not any("did not pause" in m or "Takeover started" in m for m in log_messages(captured_logs))
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("resumed_first", [False, True], ids=["ended", "resumed-then-ended"])
async def test_an_agent_that_ends_while_start_waits(manager, scripted_sandbox, scripted_agent, captured_logs, resumed_first):
    scripted_agent.hold_before = 0
    async with opened(manager) as session:
        task = await session.task.create("work")
        await scripted_agent.hold.arrived.wait()
        ctx = scripted_agent.runs[0]
        agent = next(iter(session._agent_tasks))
        starting = asyncio.create_task(session.takeover.start(task.task_id))
        await asyncio.sleep(0.01)
        assert session.state is S.PAUSED and not starting.done()
        if resumed_first:
            await session.takeover.resume(task.task_id)
        agent.cancel()  # the agent ends before its pause point
        if resumed_first:
            # No takeover was ever in force: the start says why.
            with pytest.raises(MirelComputerUseError, match=RESUMED.format(task.task_id)):
                await asyncio.wait_for(starting, 1)
        else:
            with pytest.raises(MirelComputerUseError, match=ENDED.format(task.task_id)):
                await asyncio.wait_for(starting, 1)
        assert session.state is S.RUNNING and ctx.resume_event.is_set()
        assert [t for t in asyncio.all_tasks() if "Event.wait" in repr(t)] == []  # no waiter left behind
    assert not any("did not pause" in m for m in log_messages(captured_logs))
    await assert_quiet(scripted_sandbox)


# What ends a start's wait for the agent's pause before it comes, with the
# start's error and the session's state after it.
CUT_BEFORE_PAUSE = {
    "task cancelled": (lambda manager, session, task: session.task.cancel(task.task_id), "it was cancelled before its agent paused",
                       S.RUNNING),
    "cleanup": (lambda manager, session, task: session.sandbox.cleanup(), "its desktop was released before its agent paused", S.FAILED),
    "reset": (lambda manager, session, task: session.sandbox.reset(), "its desktop was released before its agent paused", S.RUNNING),
    "release_all": (lambda manager, session, task: manager.release_all(), "its desktop was released before its agent paused", S.FAILED),
}


@pytest.mark.parametrize(("cut", "why", "after"), CUT_BEFORE_PAUSE.values(), ids=CUT_BEFORE_PAUSE.keys())
async def test_a_start_whose_takeover_never_comes_into_force_fails(manager, scripted_sandbox, scripted_agent, captured_logs, cut, why,
                                                                    after):
    scripted_agent.hold_before = 0
    async with opened(manager) as session:
        task, starting = await waiting_start(session, scripted_agent)
        assert session.state is S.PAUSED and not starting.done()
        await cut(manager, session, task)
        with pytest.raises(MirelComputerUseError, match=f"^Cannot take over task '{task.task_id}': {why}$"):
            await asyncio.wait_for(starting, 2)
        assert session.state is after and session.takeover.state is TakeoverState.RUNNING
        assert [t for t in asyncio.all_tasks() if "Event.wait" in repr(t)] == []
    assert not any("Takeover started" in m or "did not pause" in m for m in log_messages(captured_logs))
    await assert_quiet(scripted_sandbox)


async def test_a_message_for_an_agent_not_yet_paused_is_refused_and_the_start_goes_on(manager, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep(message="one"), AgentStep(message="two")]
    scripted_agent.hold_before = 1
    async with opened(manager) as session:
        task, starting = await waiting_start(session, scripted_agent)
        with pytest.raises(TakeoverNotActiveError, match=f"^Cannot resume task '{task.task_id}' with a message: its agent has not paused yet"):
            await session.takeover.resume(task.task_id, "go on")
        assert session.state is S.PAUSED and not starting.done() and scripted_agent.runs[0].handoff_message is None
        scripted_agent.hold.release()
        context = await asyncio.wait_for(starting, 2)  # the agent pauses after its step, as asked
        assert context.last_message == "two"
        await session.takeover.resume(task.task_id, "go on")
        assert (await session.task.wait(task.task_id, timeout=2)).status == "COMPLETED"
        assert scripted_agent.guidance == ["go on"]
    await assert_quiet(scripted_sandbox)


async def test_takeovers_without_a_run(manager, scripted_sandbox):
    scripted_sandbox.stream_url = None
    async with opened(manager) as session:
        await manager.register_task(session.session_id, "t-0")
        context = await asyncio.wait_for(session.takeover.start("t-0"), 1)
        assert context == TakeoverContext(task_id="t-0", reason="CALLER_INITIATED", vnc_url="", last_message="")
        assert session.state is S.PAUSED
        await session.takeover.resume("t-0", "ignored")
        assert session.state is S.RUNNING
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("ending", ["failed and waited for", "cancelled"])
async def test_a_start_between_tasks_holds_the_session_for_its_task(manager, scripted_sandbox, scripted_agent, ending):
    # The task's run is over (its run context let go): the start pauses no
    # agent, and the person holds the desktop until the takeover is resumed.
    async with opened(manager) as session:
        if ending == "cancelled":
            first = await session.task.create("work")
            await session.task.cancel(first.task_id)
        else:
            scripted_agent.fail = RuntimeError("no luck")
            first = await session.task.create("work")
            assert (await session.task.wait(first.task_id, timeout=2)).status == "FAILED"
            scripted_agent.fail = None
        context = await asyncio.wait_for(session.takeover.start(first.task_id), 1)
        assert context == TakeoverContext(task_id=first.task_id, reason="CALLER_INITIATED", vnc_url=STREAM, last_message="")
        assert session.state is S.PAUSED

        second = await session.task.create("more")
        with pytest.raises(TakeoverInProgressError) as again:
            await session.takeover.start(second.task_id)
        assert str(again.value) == f"Takeover already in progress for task '{first.task_id}'"
        await session.takeover.resume(first.task_id)
        assert session.state is S.RUNNING
        assert (await session.task.wait(second.task_id, timeout=2)).status == "COMPLETED"
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("paused_by", ["caller", "agent"])
async def test_a_task_cancelled_in_its_takeover_ends_the_takeover(manager, scripted_sandbox, scripted_agent, paused_by):
    first_step = AgentStep(message="one", takeover="AGENT_REQUESTED" if paused_by == "agent" else None)
    scripted_agent.steps = [first_step, AgentStep(message="two")]
    async with opened(manager) as session:
        first = await session.task.create("work")
        if paused_by == "agent":
            await next_of(session, first.task_id, "TAKEOVER_STARTED")
            await manager.takeover_mark_paused(first.task_id)
        else:
            # Started before the agent's first step: it pauses after that step.
            await session.takeover.start(first.task_id)
        assert session.state is S.PAUSED
        await session.task.cancel(first.task_id)
        assert session.state is S.RUNNING

        scripted_agent.steps = [AgentStep(message="three"), AgentStep(message="four")]
        second = await session.task.create("more")
        context = await session.takeover.start(second.task_id)
        assert (context.task_id, context.last_message) == (second.task_id, "three") and session.state is S.PAUSED
        await session.takeover.resume(second.task_id)
        assert (await session.task.wait(second.task_id, timeout=2)).status == "COMPLETED"
    await assert_quiet(scripted_sandbox)


async def test_handoff_message_is_kept_when_none_is_given(manager, scripted_sandbox):
    async with opened(manager) as session:
        await manager.register_task(session.session_id, "t-0")

        class Ctx:  # a run context as far as takeovers look at it
            paused_event = asyncio.Event()
            resume_event = asyncio.Event()
            handoff_message = None
            _last_message = None

        session._active_run_ctx = Ctx
        Ctx.paused_event.set()  # its agent sits in its pause
        for message, expected in (("first", "first"), (None, "first"), ("", "")):
            session.state = S.PAUSED
            await manager.takeover_resume("t-0", message)
            assert Ctx.handoff_message == expected and Ctx.resume_event.is_set()
        session._active_run_ctx = None


@pytest.mark.parametrize("state", [S.PENDING, S.STARTING, S.COMPLETED, S.FAILED, S.CANCELLED])
@pytest.mark.parametrize("operation", ["takeover_start", "takeover_mark_paused"])
async def test_no_takeover_outside_running(manager, state, operation):
    session = await manager.create()
    await manager.register_task(session.session_id, "t-0")
    session.state = state
    with pytest.raises(MirelComputerUseError, match=f"^Invalid session state transition: '{state.value}' \u2192 'PAUSED'"):
        await getattr(manager, operation)("t-0")
    assert session.state is state


@pytest.mark.parametrize("operation", ["takeover_start", "takeover_mark_paused", "takeover_resume"])
async def test_unknown_task_ids(manager, operation):
    with pytest.raises(KeyError, match="No session found for task_id='nope'"):
        await getattr(manager, operation)("nope")


async def test_takeover_accessor_properties(manager, scripted_sandbox):
    session = await manager.create()
    assert session.takeover.state is TakeoverState.RUNNING and session.takeover.vnc_url is None
    async with session:
        await session.sandbox.prepare()
        session.state = S.RUNNING
        assert session.takeover.vnc_url == STREAM == session.sandbox.stream_url
        await session.sandbox.cleanup()
        assert session.takeover.vnc_url == STREAM  # the runner keeps the last URL
    assert session.takeover.state is TakeoverState.RUNNING
    await assert_quiet(scripted_sandbox)
