"""The task and stream accessors of a Layer 2 session, with the scripted
agent (tests/runtime_kit.py) and small event agents (tests/session_kit.py).
Every case ends with its session left, no desktop running and no task pending."""
import asyncio

import pytest
from runtime_kit import AgentStep
from session_kit import EventsAgent, assert_quiet, layer2_config, opened

from mirel_computer_use.errors import MirelComputerUseError, SessionBusyError, SessionNotReadyError
from mirel_computer_use.session.manager import SessionManager
from mirel_computer_use.types import SessionState as S, Task, TaskResult


@pytest.fixture
def make_manager(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    def make(**settings):
        return SessionManager(layer2_config(**settings))

    return make


@pytest.fixture
def manager(make_manager):
    return make_manager()


async def until(session, task_id, event_type):
    async with asyncio.timeout(2):
        async for event in session.stream.task(task_id):
            if event.event_type == event_type:
                return event


# --- outcomes of a task, start to end ------------------------------------------------


async def completes(session, task, agent):
    return await session.task.wait(task.task_id, timeout=2)


async def fails(session, task, agent):
    return await session.task.wait(task.task_id, timeout=2)


async def cancelled(session, task, agent):
    await agent.hold.arrived.wait()
    await session.task.cancel(task.task_id)
    agent.hold.release()
    return await session.task.wait(task.task_id, timeout=2)


async def times_out(session, task, agent):
    await agent.hold.arrived.wait()
    ctx = session._active_run_ctx
    with pytest.raises(TimeoutError):
        await session.task.wait(task.task_id, timeout=0.1)
    assert ctx.cancel_event.is_set()  # the agent is told to stop
    assert session._active_run_ctx is None
    agent.hold.release()
    return "timeout"


async def takeover_during_wait(session, task, agent):
    with pytest.raises(TimeoutError):
        await session.task.wait(task.task_id, timeout=0.2)
    # The wait read the agent's TAKEOVER_STARTED, which paused the session,
    # and gave the task up: its takeover ends with it.
    assert session.state is S.RUNNING and agent.runs[0].cancel_event.is_set()
    return "timeout"


async def cancel_during_takeover(session, task, agent):
    await until(session, task.task_id, "TAKEOVER_STARTED")
    await session.task.cancel(task.task_id)
    return await session.task.wait(task.task_id, timeout=2)


OUTCOMES = [
    ("completed", {}, completes, ("COMPLETED", "done", None)),
    ("failed", {"fail": RuntimeError("the button is gone")}, fails, ("FAILED", None, "the button is gone")),
    ("cancelled", {"steps": [AgentStep(), AgentStep()], "hold_before": 0}, cancelled, ("CANCELLED", None, None)),
    ("timeout", {"steps": [AgentStep(), AgentStep()], "hold_before": 0}, times_out, "timeout"),
    ("takeover-during-wait", {"steps": [AgentStep(takeover="POLICY_TRIGGERED"), AgentStep()]}, takeover_during_wait, "timeout"),
    ("cancel-during-takeover", {"steps": [AgentStep(takeover="POLICY_TRIGGERED"), AgentStep()]}, cancel_during_takeover,
     ("CANCELLED", None, None)),
]


@pytest.mark.parametrize(("settings", "drive", "expected"), [o[1:] for o in OUTCOMES], ids=[o[0] for o in OUTCOMES])
async def test_task_outcomes(manager, scripted_sandbox, scripted_agent, settings, drive, expected):
    for name, value in settings.items():
        setattr(scripted_agent, name, value)
    async with opened(manager) as session:
        task = await session.task.create("do it")
        assert task == Task(task_id=task.task_id, prompt="do it", status="RUNNING")
        outcome = await drive(session, task, scripted_agent)
        if expected == "timeout":
            assert outcome == "timeout"
        else:
            assert isinstance(outcome, TaskResult) and outcome.task_id == task.task_id
            assert (outcome.status, outcome.output, outcome.error) == expected
        # Whatever happened, the session is free again and the task forgotten.
        assert session._task_queues == {} and session._task_objects == {} and session._active_run_ctx is None
        assert manager._task_sessions == {task.task_id: session.session_id}  # routable until released
        following = await session.task.create("next")
        await session.task.cancel(following.task_id)
    assert session.state is S.COMPLETED
    await assert_quiet(scripted_sandbox)


# --- create -----------------------------------------------------------------------------


async def test_create_needs_a_prepared_desktop(manager, scripted_sandbox):
    session = await manager.create()
    async with session:
        with pytest.raises(SessionNotReadyError) as refused:
            await session.task.create("too early")
        assert str(refused.value) == (
            "sandbox.prepare() must be called before task.create(). Call await session.sandbox.prepare() first."
        )
        with pytest.raises(SessionNotReadyError):
            await session.task.run("too early")
        assert (session._task_queues, session._task_objects, session._active_run_ctx) == ({}, {}, None)
    await assert_quiet(scripted_sandbox)


async def test_one_active_task_at_a_time(manager, scripted_sandbox, scripted_agent):
    async with opened(manager) as session:
        first = await session.task.create("first")
        assert await session.task.get(first.task_id) is first
        busy = f"Session already has an active task (task_id='{first.task_id}'). Wait for it to complete or cancel it before creating a new task."
        with pytest.raises(SessionBusyError) as refused:
            await session.task.create("second")
        assert str(refused.value) == busy

        await until(session, first.task_id, "TASK_COMPLETED")  # the agent has ended; nobody waited
        with pytest.raises(SessionBusyError):
            await session.task.create("second")
        assert (await session.task.get(first.task_id)).status == "RUNNING"

        await session.task.cancel(first.task_id)
        assert first.status == "CANCELLED"
        second = await session.task.create("second")
        await session.task.cancel(first.task_id)  # no longer active: only the status
        assert session._active_run_ctx.session.task_id == second.task_id
        assert not session._active_run_ctx.cancel_event.is_set()
        assert (await session.task.wait(second.task_id, timeout=2)).status == "COMPLETED"
        with pytest.raises(KeyError) as gone:
            await session.task.get(second.task_id)
        assert gone.value.args == (f"No task found for task_id='{second.task_id}'",)
        with pytest.raises(KeyError) as waited:
            await session.task.wait(second.task_id)
        assert waited.value.args == (f"No queue found for task_id='{second.task_id}'",)
        with pytest.raises(KeyError, match="No task found"):
            await session.task.cancel("nope")
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("failing", ["register_task", "start_agent_task", "closed"])
async def test_a_failed_create_leaves_no_trace(manager, scripted_sandbox, monkeypatch, failing):
    async with opened(manager) as session:
        done = await session.task.create("earlier")
        await session.task.cancel(done.task_id)
        earlier_run = session._active_run_ctx
        error = RuntimeError("cannot start")

        if failing == "register_task":
            async def fail(*args):
                raise error

            monkeypatch.setattr(manager, "register_task", fail)
        elif failing == "closed":
            async def never_returns(*args):
                await asyncio.Event().wait()

            monkeypatch.setattr(manager, "register_task", never_returns)
        else:
            monkeypatch.setattr(session.runner, "_agent", None)
        if failing == "closed":
            # Closed while it waits (as a collected pending task's coroutine is).
            creating = session.task.create("doomed")
            creating.send(None)
            creating.close()
        else:
            with pytest.raises((RuntimeError, MirelComputerUseError)) as raised:
                await session.task.create("doomed")
        if failing == "register_task":
            assert raised.value is error
        assert list(session._task_queues) == [done.task_id] and list(session._task_objects) == [done.task_id]
        assert session._active_run_ctx is earlier_run
        if failing != "closed":  # a closed coroutine awaits nothing more, unregistering included
            assert set(manager._task_sessions) == {done.task_id}
        monkeypatch.undo()
        later = await session.task.create("later")  # the session is not left busy
        assert (await session.task.wait(later.task_id, timeout=2)).status == "COMPLETED"
    await assert_quiet(scripted_sandbox)


async def test_run_is_create_then_wait(manager, scripted_sandbox):
    async with opened(manager) as session:
        result = await session.task.run("all at once", timeout=2, retrieve_files=["/nowhere.txt"])
        assert result.status == "COMPLETED"
        assert manager._get_session_by_task(result.task_id) is session
    await assert_quiet(scripted_sandbox)


# --- wait ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("events", "status", "error"),
    [
        # A completion without its result is no success.
        (["TASK_STARTED", "TASK_COMPLETED"], "FAILED", "TASK_COMPLETED event carried no TaskResult."),
        (["TASK_STARTED", lambda ctx: EventsAgent.event(None, ctx, "TASK_FAILED", error="no network")], "FAILED", "no network"),
        (["TASK_CANCELLED"], "CANCELLED", None),
    ],
    ids=["completed-without-result", "failed", "cancelled"],
)
async def test_terminal_events_without_a_result(make_manager, scripted_sandbox, register_test_agent, events, status, error):
    manager = make_manager(agent=register_test_agent(EventsAgent(events)))
    async with opened(manager) as session:
        result = await session.task.run("go", timeout=2)
        assert (result.status, result.output, result.steps, result.error) == (status, None, [], error)
    await assert_quiet(scripted_sandbox)


