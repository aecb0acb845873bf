"""The agent interface and the takeover routine shared by the agents."""
import asyncio
import datetime
import inspect

import pytest
from runtime_kit import SandboxScript, ScriptedSandbox

import mirel_computer_use.agent as agent_package
from mirel_computer_use.agent import _takeover
from mirel_computer_use.agent._takeover import TakeoverPolicy, _now, handle_takeover
from mirel_computer_use.agent.base import BaseAgent
from mirel_computer_use.types import AgentSession, RunContext, TaskEvent

# --- BaseAgent -----------------------------------------------------------------------


def test_the_interface_cannot_be_built_and_neither_can_an_agent_without_run():
    with pytest.raises(TypeError):
        BaseAgent()

    class NoRun(BaseAgent):
        pass

    with pytest.raises(TypeError, match="run"):
        NoRun()
    assert BaseAgent.__abstractmethods__ == {"run"}


def test_run_is_a_coroutine_function_taking_the_context():
    assert inspect.iscoroutinefunction(BaseAgent.run)
    assert list(inspect.signature(BaseAgent.run).parameters) == ["self", "ctx"]


async def test_the_abstract_run_reached_through_super_does_nothing():
    class Delegating(BaseAgent):
        async def run(self, ctx):
            return await super().run(ctx)

    agent = Delegating()
    assert isinstance(agent, BaseAgent)
    assert await agent.run(object()) is None


def test_the_agent_package_exports_nothing():
    # Submodules are bound on the package once imported (agent_s at the first resolve of "agents").
    assert not [name for name in vars(agent_package) if not name.startswith("_") and name not in ("base", "runner", "cua", "agent_s")]


# --- clock and constants ---------------------------------------------------------------


def test_now_is_aware_utc():
    before = datetime.datetime.now(datetime.timezone.utc)
    now = _now()
    after = datetime.datetime.now(datetime.timezone.utc)
    assert now.tzinfo is datetime.timezone.utc
    assert before <= now <= after


def test_event_type_constants():
    assert (_takeover._TAKEOVER_STARTED, _takeover._TAKEOVER_RESUMED) == ("TAKEOVER_STARTED", "TAKEOVER_RESUMED")


# --- TakeoverPolicy -----------------------------------------------------------------------

STUCK = [
    # phrases, text, stuck
    (["i'm stuck", "please help"], "Sorry, I'M STUCK here", True),
    (["i'm stuck", "please help"], "PLEASE HELP me", True),
    (["i'm stuck", "please help"], "I am fine", False),
    (["i'm stuck", "please help"], "", False),
    (["i'm stuck", "please help"], None, False),
    (["a.b"], "xa.bx", True),
    (["a.b"], "axb", False),
    (["(help)"], "I need help", False),
    (["(help)"], "I need (help)", True),
    (["stuck"], "unstuckable", True),
    (["échec"], "ÉCHEC total", True),
    ([""], "anything", True),
    ([], "i'm stuck", False),
]


@pytest.mark.parametrize("phrases, text, stuck", STUCK)
def test_stuck_phrases_are_found_literally_ignoring_case(phrases, text, stuck):
    assert TakeoverPolicy(phrases).is_stuck(text) is stuck


@pytest.mark.parametrize("phrases", [[], None])
def test_no_phrases_no_matcher(phrases):
    policy = TakeoverPolicy(phrases)
    assert policy.stuck_re is None
    assert policy.steps_in_epoch == 0
    policy.steps_in_epoch += 3
    assert policy.steps_in_epoch == 3


# --- handle_takeover -------------------------------------------------------------------------


def make_ctx(queue_size=8, stream_url="https://viewer.test/vnc.html?password=k"):
    sandbox = ScriptedSandbox(None, SandboxScript(stream_url=stream_url))
    sandbox.up = True
    resume = asyncio.Event()
    resume.set()
    return RunContext(
        session=AgentSession(session_id="s-1", task_id="t-1", prompt="p", model="m"),
        sandbox=sandbox,
        event_queue=asyncio.Queue(queue_size),
        cancel_event=asyncio.Event(),
        resume_event=resume,
        paused_event=asyncio.Event(),
    )


async def next_event(queue):
    return await asyncio.wait_for(queue.get(), 5)


