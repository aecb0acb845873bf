"""StreamClient: the Layer 1 event stream over a run's queue, its hooks, its
time-out and its one clean-up."""
import asyncio
import datetime as dt
import gc
import json
import threading

import pytest

from mirel_computer_use.errors import AgentError, MirelTimeoutError, TakeoverRequiredError
from mirel_computer_use.stream.client import StreamClient
from mirel_computer_use.types import ResumeToken, TaskEvent

NOW = dt.datetime(2024, 5, 1, tzinfo=dt.timezone.utc)


def ev(event_type, **fields):
    return TaskEvent(event_type=event_type, task_id="t-1", timestamp=NOW, **fields)


class Run:
    """The run around a stream: its queue, a stand-in agent task, the hooks
    and the clean-up, all logging into `log`."""

    def __init__(self, size=64, token=None):
        self.queue = asyncio.Queue(size)
        self.log = []
        self.token = token
        self.agent = asyncio.get_running_loop().create_future()  # never touched by the stream

    async def cleanup(self):
        self.log.append("cleanup")
        return self.token

    async def on_step(self, event):
        self.log.append(("step", event.event_type))

    async def on_ending(self, event):
        self.log.append(("ending", event.event_type))
        return ev(event.event_type, message="replaced")

    async def on_takeover(self, event):
        self.log.append(("takeover", event.event_type))

    def stream(self, timeout=2.0, hooks=True, **overrides):
        kwargs = dict(stream_url="http://view", task_id="t-1")
        if hooks:
            kwargs.update(on_step_completed=self.on_step, on_task_ending=self.on_ending, on_takeover_event=self.on_takeover)
        kwargs.update(overrides)
        return StreamClient(self.queue, self.agent, self.cleanup, timeout, **kwargs)

    def put(self, *types):
        for t in types:
            self.queue.put_nowait(ev(t) if isinstance(t, str) else t)


async def reader_waiting(queue):
    """Returns once a read waits on `queue` (the stream's reader has started)."""
    async with asyncio.timeout(30):
        while not queue._getters:
            await asyncio.sleep(0)


async def loop_turns(n=5):
    """A few turns of the loop: a read still waiting on a queue would take an event in one."""
    for _ in range(n):
        await asyncio.sleep(0)


async def drain(stream):
    return [event async for event in stream]


async def test_hooks_and_delivery_in_order():
    run = Run()
    stream = run.stream()
    run.put("SANDBOX_READY", "TASK_STARTED", "SCREENSHOT", "STEP_COMPLETED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED",
            "SOMETHING_NEW", "TASK_COMPLETED", "STEP_COMPLETED")
    delivered = []
    async for event in stream:
        delivered.append(event)
        run.log.append(("delivered", event.event_type))
    assert [e.event_type for e in delivered] == [
        "SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "SOMETHING_NEW", "TASK_COMPLETED",
    ]
    assert run.log == [
        ("delivered", "SANDBOX_READY"), ("delivered", "TASK_STARTED"),
        ("step", "SCREENSHOT"),
        ("step", "STEP_COMPLETED"), ("delivered", "STEP_COMPLETED"),
        ("takeover", "TAKEOVER_STARTED"), ("delivered", "TAKEOVER_STARTED"),
        ("delivered", "TAKEOVER_RESUMED"), ("delivered", "SOMETHING_NEW"),
        ("ending", "TASK_COMPLETED"), "cleanup", ("delivered", "TASK_COMPLETED"),
    ]
    assert delivered[-1].message == "replaced"  # the task-ending hook's event
    assert run.queue.qsize() == 1  # nothing is read after the terminal event
    await stream.aclose()
    assert run.log.count("cleanup") == 1
    assert (stream.stream_url, stream.task_id, stream._agent_task) == ("http://view", "t-1", run.agent)
    assert not run.agent.done()


