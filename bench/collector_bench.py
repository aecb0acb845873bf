"""What the cycle collector walks for many live one-call runs, beside bare asyncio queues and tasks.

    .venv/bin/python bench/collector_bench.py [--check] [--sessions 10000] [--runs 5] [--load 0] [--steps 10] [--pace MIN MAX]

N concurrent `client.run(prompt)` calls through the public client, in the
leanest shape a run has: an instant desktop that takes no screenshots, a
scripted agent that puts its events straight on the run's queue
(TASK_STARTED, then STEPS steps, MIN..MAX ms apart as a model's answers
come, then TASK_COMPLETED), a local artifact store, every stream read to
its end. The agents wait after TASK_STARTED until all N have started, so N
runs are alive at once; then all go. The floor is the same traffic on bare
asyncio queues and tasks: one queue and one task per session. Each run of
the package is followed by one of the floor, each in a fresh process, with
LOAD CPU-bound processes beside them (--load; 0 for a quiet machine).
Per run, for the package and its floor:

  objects  tracked by the collector per live session, all N alive (after a
           full collection, over a baseline taken after a warm-up run);
  full     the pause of one full collection then (the shortest of three);
           for the floor also with its sessions made again amid throwaway
           objects (`Throwaways`), as a program's own objects are made:
           the same objects, spread over memory rather than packed;
  memory   resident memory per live session;
  p99      of the delivery latency of the step and terminal events (from
           the event's timestamp, set as the agent puts it, to the
           stream's delivery), collector on; with the collector's runs
           during the steps (how many of each generation, the longest).

Targets at 10,000 sessions: at most 20 objects per session; the median full
collection <= 1.5x the floor's; p99 < 5 ms in every run on a quiet machine
(--load 0), and in every run <= 5 ms or 2x the floor's p99 of the same run,
whichever is larger, on a busy one. Exits 0 unless --check is given and a
target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402
import concurrency_bench  # noqa: E402
import loaded_bench  # noqa: E402

TARGET_SESSIONS = 10_000
OBJECTS_TARGET = 20
COLLECTION_FLOOR_RATIO = 1.5
P99_TARGET_MS = 5.0
P99_FLOOR_RATIO = 2.0
WARM_UP = 10
MEASURED = ("STEP_COMPLETED", "TASK_COMPLETED")


def now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def tracked_after_collection() -> tuple[int, float]:
    """Objects the collector tracks, and the shortest of three full collections (ms)."""
    return concurrency_bench.tracked_objects(), concurrency_bench.full_collection_seconds() * 1000


class Gate:
    """Holds the agents after their first event until all N have started."""

    def __init__(self, n: int) -> None:
        self.n, self.started = n, 0
        self.all_started, self.go = asyncio.Event(), asyncio.Event()

    def arrived(self) -> None:
        self.started += 1
        if self.started == self.n:
            self.all_started.set()


async def release(gate: Gate, latencies: list | None, read_all) -> tuple:
    """With all the run's sessions waiting at `gate`: the collector's objects
    and full collection and the resident memory (unless `latencies` is
    None: a warm-up), then the gate opened and `read_all(latencies)` awaited
    with the collector's runs recorded."""
    measured = (tracked_after_collection(), _kit.rss_bytes()) if latencies is not None else None
    with concurrency_bench.Pauses() as pauses:
        gate.go.set()
        await read_all(latencies if latencies is not None else [])
    return measured, pauses.figures()


async def figures(run, n: int) -> dict:
    """A warm-up run of a few sessions, the baseline after it, then `run`
    with n sessions: its figures per session."""
    await run(WARM_UP, None)  # the lazy imports and first-use caches
    base_objects, _ = tracked_after_collection()
    base_rss = _kit.rss_bytes()
    latencies = []
    ((objects, full_ms), rss), pauses = await run(n, latencies)
    return {
        "objects": (objects - base_objects) / n, "full_ms": full_ms, "kb": (rss - base_rss) / n / 1024,
        "latencies": latencies, "pauses": pauses,
    }