async def test_the_time_out_applies_to_each_event(make_manager, scripted_sandbox, register_test_agent):
    agent = EventsAgent(["TASK_STARTED"] + ["STEP_COMPLETED"] * 12 + ["TASK_CANCELLED"], gap=0.05)
    manager = make_manager(agent=register_test_agent(agent))
    async with opened(manager) as session:
        loop = asyncio.get_running_loop()
        started = loop.time()
        result = await session.task.run("slow but steady", timeout=0.3)
        assert result.status == "CANCELLED" and loop.time() - started > 0.6
    await assert_quiet(scripted_sandbox)


async def test_time_out_default_and_zero(make_manager, scripted_sandbox, register_test_agent):
    agent = EventsAgent(["TASK_STARTED", None, "TASK_CANCELLED"])
    manager = make_manager(agent=register_test_agent(agent), task_timeout=0.1)
    async with opened(manager) as session:
        task = await session.task.create("pauses")
        with pytest.raises(TimeoutError):
            await session.task.wait(task.task_id)  # task_timeout applies
        agent.release.set()
        await asyncio.sleep(0.01)
        agent.events = ["TASK_CANCELLED"]
        task = await session.task.create("immediate")
        await asyncio.sleep(0.01)
        result = await session.task.wait(task.task_id, timeout=0)  # an event already queued is taken
        assert result.status == "CANCELLED"
    await assert_quiet(scripted_sandbox)


