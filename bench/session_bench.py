"""Loop time of a session's start and end while many sessions are live, the
release of a session from its manager, and a stream read that has to wait.

    .venv/bin/python bench/session_bench.py [--check] [--live 0 1000 10000] [--samples 300]

Session start and end, through the public client (an instant in-memory
desktop, an in-memory store, a scripted agent), one measured session at a
time while LIVE other sessions are running: their agents wait, their
streams wait for the next event. Every figure is CPU time of the loop's
thread (so what other processes on the machine do is left out), the median
over SAMPLES sessions, the collector left on as a user's process has it:
  start  `await client.run(prompt)`: the session made and entered, the
         desktop provisioned, the agent task started, the stream returned;
  end    the stream's iteration from a queued terminal event to its end
         (the agent has returned): the task-end work, the run's clean-up
         (the agent task, the session left, its desktop destroyed, the
         session released from its manager).
  release  `SessionManager.release(session_id)` of a session with one
         registered task, with LIVE other sessions registered.
Targets: start <= 60 us and end <= 30 us at 10,000 live sessions; release
at the most live sessions within 1.5x of release with none (no scan of the
other sessions: its cost does not grow with their number).

The read: two tasks trading events through two queues, one side reading
each event through a StreamClient (a waiting read: the queue is empty when
it starts), against the same exchange with `await queue.get()`; and reads
of events already queued, against `await queue.get()` of a queued event.
Target: the waiting exchange within 1.5x. The figure is the best of
several rounds (time per event).

Exits 0 unless --check is given and a target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

os.environ["PYTHON_DOTENV_DISABLED"] = "1"

START_TARGET_US = 60.0
END_TARGET_US = 30.0
RELEASE_RATIO_TARGET = 1.5
READ_RATIO_TARGET = 1.5
TARGET_LIVE = 10_000

from mirel_computer_use.agent._takeover import _now  # noqa: E402
from mirel_computer_use.agent.base import BaseAgent  # noqa: E402
from mirel_computer_use.types import TaskEvent, TaskResult  # noqa: E402


class ParkedAgent(BaseAgent):
    """Puts TASK_STARTED, waits for `go`, puts TASK_COMPLETED and returns."""

    def __init__(self, config, go: asyncio.Event) -> None:
        self.go = go

    async def run(self, ctx):
        task_id = ctx.session.task_id
        queue = ctx.event_queue
        await queue.put(TaskEvent(event_type="TASK_STARTED", task_id=task_id, timestamp=_now()))
        await self.go.wait()
        result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=0, error=None)
        await queue.put(TaskEvent(event_type="TASK_COMPLETED", task_id=task_id, timestamp=_now(), result=result))


class Bench:
    def __init__(self) -> None:
        from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
        from mirel_computer_use.registry import register_agent, register_artifact, register_sandbox

        self.objects: dict = {}
        self.go = asyncio.Event()  # what the next agent made waits for
        register_sandbox("instant", lambda config: _kit.InstantSandbox(config))
        register_artifact("memory", lambda config: _kit.MemoryStore(self.objects))
        register_agent("parked", lambda config: ParkedAgent(config, self.go))
        self.client = MirelComputerUseClient(MirelComputerUseConfig(sandbox="instant", agent="parked", artifact="memory"))


async def started(bench: Bench, prompt: str):
    """A running session: its stream, past SANDBOX_READY and TASK_STARTED."""
    stream = await bench.client.run(prompt)
    for _ in range(2):
        await stream.__anext__()
    return stream


async def drain(stream) -> str:
    async for event in stream:
        last = event
    return last.event_type


async def one_session(bench: Bench) -> tuple[float, float]:
    """(start, end) CPU seconds of one session on the loop's thread."""
    go = bench.go = asyncio.Event()
    t0 = time.thread_time()
    stream = await bench.client.run("measured")
    t1 = time.thread_time()
    for _ in range(2):
        await stream.__anext__()
    go.set()
    # The agent puts its terminal event and returns.
    for _ in range(4):
        await asyncio.sleep(0)
    t2 = time.thread_time()
    end = await drain(stream)
    t3 = time.thread_time()
    if end != "TASK_COMPLETED":
        raise RuntimeError(f"the measured session ended with {end}")
    return t1 - t0, t3 - t2


async def release_cost(manager, samples: int) -> float:
    """Median CPU seconds of SessionManager.release of a session with one
    registered task."""
    times = []
    for i in range(samples):
        session = await manager.create()
        await manager.register_task(session.session_id, f"released-{i}")
        t0 = time.thread_time()
        await manager.release(session.session_id)
        times.append(time.thread_time() - t0)
    return statistics.median(times)


async def measure_sessions(live_counts: list[int], samples: int) -> dict:
    bench = Bench()
    manager = bench.client._session_manager
    parked_go = bench.go
    parked: list = []
    readers: list = []
    figures = {}
    for _ in range(20):  # warm-up
        await one_session(bench)
    for live in sorted(live_counts):
        bench.go = parked_go
        while len(parked) < live:
            stream = await started(bench, f"live {len(parked)}")
            parked.append(stream)
            readers.append(asyncio.create_task(drain(stream)))
        await asyncio.sleep(0.01)
        starts, ends = zip(*[await one_session(bench) for _ in range(samples)])
        figures[live] = {
            "start": statistics.median(starts), "start_p90": _kit.percentile(starts, 0.9),
            "end": statistics.median(ends), "end_p90": _kit.percentile(ends, 0.9),
            "release": await release_cost(manager, samples),
        }
    parked_go.set()
    ends = await asyncio.gather(*readers)
    if set(ends) - {"TASK_COMPLETED"}:
        raise RuntimeError(f"live sessions ended {set(ends)}")
    return figures