async def package_run(n: int, steps: int, pace: tuple[float, float]) -> dict:
    from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig, TaskEvent, register_agent, register_sandbox
    from mirel_computer_use.agent.base import BaseAgent

    gate = None  # the current run's (run() sets it)

    class StepAgent(BaseAgent):
        def __init__(self, config) -> None:
            pass

        async def run(self, ctx) -> None:
            task_id, queue = ctx.session.task_id, ctx.event_queue
            await queue.put(TaskEvent(event_type="TASK_STARTED", task_id=task_id, timestamp=now()))
            gate.arrived()
            await gate.go.wait()
            for i in range(steps):
                await asyncio.sleep(random.uniform(*pace))
                await queue.put(TaskEvent(event_type="STEP_COMPLETED", task_id=task_id, timestamp=now(), step_index=i))
            await queue.put(TaskEvent(event_type="TASK_COMPLETED", task_id=task_id, timestamp=now()))

    register_sandbox("collector-bench-desk", _kit.InstantSandbox)
    register_agent("collector-bench-agent", StepAgent)
    root = tempfile.mkdtemp(prefix="mrcu-collector-bench-")
    try:
        client = MirelComputerUseClient(
            MirelComputerUseConfig(
                _env_file=None, sandbox="collector-bench-desk", agent="collector-bench-agent", artifact="local",
                local_artifact_dir=root, task_timeout=600.0, stream_queue_size=64, log_level="ERROR",
            )
        )

        async def read(stream, latencies):
            async for event in stream:
                if event.event_type in MEASURED:  # the agent's events put after the reads began
                    latencies.append((now() - event.timestamp).total_seconds() * 1000)

        async def run(count, latencies):
            nonlocal gate
            gate = Gate(count)
            streams = await asyncio.gather(*(client.run(f"task {i}", disposition="destroy") for i in range(count)))
            await asyncio.wait_for(gate.all_started.wait(), 600)
            return await release(gate, latencies, lambda into: asyncio.gather(*(read(s, into) for s in streams)))

        return await figures(run, n)
    finally:
        shutil.rmtree(root, ignore_errors=True)


async def floor_run(n: int, steps: int, pace: tuple[float, float]) -> dict:
    async def agent(queue, gate):
        await queue.put(("TASK_STARTED", now()))
        gate.arrived()
        await gate.go.wait()
        for _ in range(steps):
            await asyncio.sleep(random.uniform(*pace))
            await queue.put(("STEP_COMPLETED", now()))
        await queue.put(("TASK_COMPLETED", now()))

    async def read(queue, latencies):
        while True:
            kind, stamp = await queue.get()
            if kind != "TASK_STARTED":
                latencies.append((now() - stamp).total_seconds() * 1000)
            if kind == "TASK_COMPLETED":
                return

    def making(throwaways: Throwaways | None):
        around = throwaways.make if throwaways else lambda: None

        async def run(count, latencies):
            gate = Gate(count)
            queues = []
            for _ in range(count):
                around()
                queues.append(asyncio.Queue(64))
            tasks = []
            for q in queues:
                around()
                tasks.append(asyncio.ensure_future(agent(q, gate)))
            if throwaways:
                throwaways.free()
            await asyncio.wait_for(gate.all_started.wait(), 600)
            released = await release(gate, latencies, lambda into: asyncio.gather(*(read(q, into) for q in queues)))
            await asyncio.gather(*tasks)
            return released

        return run

    result = await figures(making(None), n)
    # The same sessions again, made amid throwaways: only the full collection.
    measured, _ = await making(Throwaways())(n, [])
    (_, result["scattered_full_ms"]), _ = measured
    return result


class Throwaways:
    """Objects of the small sizes a program's own work leaves behind, made
    around each floor object (a third of them kept until all are made): the
    floor's objects, the same for the collector, then lie spread over memory
    as a program's long-lived objects do, rather than packed by tight loops."""

    def __init__(self) -> None:
        self.rng, self.kept = random.Random(1), []

    def make(self) -> None:
        count = self.rng.randint(10, 40)
        made = [{"n": i} if i % 3 == 0 else (i, str(i)) if i % 3 == 1 else [i] * self.rng.randint(1, 8) for i in range(count)]
        self.kept.extend(made[::3])

    def free(self) -> None:
        self.kept.clear()


