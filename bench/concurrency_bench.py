"""Many concurrent one-call runs on one event loop, through the public client.

    .venv/bin/python bench/concurrency_bench.py [--check] [--sessions 1000 10000] [--think MS] [--pace MIN MAX] [--repeat R] [--bare [--work]]

For each session count N: one MirelComputerUseClient whose sandbox, agent
and artifact store are registered under their own names (an instant
in-memory desktop, a scripted agent of STEPS steps, an in-memory store),
and N concurrent `client.run(prompt)` calls, each iterating its
StreamClient to the terminal event. Every session goes the whole one-call
road: a session made and entered, the runner's preparation, the event
queue and the agent task, each step's screenshot stored through the store,
the task end and the session left with its desktop destroyed. The GIF
that the task end stitches from the step screenshots is left out (the
runners keep no frames for it: their frame budget is 0): it has a bench of
its own (stitch_bench.py). The warning a runner logs when its frames go
over the budget ("screenshot_frames_dropped", at its first step here) is
left out with the GIF: a runner at the default budget never logs it, and
here it would put one more log line per session into the first second of
the steps.
Stitches run one at a time on one thread, so with frames kept every
terminal event here would wait for the stitches of all the sessions that
ended before it, even with a stitcher that makes nothing.

Each agent puts TASK_STARTED, then waits until all N sessions are running
(so N sessions are alive at once); then all are released together. Three
runs per N, each in a fresh process:
  all at once  the agents step without pause: the heaviest load the loop
               can get. Events/s here is the capacity of one loop; the
               latencies are mostly queueing (an event waits while the
               loop serves every other ready session);
  paced        before each step an agent waits a random 0..2*THINK ms, as
               it would for its model's answer (default THINK 5000 ms), so
               the loop is not saturated and the latencies show what the
               delivery path itself adds;
  bunched      before each step an agent waits a random MIN..MAX ms
               (default 500..1500, a model's pace), so the N task ends
               fall within a few seconds of each other: a wave of task
               ends and teardowns while the other sessions still step.
               Run side by side with two floors, each in a fresh process
               of its own: the same agents and consumers on bare asyncio
               queues ("floor"), and the same with the work the package
               does for each event done by hand ("floor + work": each
               step's screenshot decoded and saved through the same
               in-memory store, and at the task end the desktop destroyed
               in a task of its own, waited for with a bound, before the
               terminal event is handed over). With the end wave's cost:
               the loop thread's CPU time from the first terminal event
               delivered to the last stream's end, per session, and the
               whole run's per session. Whether the collector's longer
               passes land while events are in flight varies from run to
               run, so the three run R times (--repeat, default 3),
               alternating, and the medians are compared and checked.
Figures: resident memory and objects tracked by the cycle collector per
live session when all N are running, over a baseline taken after a warm-up
batch (and the peak memory during the steps); the collector's pauses during
the steps (how many of each generation, the longest);
events delivered per second from the release to the end of the last
stream; latency from the agent's `queue.put` of an event to its delivery by
the stream's iteration (p50, p99, max), for step events and for terminal
events (delivered after the task-end work and the session's teardown). The
targets apply at 10,000 sessions: p99 over all agent events of the paced
run and the median p99 of the bunched runs, with the collector on, and
memory per session. Exits 0 unless --check is given and a target is
missed.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import json
import os
import random
import subprocess
import sys
import time

import structlog

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

os.environ["PYTHON_DOTENV_DISABLED"] = "1"

P99_TARGET_MS = 5.0
MEMORY_TARGET_KB = 50.0
TARGET_SESSIONS = 10_000
STEPS = 10
WARM_UP = 50
DESTROY_BOUND = 30.0  # the runner's default bound on a destroy (_destroy_timeout)
CHILD_SECONDS = 1800  # a bound on one measuring child, far over what 10,000 sessions take


class Batch:
    """What the scripted agents of one batch share: the start, and the wait
    before each step (uniform over `pace`, in ms; none for (0, 0))."""

    def __init__(self, pace: tuple[float, float] = (0, 0)) -> None:
        self.start = asyncio.Event()
        low, high = pace[0] / 1000, pace[1] / 1000
        self.think = (lambda: random.uniform(low, high)) if high > 0 else None


def tracked_objects() -> int:
    """Objects the cycle collector tracks now, after a full collection."""
    gc.collect()
    return len(gc.get_objects())


def full_collection_seconds(repeat: int = 3) -> float:
    """The shortest of `repeat` full collections now: the pause one costs
    with what is alive (the shortest, as the other processes on the machine
    only ever lengthen it)."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        gc.collect()
        times.append(time.perf_counter() - t0)
    return min(times)