async def test_a_full_takeover(metric_log):
    ctx = make_ctx()
    ctx._last_message = "I'm stuck"
    ctx.noop_count = 4
    routine = asyncio.create_task(handle_takeover(ctx, "AGENT_REQUESTED"))

    started = await next_event(ctx.event_queue)
    # The start event and the paused state appear together.
    assert ctx.paused_event.is_set() and not ctx.resume_event.is_set()
    assert ctx._pending_takeover_reason == "AGENT_REQUESTED"
    assert (started.event_type, started.task_id, started.reason, started.message, started.stream_url) == (
        "TAKEOVER_STARTED", "t-1", "AGENT_REQUESTED", "I'm stuck", "https://viewer.test/vnc.html?password=k",
    )
    assert started.timestamp.tzinfo is datetime.timezone.utc

    ctx.handoff_message = "the dialog is closed now"
    ctx.resume_event.set()
    resumed = await next_event(ctx.event_queue)
    await asyncio.wait_for(routine, 5)
    assert (resumed.event_type, resumed.task_id, resumed.message, resumed.reason, resumed.stream_url) == (
        "TAKEOVER_RESUMED", "t-1", "the dialog is closed now", None, None,
    )
    assert resumed.timestamp >= started.timestamp
    assert not ctx.paused_event.is_set() and ctx.resume_event.is_set()
    assert (ctx.noop_count, ctx._pending_takeover_reason, ctx.handoff_message) == (0, None, "the dialog is closed now")
    [duration] = metric_log.values("mrcu.takeover.duration_seconds", reason="AGENT_REQUESTED")
    assert 0 <= duration < 5


async def test_no_stream_no_message():
    ctx = make_ctx(stream_url=None)
    routine = asyncio.create_task(handle_takeover(ctx, "POLICY_TRIGGERED"))
    started = await next_event(ctx.event_queue)
    assert (started.stream_url, started.message) == (None, None)
    ctx.resume_event.set()
    resumed = await next_event(ctx.event_queue)
    await routine
    assert resumed.message is None


async def test_a_resume_given_while_the_start_event_waits_for_room_is_not_lost():
    # Queue of one, already full: the routine waits to put its start event.
    # The person resumes in that time; the slow consumer only then reads.
    ctx = make_ctx(queue_size=1)
    filler = TaskEvent(event_type="STEP_COMPLETED", task_id="t-1", timestamp=_now())
    ctx.event_queue.put_nowait(filler)
    routine = asyncio.create_task(handle_takeover(ctx, "CALLER_INITIATED"))
    await asyncio.sleep(0.05)
    assert not routine.done()
    # Nothing is paused while the start event is not queued.
    assert not ctx.paused_event.is_set()
    ctx.resume_event.set()
    assert await next_event(ctx.event_queue) is filler
    assert (await next_event(ctx.event_queue)).event_type == "TAKEOVER_STARTED"
    assert (await next_event(ctx.event_queue)).event_type == "TAKEOVER_RESUMED"
    await asyncio.wait_for(routine, 5)
    assert not ctx.paused_event.is_set()


async def test_the_cancel_signal_ends_the_wait_without_a_resume_event():
    ctx = make_ctx()
    routine = asyncio.create_task(handle_takeover(ctx, "POLICY_TRIGGERED"))
    assert (await next_event(ctx.event_queue)).event_type == "TAKEOVER_STARTED"
    ctx.cancel_event.set()
    await asyncio.wait_for(routine, 5)
    assert ctx.event_queue.empty()
    assert not ctx.paused_event.is_set()
    assert ctx._pending_takeover_reason is None


async def test_cancelling_the_agent_task_in_the_wait_leaves_at_once():
    ctx = make_ctx()
    routine = asyncio.create_task(handle_takeover(ctx, "AGENT_REQUESTED"))
    await next_event(ctx.event_queue)
    others = asyncio.all_tasks() - {routine, asyncio.current_task()}
    routine.cancel()
    with pytest.raises(asyncio.CancelledError):
        await routine
    # No helper task outlives the routine, and nothing was put.
    for _ in range(10):
        await asyncio.sleep(0)
    assert asyncio.all_tasks() - {asyncio.current_task()} <= others
    assert ctx.event_queue.empty()
    assert ctx.paused_event.is_set() and ctx._pending_takeover_reason == "AGENT_REQUESTED"


async def test_a_failure_reaches_the_agent():
    class NoStream(ScriptedSandbox):
        @property
        def stream_url(self):
            raise RuntimeError("stream gone")

    ctx = make_ctx()
    ctx.sandbox = NoStream(None, SandboxScript())
    with pytest.raises(RuntimeError, match="stream gone"):
        await handle_takeover(ctx, "AGENT_REQUESTED")
    assert ctx.event_queue.empty() and not ctx.paused_event.is_set()


def test_handle_takeover_shape():
    assert inspect.iscoroutinefunction(handle_takeover)
    assert list(inspect.signature(handle_takeover).parameters) == ["ctx", "reason"]