def child(kind: str, n: int, steps: int, pace: tuple[float, float]) -> None:
    sys.modules["playwright"] = None  # no browser recording in a load test
    sys.modules["playwright.async_api"] = None
    runner = package_run if kind == "package" else floor_run
    r = asyncio.run(runner(n, steps, pace))
    lat = r.pop("latencies")
    r.update(p50=_kit.percentile(lat, 0.50), p99=_kit.percentile(lat, 0.99), events=len(lat))
    print(json.dumps(r))


def p99s(runs: list[dict]) -> str:
    return ", ".join(f"{r['p99']:.2f}" for r in runs)


def measure(kind: str, n: int, steps: int, pace: tuple[float, float]) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, str(n), "--steps", str(steps), "--pace", str(pace[0]), str(pace[1])]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=concurrency_bench.CHILD_SECONDS).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    loaded_bench.run_arguments(parser, sessions=TARGET_SESSIONS, load=0, steps=10)
    parser.add_argument("--child", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]), args.steps, (args.pace[0] / 1000, args.pace[1] / 1000))
        return 0
    loaded_bench.check_run_arguments(parser, args)
    pace = tuple(args.pace)  # ms, as the children take it
    package, floor = loaded_bench.runs_beside_floor(
        args,
        lambda bare: measure("floor" if bare else "package", args.sessions, args.steps, pace),
        lambda p, f: (
            f"objects per session {p['objects']:5.1f} (floor {f['objects']:5.1f}) | full collection "
            f"{p['full_ms']:6.1f} ms (floor {f['full_ms']:6.1f}, made amid throwaways {f['scattered_full_ms']:6.1f}) | "
            f"{p['kb']:5.1f} KB per session (floor {f['kb']:5.1f}) | "
            f"p99 {p['p99']:7.2f} ms (floor {f['p99']:7.2f}), p50 {p['p50']:5.2f} (floor {f['p50']:5.2f})"
        ),
    )

    objects = _kit.median([p["objects"] for p in package])
    floor_objects = _kit.median([f["objects"] for f in floor])
    collection = _kit.median([p["full_ms"] for p in package])
    floor_collection = _kit.median([f["full_ms"] for f in floor])
    scattered = _kit.median([f["scattered_full_ms"] for f in floor])
    limits = [P99_TARGET_MS if args.load == 0 else max(P99_TARGET_MS, P99_FLOOR_RATIO * f["p99"]) for f in floor]
    within = sum(p["p99"] < limit if args.load == 0 else p["p99"] <= limit for p, limit in zip(package, limits))
    print(f"objects tracked per live session: the package {objects:.1f}, the floor {floor_objects:.1f} (medians; target <= {OBJECTS_TARGET})")
    print(
        f"full collection with {args.sessions:,} alive: the package {collection:.1f} ms, the floor {floor_collection:.1f} ms "
        f"({collection / floor_collection:.2f}x; target <= {COLLECTION_FLOOR_RATIO:g}x); the floor made amid throwaways "
        f"{scattered:.1f} ms ({collection / scattered:.2f}x)"
    )
    print(
        f"memory per live session: the package {_kit.median([p['kb'] for p in package]):.1f} KB, "
        f"the floor {_kit.median([f['kb'] for f in floor]):.1f} KB (medians)"
    )
    limit_text = f"under {P99_TARGET_MS:g} ms" if args.load == 0 else f"within max({P99_TARGET_MS:g} ms, {P99_FLOOR_RATIO:g}x the floor's of the same run)"
    print(f"p99 {limit_text} in {within} of {args.runs} runs (package: {p99s(package)} ms; floor: {p99s(floor)} ms)")
    missed = []
    if args.sessions == TARGET_SESSIONS:
        if objects > OBJECTS_TARGET:
            missed.append("objects per session")
        if collection > COLLECTION_FLOOR_RATIO * floor_collection:
            missed.append("full collection")
        if within < args.runs:
            missed.append("p99" + (" under load" if args.load else ""))
    return _kit.verdict(missed, args.check)


if __name__ == "__main__":
    sys.exit(main())