class Pauses:
    """The collector's runs while it is installed: (generation, seconds)."""

    def __init__(self) -> None:
        self.runs: list[tuple[int, float]] = []
        self._started = 0.0

    def __call__(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._started = time.perf_counter()
        else:
            self.runs.append((info["generation"], time.perf_counter() - self._started))

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc) -> None:
        gc.callbacks.remove(self)

    def figures(self) -> dict:
        out = {}
        for generation, name in ((0, "young"), (1, "middle"), (2, "full")):
            times = [t * 1000 for g, t in self.runs if g == generation]
            out[name] = {"count": len(times), "longest": max(times, default=0.0), "total": sum(times)}
        return out


async def run_sessions(start_one, count: int, batch: Batch, put_times: dict, baseline_objects: int | None = None) -> dict:
    """Runs `count` sessions to their ends; the figures of the batch.
    `start_one(i)` is a coroutine giving an async iterator of one session's
    events."""
    running = 0
    all_running = asyncio.Event()
    latencies: dict[str, list[float]] = {"STEP_COMPLETED": [], "TASK_COMPLETED": []}
    delivered = 0
    released = False
    wave: list[float] = []  # at the first terminal event delivered: (perf_counter, thread CPU time)

    async def one(i):
        nonlocal running, delivered
        events = await start_one(i)
        async for event in events:
            now = time.perf_counter()
            delivered += released
            put = put_times.pop(id(event), None)
            if put is not None and put[1] is event and event.event_type in latencies:
                latencies[event.event_type].append(now - put[0])
            if released and not wave and event.event_type in _kit.TERMINAL:
                wave.extend((now, time.thread_time()))
            if event.event_type == "TASK_STARTED":
                running += 1
                if running == count:
                    all_running.set()
        return event.event_type

    tasks = [asyncio.create_task(one(i)) for i in range(count)]
    waiter = asyncio.create_task(all_running.wait())
    done, _ = await asyncio.wait([waiter, *tasks], return_when=asyncio.FIRST_COMPLETED)
    if waiter not in done:
        waiter.cancel()
        error = next((t.exception() for t in done if t.exception() is not None), None)
        raise RuntimeError(f"a session ended before all {count} were running: {error!r}")
    del done, waiter
    objects = tracked_objects()
    collection = full_collection_seconds()
    live_rss = _kit.rss_bytes()

    peak = live_rss
    finished = False

    async def sample():
        nonlocal peak
        while not finished:
            peak = max(peak, _kit.rss_bytes())
            await asyncio.sleep(0.05)

    sampler = asyncio.create_task(sample())
    t0, cpu0 = time.perf_counter(), time.thread_time()
    released = True
    with Pauses() as pauses:
        batch.start.set()
        ends = await asyncio.gather(*tasks)
    t1, cpu1 = time.perf_counter(), time.thread_time()
    seconds = t1 - t0
    finished = True
    await sampler
    counted = {end: ends.count(end) for end in set(ends)}
    if counted != {"TASK_COMPLETED": count}:
        raise RuntimeError(f"sessions ended {counted}")
    return {
        "live_rss": live_rss, "peak_rss": peak, "objects": objects, "collection": collection, "delivered": delivered, "seconds": seconds,
        "cpu": cpu1 - cpu0, "wave_seconds": t1 - wave[0], "wave_cpu": cpu1 - wave[1],
        "latencies": latencies, "pauses": pauses.figures(),
    }