# --- the read ---------------------------------------------------------------------------


def event(i: int) -> TaskEvent:
    return TaskEvent(event_type="STEP_COMPLETED", task_id="t", timestamp=None, step_index=i)


async def exchange(n: int, read) -> float:
    """Seconds per event of a two-task exchange: the producer puts an event
    and waits for the reader's answer; the reader reads each event with
    `read(events)` (waiting: the queue is empty when it starts) and
    answers."""
    events, answers = asyncio.Queue(), asyncio.Queue()
    reader_source = read(events)

    async def reader():
        for _ in range(n):
            await reader_source()
            answers.put_nowait(None)

    async def producer():
        for i in range(n):
            events.put_nowait(event(i))
            await answers.get()

    t0 = time.perf_counter()
    await asyncio.gather(reader(), producer())
    return (time.perf_counter() - t0) / n


async def queued(n: int, read) -> float:
    """Seconds per event of reading events that are queued already."""
    events = asyncio.Queue()
    for i in range(n):
        events.put_nowait(event(i))
    source = read(events)
    t0 = time.perf_counter()
    for _ in range(n):
        await source()
    return (time.perf_counter() - t0) / n


def through_queue(events):
    return events.get


def through_stream(events):
    from mirel_computer_use.stream.client import StreamClient

    agent = asyncio.get_running_loop().create_future()  # a running agent task, for the stream

    async def cleanup():
        return None

    stream = StreamClient(events, agent, cleanup, 300.0)
    streams.append(stream)
    return stream.__anext__


streams: list = []


async def measure_reads(n: int, rounds: int) -> dict:
    best = {"wait_queue": float("inf"), "wait_stream": float("inf"), "queued_queue": float("inf"), "queued_stream": float("inf")}
    for _ in range(rounds + 1):  # the first round warms up
        for name, fn, read in (("wait_queue", exchange, through_queue), ("wait_stream", exchange, through_stream),
                               ("queued_queue", queued, through_queue), ("queued_stream", queued, through_stream)):
            best[name] = min(best[name], await fn(n, read))
    for stream in streams:
        await stream.aclose()
    return best


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--live", type=int, nargs="+", default=[0, 1_000, TARGET_LIVE], help="numbers of other live sessions")
    parser.add_argument("--samples", type=int, default=300, help="measured sessions (and releases) per live number")
    parser.add_argument("--reads", type=int, default=20_000, help="events per read round")
    parser.add_argument("--rounds", type=int, default=5, help="read rounds; the best is reported")
    args = parser.parse_args(argv)
    if any(n < 0 for n in args.live) or args.samples < 1 or args.reads < 1 or args.rounds < 1:
        parser.error("--live must not be negative, --samples, --reads and --rounds at least 1")

    # The system's log lines (a few per session at the default level) go nowhere.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        sessions = asyncio.run(measure_sessions(args.live, args.samples))
        reads = asyncio.run(measure_reads(args.reads, args.rounds))

    print(_kit.machine_line())
    print(f"loop thread CPU per session, median of {args.samples} (p90); release: median")
    for live, f in sorted(sessions.items()):
        print(
            f"{live:>6} live sessions: start {f['start'] * 1e6:6.1f} us ({f['start_p90'] * 1e6:6.1f})  "
            f"end {f['end'] * 1e6:6.1f} us ({f['end_p90'] * 1e6:6.1f})  release {f['release'] * 1e6:5.1f} us"
        )
    wait_ratio = reads["wait_stream"] / reads["wait_queue"]
    queued_ratio = reads["queued_stream"] / reads["queued_queue"]
    print(f"waiting read: stream {reads['wait_stream'] * 1e6:.2f} us, await queue.get() {reads['wait_queue'] * 1e6:.2f} us "
          f"per exchanged event: ratio {wait_ratio:.2f}x (target <= {READ_RATIO_TARGET:g}x)")
    print(f"queued read: stream {reads['queued_stream'] * 1e6:.2f} us, await queue.get() {reads['queued_queue'] * 1e6:.2f} us: "
          f"ratio {queued_ratio:.2f}x")

    missed = []
    most = max(sessions)
    least = min(sessions)
    release_ratio = sessions[most]["release"] / sessions[least]["release"]
    print(f"release with {most:,} live against {least:,}: {release_ratio:.2f}x (target <= {RELEASE_RATIO_TARGET:g}x)")
    if release_ratio > RELEASE_RATIO_TARGET:
        missed.append("release independent of the live sessions")
    if TARGET_LIVE in sessions:
        f = sessions[TARGET_LIVE]
        print(f"at {TARGET_LIVE:,} live sessions: start {f['start'] * 1e6:.1f} us (target <= {START_TARGET_US:g}), "
              f"end {f['end'] * 1e6:.1f} us (target <= {END_TARGET_US:g})")
        if f["start"] * 1e6 > START_TARGET_US:
            missed.append("session start")
        if f["end"] * 1e6 > END_TARGET_US:
            missed.append("session end")
    if wait_ratio > READ_RATIO_TARGET:
        missed.append("waiting read")
    return _kit.verdict(missed, args.check)


if __name__ == "__main__":
    sys.exit(main())