async def test_cancelling_the_wait_stops_the_agent(manager, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep(), AgentStep()]
    scripted_agent.hold_before = 0
    async with opened(manager) as session:
        task = await session.task.create("wait for me")
        waiting = asyncio.create_task(session.task.wait(task.task_id))
        await scripted_agent.hold.arrived.wait()
        ctx = session._active_run_ctx
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        assert ctx.cancel_event.is_set() and session._task_queues == {}
        scripted_agent.hold.release()
    await assert_quiet(scripted_sandbox)


# --- the stream accessor ----------------------------------------------------------------------


async def test_stream_yields_every_event_up_to_the_terminal_one(manager, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep(), AgentStep(), AgentStep()]
    async with opened(manager) as session:
        task = await session.task.create("three steps")
        seen = [event async for event in session.stream.task(task.task_id)]
        assert [e.event_type for e in seen] == ["TASK_STARTED"] + ["STEP_COMPLETED"] * 3 + ["TASK_COMPLETED"]
        # Only wait runs the task-end processing; the session stays busy.
        assert seen[-1].result.recording_url is None
        with pytest.raises(SessionBusyError):
            await session.task.create("again")
        assert (await session.task.get(task.task_id)).status == "RUNNING"
        with pytest.raises(TimeoutError):
            await session.task.wait(task.task_id, timeout=0.05)  # its terminal event is gone
        stream = session.stream.task(task.task_id)  # made without error
        with pytest.raises(KeyError) as missing:
            await stream.__anext__()
        assert missing.value.args == (f"No queue found for task_id='{task.task_id}'",)
    await assert_quiet(scripted_sandbox)