def without_frames_dropped(logger, method_name, event_dict):
    """A log processor: drops the warning that a runner without a frame
    budget logs at its first step; every other line goes on."""
    if event_dict.get("event") == "screenshot_frames_dropped":
        raise structlog.DropEvent
    return event_dict


def package_sessions(args, put_times: dict, current: list):
    """start_one(i) through the package's public client."""
    from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.registry import register_agent, register_artifact, register_sandbox

    objects: dict = {}
    AgentRunner._max_frame_bytes = 0
    register_sandbox("instant", lambda config: _kit.InstantSandbox(config))
    register_artifact("memory", lambda config: _kit.MemoryStore(objects))
    register_agent(
        "steps",
        lambda config: _kit.StepsAgent(config, steps=args.steps, put_times=put_times, start=current[-1].start, think=current[-1].think),
    )
    client = MirelComputerUseClient(MirelComputerUseConfig(sandbox="instant", agent="steps", artifact="memory"))
    # The client has installed the log pipeline; the frames-dropped line
    # leaves it first, before any processor has worked on it.
    processors = structlog.get_config()["processors"]
    if without_frames_dropped not in processors:
        structlog.configure(processors=[without_frames_dropped, *processors])

    async def start_one(i):
        return await client.run(f"task {i}")

    return start_one, objects.clear


def bare_sessions(args, put_times: dict, current: list):
    """start_one(i) without the package: the same agent on its own queue,
    read with `await queue.get()`; with --work, the reader also does what the
    package does for each event (the screenshot stored, the desktop destroyed
    before the terminal event is handed over)."""
    import base64
    from types import SimpleNamespace

    store = _kit.MemoryStore({})

    async def events(queue):
        while True:
            event = await queue.get()
            yield event
            if event.event_type in _kit.TERMINAL:
                return

    async def worked_events(queue, task_id, sandbox):
        seq = 0
        urls = []
        while True:
            event = await queue.get()
            if event.screenshot_b64:
                urls.append(await store.save_screenshot(task_id, seq, base64.b64decode(event.screenshot_b64)))
                seq += 1
            terminal = event.event_type in _kit.TERMINAL
            if terminal:
                destroy = asyncio.ensure_future(sandbox.destroy())
                await asyncio.wait({destroy}, timeout=DESTROY_BOUND)
            yield event
            if terminal:
                return

    async def start_one(i):
        batch = current[-1]
        agent = _kit.StepsAgent(None, steps=args.steps, put_times=put_times, start=batch.start, think=batch.think)
        queue = asyncio.Queue(maxsize=100)
        ctx = SimpleNamespace(
            session=SimpleNamespace(task_id=f"t{i}", prompt=f"task {i}"), event_queue=queue, sandbox=_kit.InstantSandbox(),
            cancel_event=asyncio.Event(),
        )
        task = asyncio.get_running_loop().create_task(agent.run(ctx))
        running.add(task)
        task.add_done_callback(running.discard)
        return worked_events(queue, f"t{i}", ctx.sandbox) if args.work else events(queue)

    running: set = set()
    return start_one, store.objects.clear


def child(args) -> None:
    put_times: dict = {}
    current: list[Batch] = []
    start_one, clear = (bare_sessions if args.bare else package_sessions)(args, put_times, current)

    async def main():
        current.append(Batch())
        await run_sessions(start_one, WARM_UP, current[-1], put_times)
        clear()
        put_times.clear()
        baseline_objects = tracked_objects()
        baseline = _kit.rss_bytes()
        current.append(Batch(tuple(args.pace)))
        r = await run_sessions(start_one, args.child, current[-1], put_times)
        return baseline, baseline_objects, r

    # The system's log lines (a few per session at the default level) go nowhere.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        baseline, baseline_objects, r = asyncio.run(main())

    def figures(values):
        ms = [v * 1000 for v in values]
        return {"p50": _kit.percentile(ms, 0.50), "p99": _kit.percentile(ms, 0.99), "max": max(ms)}

    lat = r["latencies"]
    print(
        json.dumps(
            {
                "memory_kb": (r["live_rss"] - baseline) / args.child / 1024,
                "peak_kb": (r["peak_rss"] - baseline) / args.child / 1024,
                "objects": (r["objects"] - baseline_objects) / args.child,
                "collection_ms": r["collection"] * 1000,
                "events_per_s": r["delivered"] / r["seconds"],
                "seconds": r["seconds"],
                "cpu_us": r["cpu"] / args.child * 1e6,
                "wave_seconds": r["wave_seconds"],
                "wave_cpu_us": r["wave_cpu"] / args.child * 1e6,
                "steps": figures(lat["STEP_COMPLETED"]),
                "terminal": figures(lat["TASK_COMPLETED"]),
                "all": figures(lat["STEP_COMPLETED"] + lat["TASK_COMPLETED"]),
                "pauses": r["pauses"],
            }
        )
    )