async def test_without_hooks_events_pass_unchanged():
    run = Run()
    stream = run.stream(hooks=False)
    terminal = ev("TASK_FAILED", error="x")
    run.put("SCREENSHOT", "STEP_COMPLETED", "TAKEOVER_STARTED", terminal)
    delivered = await drain(stream)
    assert [e.event_type for e in delivered] == ["STEP_COMPLETED", "TAKEOVER_STARTED", "TASK_FAILED"]
    assert delivered[-1] is terminal and run.log == ["cleanup"]


async def test_each_event_gets_a_fresh_time_out():
    run = Run()
    stream = run.stream(timeout=0.2)

    async def produce():
        for i in range(10):
            await asyncio.sleep(0.05)
            run.put("SCREENSHOT" if i % 2 else "STEP_COMPLETED")
        run.put("TASK_COMPLETED")

    producer = asyncio.create_task(produce())
    delivered = await drain(stream)
    await producer
    assert [e.event_type for e in delivered] == ["STEP_COMPLETED"] * 5 + ["TASK_COMPLETED"]


class ShiftedLoop(asyncio.SelectorEventLoop):
    """A loop whose clock runs `shift` seconds off the monotonic clock."""

    shift = 0.0

    def time(self):
        return super().time() + self.shift


def shifted_loop(how, shift):
    if how == "class":
        loop = ShiftedLoop()
        loop.shift = shift
    else:
        loop = asyncio.SelectorEventLoop()
        clock = loop.time
        loop.time = lambda: clock() + shift
    return loop


@pytest.mark.parametrize("how", ["class", "instance"])
@pytest.mark.parametrize("shift, arrives", [(1000.0, True), (-1000.0, False)])
def test_the_time_out_runs_on_the_clock_of_the_loop(how, shift, arrives):
    # A loop with a time() of its own, on its class or set on it: the read's
    # deadline is on that clock, as the loop's timers are. Read on the
    # monotonic clock instead, a clock ahead times out at once and one behind
    # never.
    async def main():
        run = Run()
        stream = run.stream(timeout=0.5)

        async def produce():
            await asyncio.sleep(0.05)
            run.put("TASK_COMPLETED")

        producer = asyncio.create_task(produce()) if arrives else None
        async with asyncio.timeout(10):
            if arrives:
                assert (await stream.__anext__()).event_type == "TASK_COMPLETED"
                await producer
            else:
                with pytest.raises(MirelTimeoutError):
                    await stream.__anext__()
        await stream.aclose()

    with asyncio.Runner(loop_factory=lambda: shifted_loop(how, shift)) as runner:
        runner.run(main())


def deadline_timers(loop):
    return [h for h in loop._scheduled if not h.cancelled() and "_deadline_passed" in repr(h)]


async def test_the_streams_of_a_loop_share_one_deadline_timer():
    # Each stream still times out at its own deadline; the loop holds one
    # timer for all of them, and none once no read waits.
    loop = asyncio.get_running_loop()
    runs = [Run() for _ in range(4)]
    streams = [run.stream(timeout=t) for run, t in zip(runs, (0.05, 0.2, 60, 60))]
    reads = [asyncio.create_task(stream.__anext__()) for stream in streams]
    for run in runs:
        await reader_waiting(run.queue)
    assert len(deadline_timers(loop)) == 1
    # One stream dropped while it waits: the others keep their deadlines.
    reads[3].cancel()
    await asyncio.gather(reads[3], return_exceptions=True)
    await streams[3].aclose()
    for read in reads[:2]:
        with pytest.raises(MirelTimeoutError):
            await read
    assert not reads[2].done()
    runs[2].put("STEP_COMPLETED")
    assert (await asyncio.wait_for(reads[2], 5)).event_type == "STEP_COMPLETED"
    for stream in streams:
        await stream.aclose()
    assert deadline_timers(loop) == []