async def test_stream_delivers_all_types_and_ends_quietly(make_manager, scripted_sandbox, register_test_agent):
    agent = EventsAgent(["TASK_STARTED", "SCREENSHOT", "TAKEOVER_STARTED", "SOMETHING_NEW", "TAKEOVER_RESUMED", None])
    manager = make_manager(agent=register_test_agent(agent), task_timeout=0.2)
    async with opened(manager) as session:
        task = await session.task.create("odd events")
        seen = [event.event_type async for event in session.stream.task(task.task_id)]
        assert seen == ["TASK_STARTED", "SCREENSHOT", "TAKEOVER_STARTED", "SOMETHING_NEW", "TAKEOVER_RESUMED"]
        await session.task.cancel(task.task_id)
    await assert_quiet(scripted_sandbox)


async def test_a_stream_left_early_leaves_the_rest_to_wait(manager, scripted_sandbox, scripted_agent):
    scripted_agent.steps = [AgentStep(), AgentStep(), AgentStep()]
    async with opened(manager) as session:
        task = await session.task.create("share the queue")
        stream = session.stream.task(task.task_id)
        first = [await stream.__anext__(), await stream.__anext__()]
        await stream.aclose()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert [e.event_type for e in first] == ["TASK_STARTED", "STEP_COMPLETED"]
        result = await session.task.wait(task.task_id, timeout=2)
        assert result.status == "COMPLETED" and result.steps == 3
    await assert_quiet(scripted_sandbox)


# --- a desktop released under a running task ----------------------------------------

RELEASES = {
    "cleanup": (lambda session, manager: session.sandbox.cleanup(), "session.sandbox.cleanup()"),
    "reset": (lambda session, manager: session.sandbox.reset(), "session.sandbox.reset()"),
    "release_all": (lambda session, manager: manager.release_all(), "SessionManager.release_all()"),
}


@pytest.mark.parametrize("how", RELEASES)
async def test_a_desktop_released_under_a_running_task_ends_the_task(manager, scripted_sandbox, scripted_agent, how):
    release, by = RELEASES[how]
    scripted_agent.steps = [AgentStep(), AgentStep()]
    scripted_agent.hold_before = 1
    async with opened(manager) as session:
        task = await session.task.create("go")
        await scripted_agent.hold.arrived.wait()
        [desktop] = scripted_sandbox.live()
        await release(session, manager)
        scripted_agent.hold.release()  # an agent still running would act on now
        result = await session.task.wait(task.task_id, timeout=5)  # the time-out is a hang guard only
        assert (result.status, result.error) == ("FAILED", f"The task's desktop was released by {by} while the task ran.")
        assert desktop.destroyed and session._agent_tasks == set()
        assert scripted_sandbox.ops().count("click") == 1  # nothing acted after the release
        if how == "reset":
            # The session has a desktop again: it runs on, and a new task works there.
            assert session.state == S.RUNNING
            [new_desktop] = scripted_sandbox.live()
            assert new_desktop is not desktop
            assert (await session.task.run("again", timeout=5)).status == "COMPLETED"
        else:
            assert session.state == S.FAILED
            assert scripted_sandbox.live() == []
    assert session.state == (S.COMPLETED if how == "reset" else S.FAILED)
    await assert_quiet(scripted_sandbox)


async def test_a_release_without_a_running_task_keeps_the_state(manager, scripted_sandbox):
    async with opened(manager) as session:
        result = await session.task.run("go", timeout=5)
        assert result.status == "COMPLETED"
        await session.sandbox.cleanup()
        assert session.state == S.RUNNING
    assert session.state == S.COMPLETED
    await assert_quiet(scripted_sandbox)