def measure(n: int, pace: tuple[float, float], steps: int, bare: bool, work: bool = False) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n), "--pace", str(pace[0]), str(pace[1]), "--steps", str(steps)]
    out = subprocess.run(cmd + ["--bare"] * bare + ["--work"] * work, check=True, capture_output=True, text=True, timeout=CHILD_SECONDS).stdout
    return json.loads(out.strip().splitlines()[-1])


def median_run(runs: list[dict]) -> dict | None:
    """The figures of `runs` with each one the median over the runs (the
    latencies, the end wave's CPU); the first run's for the rest."""
    if not runs:
        return None
    out = dict(runs[0])
    for group in ("steps", "terminal", "all"):
        out[group] = {k: _kit.median([r[group][k] for r in runs]) for k in runs[0][group]}
    for key in ("wave_cpu_us", "cpu_us", "events_per_s", "memory_kb"):
        out[key] = _kit.median([r[key] for r in runs])
    return out


def line(name: str, r: dict) -> str:
    s, t = r["steps"], r["terminal"]
    return (
        f"    {name:<11} {r['events_per_s']:7.0f} events/s | step events p50 {s['p50']:7.2f}  p99 {s['p99']:8.2f}  "
        f"max {s['max']:8.2f} ms | task ends p50 {t['p50']:8.2f}  p99 {t['p99']:8.2f}  max {t['max']:8.2f} ms"
    )


def pauses_line(r: dict) -> str:
    parts = [f"{p['count']} {name} (longest {p['longest']:.1f} ms)" for name, p in r["pauses"].items()]
    return "                collector runs during the steps: " + ", ".join(parts)


