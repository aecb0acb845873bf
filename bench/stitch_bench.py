"""How long the GIF fallback of a long session holds up the event loop.

    .venv/bin/python bench/stitch_bench.py [--check] [--sessions K]

An AgentRunner without a browser recording keeps its step screenshots and,
when the task ends, stitches them into the fallback GIF off the loop (in a
child process driven from the runner's stitching thread) and stores it.
Here FRAMES full-HD screenshots (PNG, desktop-like: windows, text, a
pointer; consecutive frames differ) go through the runner's screenshot
saver as a stream's steps would, then the runner's task end runs while a
ticker task on the same loop sleeps 1 ms at a time and records how long
each wake-up actually took. The largest gap between two wake-ups is the
loop's largest stall: whatever in this process keeps the interpreter lock
for long shows up there. On a shared machine the loop's thread also waits
for a processor now and then, which no code of this process causes: the
time it spent waiting on the run queue (from /proc/thread-self/schedstat,
where the kernel keeps it) is taken off each gap for the figure the target
applies to, and the same ticker runs for a few seconds (--quiet) before the task ends
as a control. With --sessions K, K such sessions end their tasks at the
same moment. Also printed: the time of the task end(s), the GIF's size and
the process's peak resident memory (the child's is not in it). Needs
Pillow (the recording extra). Exits 0 unless --check is given and the
target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

TARGET_MS = 10.0
SIZE = (1920, 1080)


def make_frames(count: int, distinct: int) -> list[bytes]:
    """`count` PNG screenshots, cycling through `distinct` different ones."""
    shots = [_kit.desktop_png(SIZE, i) for i in range(distinct)]
    return [shots[i % distinct] for i in range(count)]


class RunQueue:
    """The time this thread has spent waiting for a processor, in seconds
    (0 where the kernel does not tell)."""

    def __init__(self) -> None:
        try:
            self._fd = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
        except OSError:
            self._fd = None

    def waited(self) -> float:
        if self._fd is None:
            return 0.0
        return int(os.pread(self._fd, 128, 0).split()[1]) / 1e9

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)


class Gate:
    """Holds the task ends until every session has its frames."""

    def __init__(self, sessions: int) -> None:
        self.waiting = sessions
        self.all_ready = asyncio.Event()
        self.go = asyncio.Event()

    async def ready(self) -> None:
        self.waiting -= 1
        if self.waiting == 0:
            self.all_ready.set()
        await self.go.wait()


async def ended_task(frames: list[bytes], number: int, gate: Gate) -> tuple[float, int]:
    """One session's steps, then its task end; (seconds the task end took, GIF bytes)."""
    import base64

    from mirel_computer_use.agent._takeover import _now
    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.config import MirelComputerUseConfig
    from mirel_computer_use.types import TaskEvent, TaskResult

    objects: dict = {}
    runner = AgentRunner(MirelComputerUseConfig(), _kit.MemoryStore(objects), f"bench-session-{number}")
    for i, frame in enumerate(frames):
        shot = base64.b64encode(frame).decode()
        await runner._save_screenshot(
            TaskEvent(event_type="STEP_COMPLETED", task_id="bench-task", timestamp=_now(), step_index=i + 1, screenshot_b64=shot)
        )
    kept = len(runner._screenshot_bytes)
    if kept != len(frames):
        raise RuntimeError(f"the runner kept {kept} of {len(frames)} frames")
    await gate.ready()
    result = TaskResult(task_id="bench-task", status="COMPLETED", output="done", steps=len(frames), error=None)
    t0 = time.perf_counter()
    ended = await runner.on_task_ending(TaskEvent(event_type="TASK_COMPLETED", task_id="bench-task", timestamp=_now(), result=result), None)
    elapsed = time.perf_counter() - t0
    status = ended.result.recording_status
    gif = objects.get(ended.result.recording_url or "", b"")
    if status != "PARTIAL" or not gif.startswith(b"GIF"):
        raise RuntimeError(f"no stitched GIF was stored (recording status {status})")
    return elapsed, len(gif)