async def test_time_out():
    run = Run()
    stream = run.stream(timeout=0.05)
    with pytest.raises(MirelTimeoutError) as raised:
        await stream.__anext__()
    assert str(raised.value) == "No event received within 0.05s \u2014 task timed out and was cancelled"
    assert isinstance(raised.value.__cause__, TimeoutError)
    assert run.log == ["cleanup"]
    run.put("TASK_COMPLETED")
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    await stream.aclose()
    assert run.log == ["cleanup"] and run.queue.qsize() == 1


class StalledHook:
    """A step hook that never returns (a store that never answers): records
    that it started and that it was given up."""

    def __init__(self, log):
        self.log = log
        self.started = asyncio.Event()

    async def __call__(self, event):
        self.log.append(("step", event.event_type))
        self.started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.log.append(("given up", event.event_type))
            raise


# event type: the hook it goes through
STALLED_HOOKS = {"STEP_COMPLETED": "on_step_completed", "SCREENSHOT": "on_step_completed", "TASK_COMPLETED": "on_task_ending"}


@pytest.mark.parametrize("event_type", STALLED_HOOKS)
async def test_a_stalled_hook_times_the_task_out(event_type):
    run = Run()
    stream = run.stream(timeout=0.2, **{STALLED_HOOKS[event_type]: StalledHook(run.log)})
    run.put(event_type, "TASK_FAILED")
    with pytest.raises(MirelTimeoutError, match="No event received within 0.2s"):
        await asyncio.wait_for(stream.__anext__(), 30)  # a hang guard only
    assert run.log == [("step", event_type), ("given up", event_type), "cleanup"]
    assert asyncio.current_task().cancelling() == 0
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert run.queue.qsize() == 1  # nothing more was taken


@pytest.mark.parametrize("event_type", ["STEP_COMPLETED", "TASK_COMPLETED"])
async def test_the_work_on_an_event_shares_the_time_out_of_its_wait(event_type):
    # The event comes late in the read, and its hook would end within a
    # time-out of its own: together they pass the read's time-out, so the
    # event would arrive too late.
    run = Run()
    hook = StalledHook(run.log)
    timeout, late = 1.0, 0.6
    stream = run.stream(timeout=timeout, **{STALLED_HOOKS[event_type]: hook})
    reading = asyncio.ensure_future(stream.__anext__())
    await reader_waiting(run.queue)
    waited = asyncio.get_running_loop().time()
    await asyncio.sleep(late)
    run.put(event_type)
    await asyncio.wait_for(hook.started.wait(), 30)
    with pytest.raises(MirelTimeoutError):
        await asyncio.wait_for(reading, 30)  # a hang guard only
    # Given up at the read's deadline, not at one counted from the hook's start.
    assert asyncio.get_running_loop().time() - waited < late + timeout
    assert run.log == [("step", event_type), ("given up", event_type), "cleanup"]


@pytest.mark.parametrize("event_type", ["STEP_COMPLETED", "TASK_COMPLETED"])
async def test_a_close_from_another_task_gives_a_stalled_hook_up(event_type):
    run = Run()
    hook = StalledHook(run.log)
    stream = run.stream(timeout=30, **{STALLED_HOOKS[event_type]: hook})
    run.put(event_type, "TASK_FAILED")
    reading = asyncio.create_task(stream.__anext__())
    await asyncio.wait_for(hook.started.wait(), 30)
    await asyncio.wait_for(stream.aclose(), 30)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(reading, 30)
    # The close ran the clean-up at once; the reading task then gave the hook up.
    assert run.log == [("step", event_type), "cleanup", ("given up", event_type)]
    assert run.queue.qsize() == 1


async def test_the_takeover_hook_is_not_bound_by_the_time_out():
    run = Run()
    answered = asyncio.Event()

    async def person(event):
        # Answers only after the stream's time-out has passed twice over.
        await asyncio.sleep(0.4)
        answered.set()

    stream = run.stream(timeout=0.2, on_takeover_event=person)
    run.put("TAKEOVER_STARTED")
    assert (await asyncio.wait_for(stream.__anext__(), 30)).event_type == "TAKEOVER_STARTED"
    assert answered.is_set() and run.log == []
    await stream.aclose()