def wave_line(r: dict) -> str:
    return (
        f"                end wave {r['wave_seconds']:.2f} s, loop CPU {r['wave_cpu_us']:.1f} us per session "
        f"(whole run {r['seconds']:.2f} s, {r['cpu_us']:.1f} us per session)"
    )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--sessions", type=int, nargs="+", default=[1_000, TARGET_SESSIONS], help="session counts")
    parser.add_argument("--think", type=float, default=5000.0, help="mean wait in ms before each step of the paced run (0: no paced run)")
    parser.add_argument(
        "--pace", type=float, nargs=2, default=[500.0, 1500.0], metavar=("MIN", "MAX"),
        help="wait in ms before each step of the bunched run (0 0: no bunched run)",
    )
    parser.add_argument("--repeat", type=int, default=3, help="runs of the bunched package and its two floors, alternating")
    parser.add_argument("--steps", type=int, default=STEPS, help="steps per session")
    parser.add_argument("--bare", action="store_true", help="run the floor: the same agents on bare asyncio queues, without the package")
    parser.add_argument("--work", action="store_true", help="with --bare: the floor does the package's work for each event by hand")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args)
        return 0
    if args.work and not args.bare:
        parser.error("--work goes with --bare (without --bare both floors run beside the package)")
    if any(n < 1 for n in args.sessions) or args.steps < 1 or args.repeat < 1 or args.think < 0 or not 0 <= args.pace[0] <= args.pace[1]:
        parser.error("--sessions, --steps and --repeat must be at least 1, --think not negative, --pace MIN MAX with 0 <= MIN <= MAX")

    print(_kit.machine_line())
    print(f"{args.steps} steps per session; latency from the agent's queue.put to the stream's delivery")
    if args.bare:
        print("bare asyncio queues, without the package (the floor" + (", with the package's work done by hand)" if args.work else ")"))
    pace = tuple(args.pace)
    bunched_name = f"bunched {pace[0] / 1000:g}-{pace[1] / 1000:g}s"
    missed = []
    for n in args.sessions:
        burst = measure(n, (0, 0), args.steps, args.bare, args.work)
        paced = measure(n, (0, 2 * args.think), args.steps, args.bare, args.work) if args.think > 0 else None
        # The bunched run and its floors, in the same invocation and in
        # alternation, so that all see the machine as it is: they are
        # compared.
        bunched_runs, floor_runs, worked_runs = [], [], []
        for _ in range(args.repeat if pace[1] > 0 else 0):
            bunched_runs.append(measure(n, pace, args.steps, args.bare, args.work))
            if not args.bare:
                floor_runs.append(measure(n, pace, args.steps, True))
                worked_runs.append(measure(n, pace, args.steps, True, True))
        bunched = median_run(bunched_runs)
        floor = median_run(floor_runs)
        worked = median_run(worked_runs)
        print(
            f"{n:>6} sessions: {burst['memory_kb']:.1f} KB per live session (peak {burst['peak_kb']:.1f} KB during the steps), "
            f"{burst['objects']:.1f} objects tracked by the collector per live session"
        )
        print(line("all at once", burst))
        if paced is not None:
            print(line(f"paced 0-{2 * args.think / 1000:g}s", paced))
            print(pauses_line(paced))
        for i, run in enumerate(bunched_runs):
            print(line(bunched_name, run))
            print(pauses_line(run))
            print(wave_line(run))
            for name, runs in (("  floor", floor_runs), ("  floor + work", worked_runs)):
                if runs:
                    print(line(name, runs[i]))
                    print(pauses_line(runs[i]))
                    print(wave_line(runs[i]))
        if floor is not None:
            def spread(runs):
                return ", ".join(f"{r['all']['p99']:.2f}" for r in runs)

            print(f"                medians of {len(bunched_runs)}, p99 over all agent events (each run's):")
            print(f"                  the package    {bunched['all']['p99']:8.2f} ms ({spread(bunched_runs)})")
            for name, other, runs in (("floor", floor, floor_runs), ("floor + work", worked, worked_runs)):
                print(
                    f"                  {name:<14} {other['all']['p99']:8.2f} ms ({spread(runs)}); the package's end wave "
                    f"{bunched['wave_cpu_us'] - other['wave_cpu_us']:+.1f} us CPU per session "
                    f"({bunched['wave_cpu_us'] / other['wave_cpu_us']:.2f}x), whole run "
                    f"{bunched['cpu_us'] - other['cpu_us']:+.1f} us ({bunched['cpu_us'] / other['cpu_us']:.2f}x)"
                )
            print(f"                memory per live session: the package {bunched['memory_kb']:.1f} KB, the floor {floor['memory_kb']:.1f} KB")
        if n == TARGET_SESSIONS and not args.bare:
            for name, r in (("paced", paced), ("bunched", bunched)):
                if r is None:
                    continue
                p99 = r["all"]["p99"]
                what = f"median of {len(bunched_runs)} runs" if name == "bunched" else "one run"
                floor_note = f"; the floor's {floor['all']['p99']:.2f} ms" if name == "bunched" and floor is not None else ""
                print(f"    {name} p99 over all agent events {p99:.2f} ms, {what} (target <= {P99_TARGET_MS:g} ms{floor_note})")
                if p99 > P99_TARGET_MS:
                    missed.append(f"{name} p99 latency")
            if burst["memory_kb"] > MEMORY_TARGET_KB:
                missed.append("memory per session")
    print(
        f"targets at {TARGET_SESSIONS:,} sessions: p99 <= {P99_TARGET_MS:g} ms (paced and bunched, collector on), "
        f"<= {MEMORY_TARGET_KB:g} KB per session"
    )
    return _kit.verdict(missed, args.check)


if __name__ == "__main__":
    sys.exit(main())