class Ticker:
    """Sleeps 1 ms at a time on the loop; each wake-up's gap since the last
    one, and the same less the time spent waiting for a processor."""

    def __init__(self) -> None:
        self.gaps: list[float] = []
        self.stalls: list[float] = []
        self.running = True

    async def run(self, queue: RunQueue) -> None:
        last, waited = time.perf_counter(), queue.waited()
        while self.running:
            await asyncio.sleep(0.001)
            now, now_waited = time.perf_counter(), queue.waited()
            self.gaps.append(now - last)
            self.stalls.append(now - last - (now_waited - waited))
            last, waited = now, now_waited

    def figures(self) -> dict:
        return {"ticks": len(self.gaps), "worst_ms": max(self.gaps) * 1000, "p99_ms": _kit.percentile(self.gaps, 0.99) * 1000,
                "stall_ms": max(self.stalls) * 1000, "stall_p99_ms": _kit.percentile(self.stalls, 0.99) * 1000}


async def one_run(frames: list[bytes], sessions: int, quiet_seconds: float) -> dict:
    gate = Gate(sessions)
    ends = [asyncio.create_task(ended_task(frames, n, gate)) for n in range(sessions)]
    await gate.all_ready.wait()

    queue = RunQueue()
    try:
        quiet = Ticker()
        tick = asyncio.create_task(quiet.run(queue))
        await asyncio.sleep(quiet_seconds)
        quiet.running = False
        await tick

        stitching = Ticker()
        tick = asyncio.create_task(stitching.run(queue))
        await asyncio.sleep(0.05)
        gate.go.set()
        done = await asyncio.gather(*ends)
        stitching.running = False
        await tick
    finally:
        queue.close()
    return {"seconds": max(d[0] for d in done), "gif_bytes": done[0][1], "quiet": quiet.figures(), **stitching.figures()}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the target is missed")
    parser.add_argument("--frames", type=int, default=300, help="screenshots in the session")
    parser.add_argument("--distinct", type=int, default=12, help="different screenshots among them")
    parser.add_argument("--sessions", type=int, default=1, help="sessions whose task ends come at once")
    parser.add_argument("--repeat", type=int, default=3, help="runs; the worst stall counts")
    parser.add_argument("--quiet", type=float, default=3.0, help="seconds of the control run without a stitch")
    args = parser.parse_args(argv)
    if min(args.frames, args.distinct, args.sessions, args.repeat) < 1:
        parser.error("--frames, --distinct, --sessions and --repeat must be at least 1")
    try:
        frames = make_frames(args.frames, min(args.distinct, args.frames))
    except ImportError:
        sys.exit("stitch_bench: Pillow is needed (pip install 'mirel-computer-use[recording]')")

    print(_kit.machine_line())
    print(f"{args.sessions} session(s) ending at once, each with {args.frames} frames of {SIZE[0]}x{SIZE[1]} ({min(args.distinct, args.frames)} distinct, "
          f"{sum(map(len, frames)) / len(frames) / 1024:.0f} KB PNG on average); ticker sleeping 1 ms")
    worst = 0.0
    # The system's log lines go nowhere.
    for run in range(args.repeat):
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            r = asyncio.run(one_run(frames, args.sessions, args.quiet))
        worst = max(worst, r["stall_ms"])
        q = r["quiet"]
        print(f"run {run + 1}: task end{'s' if args.sessions > 1 else ''} done in {r['seconds']:.1f} s, each a {r['gif_bytes'] / 1e6:.1f} MB GIF; "
              f"loop wake-ups {r['ticks']}, p99 gap {r['p99_ms']:.1f} ms, largest gap {r['worst_ms']:.1f} ms, "
              f"less run-queue waits: p99 {r['stall_p99_ms']:.1f} ms, largest {r['stall_ms']:.1f} ms | control without a stitch ({args.quiet:g} s): p99 gap {q['p99_ms']:.1f} ms, "
              f"largest gap {q['worst_ms']:.1f} ms, less run-queue waits: p99 {q['stall_p99_ms']:.1f} ms, largest {q['stall_ms']:.1f} ms")
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"largest stall {worst:.1f} ms, run-queue waits taken off (target <= {TARGET_MS:g} ms); peak resident memory {peak_mb:.0f} MB")
    return _kit.verdict(["loop stall while stitching"] if worst > TARGET_MS else [], args.check)


if __name__ == "__main__":
    sys.exit(main())