async def test_a_hook_error_leaves_the_stream_open():
    run = Run()

    async def refuse(event):
        raise TakeoverRequiredError("declined")

    stream = run.stream(on_takeover_event=refuse)
    run.put("TAKEOVER_STARTED", "TASK_CANCELLED")
    with pytest.raises(TakeoverRequiredError):
        await stream.__anext__()
    assert run.log == [] and not stream._done
    await stream.aclose()
    await stream.aclose()
    assert run.log == ["cleanup"]
    assert await drain(stream) == []


async def test_closing_twice_and_after_the_end_cleans_up_once():
    run = Run()
    stream = run.stream()
    run.put("TASK_COMPLETED")
    await drain(stream)
    await stream.aclose()
    await stream.aclose()
    assert run.log.count("cleanup") == 1


async def test_a_clean_up_error_ends_the_stream():
    run = Run()

    async def broken():
        raise RuntimeError("teardown failed")

    stream = StreamClient(run.queue, run.agent, broken, 1.0)
    run.put("TASK_COMPLETED")
    with pytest.raises(RuntimeError, match="teardown failed"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    await stream.aclose()  # the clean-up ran already: nothing more


async def test_a_close_from_another_task_ends_a_pending_read():
    run = Run()
    stream = run.stream(timeout=30)
    reading = asyncio.create_task(stream.__anext__())
    await reader_waiting(run.queue)
    await asyncio.wait_for(stream.aclose(), 1)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(reading, 1)
    run.put("STEP_COMPLETED")
    await loop_turns()
    assert run.log == ["cleanup"] and run.queue.qsize() == 1  # no hook ran, nothing was taken


async def test_a_cancellation_that_meets_a_close_reaches_the_consumer():
    # The consumer is cancelled and the stream closed from elsewhere in the
    # same loop turn: the close ends the read, but the consumer's own
    # cancellation is not taken back with the stream's.
    run = Run()
    stream = run.stream(timeout=30)
    reading = asyncio.create_task(stream.__anext__())
    await reader_waiting(run.queue)
    closing = asyncio.create_task(stream.aclose())
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    await closing
    assert run.log == ["cleanup"] and reading.cancelled()


@pytest.mark.parametrize("outer, inner, raised", [(0.05, 30, TimeoutError), (30, 0.05, MirelTimeoutError)],
                         ids=["caller-first", "stream-first"])
async def test_a_time_out_of_the_caller_and_of_the_stream_keep_apart(outer, inner, raised):
    # Both bound a read by cancelling the reading task: each takes back only
    # its own cancellation, so the right one is raised and the task is left
    # with none pending.
    run = Run()
    stream = run.stream(timeout=inner)
    with pytest.raises(raised):
        async with asyncio.timeout(outer):
            await stream.__anext__()
    assert asyncio.current_task().cancelling() == 0
    assert run.log == (["cleanup"] if raised is MirelTimeoutError else [])
    await stream.aclose()


async def test_cancelling_the_consumer_loses_no_event():
    run = Run()
    stream = run.stream()
    reading = asyncio.create_task(stream.__anext__())
    await reader_waiting(run.queue)
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    assert not stream._done and run.log == []
    run.put("TASK_STARTED")
    assert (await stream.__anext__()).event_type == "TASK_STARTED"
    await stream.aclose()


TOKEN = ResumeToken(provider="e2b", sandbox_ref="snap-9", ref_kind="snapshot", dimensions=(1, 1), history_ref=None, model="m")


@pytest.mark.parametrize("how", ["terminal", "close", "time-out"])
async def test_the_clean_up_token_is_kept(captured_logs, how):
    run = Run(token=TOKEN)
    stream = run.stream(timeout=0.05)
    assert stream.resume_token is None
    if how == "terminal":
        run.put("TASK_COMPLETED")
        await drain(stream)
    elif how == "close":
        await stream.aclose()
    else:
        with pytest.raises(MirelTimeoutError):
            await stream.__anext__()
    assert stream.resume_token is TOKEN
    warned = [line for line in captured_logs if line["event"] == "stream_ended_with_snapshot"]
    if how == "terminal":
        assert warned == []
    else:
        assert [(w["log_level"], w["sandbox_ref"], w["task_id"]) for w in warned] == [("warning", "snap-9", "t-1")]


async def test_try_put_screenshot(captured_logs):
    queue = asyncio.Queue(1)
    StreamClient.try_put_screenshot(queue, ev("SCREENSHOT", step_index=1))
    StreamClient.try_put_screenshot(queue, ev("SCREENSHOT", step_index=2))
    assert queue.qsize() == 1 and queue.get_nowait().step_index == 1
    dropped = [line for line in captured_logs if line["event"] == "screenshot_dropped"]
    assert [(d["log_level"], d["step_index"], d["task_id"]) for d in dropped] == [("warning", 2, "t-1")]


# --- nothing lost, nothing ended silently ---------------------------------------------------


async def test_an_event_taken_by_a_read_that_was_cancelled_comes_next():
    # The queue hands the event over in the same loop turn as the consumer
    # is cancelled: the read ends with the cancellation, and the event must
    # not end with it.
    run = Run()
    stream = run.stream(timeout=5)
    reading = asyncio.create_task(stream.__anext__())
    await reader_waiting(run.queue)
    run.put("TASK_COMPLETED")
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    assert run.log == []
    event = await asyncio.wait_for(stream.__anext__(), 1)
    assert (event.event_type, event.message) == ("TASK_COMPLETED", "replaced")
    assert run.log == [("ending", "TASK_COMPLETED"), "cleanup"]


class CountingQueue(asyncio.Queue):
    """A queue of the user's own whose get() does more than asyncio's."""

    gets = 0

    async def get(self):
        CountingQueue.gets += 1
        return await super().get()


@pytest.mark.parametrize("queue_class", [asyncio.Queue, CountingQueue])
async def test_a_cancelled_read_leaves_no_getter_and_passes_its_wake_up_on(queue_class):
    # Another task waits on the same queue: an item the cancelled read was
    # woken for goes to it, as with asyncio's own get(), and the read leaves
    # nothing in the queue's list of getters.
    CountingQueue.gets = 0
    run = Run()
    run.queue = queue_class(64)
    stream = run.stream(timeout=5)
    reading = asyncio.create_task(stream.__anext__())
    await reader_waiting(run.queue)
    other = asyncio.create_task(run.queue.get())
    await loop_turns()
    assert len(run.queue._getters) == 2
    run.put("STEP_COMPLETED")
    reading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reading
    assert (await asyncio.wait_for(other, 1)).event_type == "STEP_COMPLETED"
    assert not run.queue._getters and run.queue.empty()
    # A queue class of the user's own is read through its own get().
    assert CountingQueue.gets == (2 if queue_class is CountingQueue else 0)
    await stream.aclose()


@pytest.mark.parametrize("queue_class", [asyncio.Queue, CountingQueue])
async def test_a_read_from_a_full_queue_lets_the_blocked_put_go_on(queue_class):
    # A bounded queue: the agent's second put waits for room. Each read that
    # takes an item must wake it, as get_nowait() does, and the events come
    # in the order they were put.
    run = Run()
    run.queue = queue_class(1)
    stream = run.stream(timeout=5)

    async def agent():
        for step in range(3):
            await run.queue.put(ev("STEP_COMPLETED", step_index=step))

    putting = asyncio.create_task(agent())
    await loop_turns()
    assert len(run.queue._putters) == 1
    got = [(await asyncio.wait_for(stream.__anext__(), 1)).step_index for _ in range(3)]
    assert got == [0, 1, 2]
    await asyncio.wait_for(putting, 1)
    assert not run.queue._putters and run.queue.empty()
    await stream.aclose()


async def test_a_closed_read_neither_wedges_nor_steals_the_next_event():
    run = Run()
    stream = run.stream(timeout=5)
    read = stream.__anext__()
    read.send(None)  # now waiting for the queue
    read.close()
    assert stream._reader is None
    run.put("STEP_COMPLETED")
    await loop_turns()  # a read left running would take it now
    assert (await asyncio.wait_for(stream.__anext__(), 1)).event_type == "STEP_COMPLETED"
    await stream.aclose()


@pytest.mark.parametrize("item", [None, "TASK_COMPLETED", {"event_type": "TASK_COMPLETED"}], ids=["None", "str", "dict"])
async def test_a_queue_item_that_is_no_event_is_an_error(item):
    run = Run()
    stream = run.stream()
    run.queue.put_nowait(item)
    run.put("STEP_COMPLETED")
    with pytest.raises(AgentError, match="only TaskEvent objects belong there"):
        await stream.__anext__()
    # Not taken for the end of the run: nothing was cleaned up, the stream
    # goes on, and closing it releases the run.
    assert not stream._done and run.log == []
    assert (await stream.__anext__()).event_type == "STEP_COMPLETED"
    await stream.aclose()
    assert run.log[-1] == "cleanup"


async def _raises():
    await asyncio.sleep(0.05)
    raise RuntimeError("model client crashed")


async def _returns():
    await asyncio.sleep(0.05)


async def _cancelled():
    await asyncio.sleep(30)


AGENT_ENDS = [
    # the agent task, how it ends, the event delivered, its error text, the log line
    (_raises, "TASK_FAILED", "model client crashed", ("agent_task_failed", "error")),
    (_returns, "TASK_FAILED", "The agent ended without reporting the end of the task.",
     ("agent_task_ended_without_terminal_event", "warning")),
    (_cancelled, "TASK_CANCELLED", "The agent task was cancelled before it reported the end of the task.",
     ("agent_task_ended_without_terminal_event", "warning")),
]  # fmt: skip


@pytest.mark.parametrize(("body", "event_type", "error", "logged"), AGENT_ENDS, ids=["raises", "returns", "cancelled"])
async def test_an_agent_that_ends_without_a_terminal_event(captured_logs, body, event_type, error, logged):
    run = Run()
    run.agent = asyncio.create_task(body())
    stream = run.stream(timeout=30)
    run.put("TASK_STARTED")
    assert (await stream.__anext__()).event_type == "TASK_STARTED"
    if body is _cancelled:
        asyncio.get_running_loop().call_later(0.05, run.agent.cancel)
    started = asyncio.get_running_loop().time()
    event = await asyncio.wait_for(stream.__anext__(), 5)
    assert asyncio.get_running_loop().time() - started < 1  # not the 30 s time-out
    assert (event.event_type, event.message) == (event_type, "replaced")  # through the task-ending hook
    assert run.log == [("ending", event_type), "cleanup"]
    [line] = [line for line in captured_logs if line["event"] == logged[0]]
    assert line["log_level"] == logged[1] and line["task_id"] == "t-1"
    if body is _raises:
        assert line["error"] == error and isinstance(line["exc_info"], RuntimeError)
    assert await drain(stream) == []


@pytest.mark.parametrize(("body", "event_type", "error", "logged"), AGENT_ENDS, ids=["raises", "returns", "cancelled"])
async def test_the_event_of_an_agent_that_ended_carries_why(body, event_type, error, logged):
    run = Run()
    run.agent = asyncio.create_task(body())
    if body is _cancelled:
        asyncio.get_running_loop().call_later(0.05, run.agent.cancel)
    stream = run.stream(timeout=30, hooks=False)
    event = await asyncio.wait_for(stream.__anext__(), 5)
    assert (event.event_type, event.error, event.task_id, event.result) == (event_type, error, "t-1", None)


async def test_a_terminal_event_put_as_the_agent_ends_is_the_one_delivered():
    run = Run()

    async def agent():
        await asyncio.sleep(0.05)
        run.queue.put_nowait(ev("TASK_COMPLETED"))

    run.agent = asyncio.create_task(agent())
    stream = run.stream(timeout=30, hooks=False)
    event = await asyncio.wait_for(stream.__anext__(), 5)
    assert event.event_type == "TASK_COMPLETED" and event.error is None


# --- closing: a block, a dropped stream, the end of the loop ---------------------------------


async def test_the_stream_is_an_async_context_manager():
    run = Run()
    run.put("TASK_STARTED", "STEP_COMPLETED")
    async with run.stream() as stream:
        assert (await stream.__anext__()).event_type == "TASK_STARTED"
    assert run.log == ["cleanup"] and stream._done
    with pytest.raises(KeyError):
        async with run.stream() as failing:
            raise KeyError("in the block")
    assert run.log == ["cleanup", "cleanup"] and failing._done


@pytest.mark.parametrize("waited", [False, True], ids=["event-queued", "read-waited"])
async def test_a_stream_dropped_unclosed_warns_and_is_cleaned_up(waited):
    # A read that waited armed the stream's deadline: that timer must not
    # keep a dropped stream alive.
    run = Run()
    stream = run.stream()
    if waited:
        asyncio.get_running_loop().call_later(0.02, run.put, "TASK_STARTED")
    else:
        run.put("TASK_STARTED")
    async for event in stream:
        break  # the consumer leaves without closing
    with pytest.warns(ResourceWarning, match="unclosed StreamClient of task 't-1'"):
        del stream, event
        gc.collect()
    for _ in range(5):
        await asyncio.sleep(0)
    assert run.log == ["cleanup"]


async def test_a_stream_held_only_by_its_own_run_is_collected():
    # The stream keeps what it is given in C++: the collector must still see
    # a cycle through it (here: a clean-up that refers to its stream).
    import weakref

    class Held:
        stream = None

        async def cleanup(self):
            return None

    held = Held()
    stream = StreamClient(asyncio.Queue(), None, held.cleanup, 1.0)
    held.stream = stream
    await stream.aclose()
    gone = weakref.ref(stream)
    del stream, held
    gc.collect()
    assert gone() is None


CLOSED_AT_LOOP_END = """
import asyncio, gc
from mirel_computer_use.stream.client import StreamClient

log = []
kept = []

async def cleanup():
    await asyncio.sleep(0.05)  # a teardown that takes its time
    log.append("cleanup")

async def main():
    agent = asyncio.get_running_loop().create_future()
    kept.append(StreamClient(asyncio.Queue(), agent, cleanup, 5.0, task_id="t-1"))
    {drop}

asyncio.run(main())
print(log)
"""


@pytest.mark.parametrize("drop", ["pass", "kept.clear(); gc.collect()"], ids=["still-held", "dropped-as-main-ends"])
def test_a_stream_open_when_asyncio_run_ends_is_cleaned_up_before_the_loop_closes(run_python, drop):
    out = run_python(CLOSED_AT_LOOP_END.format(drop=drop))
    assert out.stdout.strip() == "['cleanup']", out.stderr


SEVERAL_AT_LOOP_END = """
import asyncio, gc, json
from mirel_computer_use.stream.client import StreamClient

closed, left, handled, kept = [], [], [], []

class Watched(StreamClient):
    async def aclose(self):
        await super().aclose()
        if self.task_id == "failing":
            raise RuntimeError("its close failed")

    def _left_at_loop_end(self):
        left.append(self.task_id)
        super()._left_at_loop_end()

def handler(loop, context):
    handled.append([context["message"].split(" <")[0], repr(context["exception"]), context["asyncgen"].task_id])

def opened(task_id):
    async def cleanup():
        await asyncio.sleep(0.01)
        closed.append(task_id)
    agent = asyncio.get_running_loop().create_future()
    return Watched(asyncio.Queue(), agent, cleanup, 5.0, task_id=task_id)

async def main():
    asyncio.get_running_loop().set_exception_handler(handler)
    kept.extend(opened(task_id) for task_id in ("a", "failing", "b"))
    early = opened("early")  # closed and freed well before the loop ends
    await early.aclose()
    del early
    gc.collect()

{end}
print(json.dumps({{"closed": sorted(closed), "left": sorted(left), "handled": handled}}))
"""

SEVERAL_ENDS = {
    # The loop shuts its async generators down: every stream still open is
    # closed, one close's error is reported and stops none of the others.
    "asyncio.run": ("asyncio.run(main())", {
        "closed": ["a", "b", "early", "failing"],
        "left": [],
        "handled": [["an error occurred during closing of asynchronous generator", "RuntimeError('its close failed')", "failing"]],
    }),
    # Closed by hand: every stream still open is told what it left behind.
    "by hand": ("loop = asyncio.new_event_loop()\nloop.run_until_complete(main())\nloop.close()", {
        "closed": ["early"],
        "left": ["a", "b", "failing"],
        "handled": [],
    }),
}


@pytest.mark.parametrize("end", SEVERAL_ENDS)
def test_every_stream_open_on_a_loop_is_settled_at_its_end_and_none_that_went_before(run_python, end):
    code, expected = SEVERAL_ENDS[end]
    out = run_python(SEVERAL_AT_LOOP_END.format(end=code))
    assert json.loads(out.stdout.strip().splitlines()[-1]) == expected, out.stderr


# How the second thread's read is to end: by its deadline timer, or by the
# done callback on its agent (both bookkeeping callbacks of the package).
SECOND_READ_ENDS = {
    "deadline": (0.05, False, "timed out"),
    "agent-end": (30.0, True, "an event"),
}


@pytest.mark.parametrize(("timeout", "agent_ends", "expected"), SECOND_READ_ENDS.values(), ids=SECOND_READ_ENDS.keys())
def test_loops_in_two_threads_each_run_their_bookkeeping_callbacks(timeout, agent_ends, expected):
    # Thread A's deadline callback is held inside (in the reader's cancel,
    # where any thread switch could happen) until thread B's read has ended:
    # B's callback must not find the context it runs in taken by A.
    a_inside, b_over = threading.Event(), threading.Event()
    outcomes = {}

    class HeldCancel(asyncio.Task):
        def cancel(self, *args, **kwargs):
            a_inside.set()
            b_over.wait(10)
            return super().cancel(*args, **kwargs)

    async def cleanup():
        return None

    async def read(name, timeout, agent_ends, held):
        loop = asyncio.get_running_loop()
        failures = []
        loop.set_exception_handler(lambda loop, context: failures.append(repr(context.get("exception") or context)))
        if held:
            loop.set_task_factory(lambda loop, coro, **kw: HeldCancel(coro, loop=loop, **kw))
        agent = loop.create_future()
        if agent_ends:
            loop.call_later(0.05, agent.set_result, None)
        stream = StreamClient(asyncio.Queue(), agent, cleanup, timeout)
        try:
            await asyncio.wait_for(stream.__anext__(), 5)
            outcome = "an event"
        except MirelTimeoutError:
            outcome = "timed out"
        except asyncio.TimeoutError:
            outcome = "still waiting past its end"
        await stream.aclose()
        outcomes[name] = (outcome, failures)

    def thread_a():
        asyncio.run(read("a", 0.05, False, held=True))

    def thread_b():
        try:
            a_inside.wait(10)
            asyncio.run(read("b", timeout, agent_ends, held=False))
        finally:
            b_over.set()

    threads = [threading.Thread(target=thread_a), threading.Thread(target=thread_b)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert outcomes == {"a": ("timed out", []), "b": (expected, [])}
