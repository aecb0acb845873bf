"""Many live one-call runs on a busy machine: the collector's share of the tail.

    .venv/bin/python bench/loaded_bench.py [--check] [--sessions 10000] [--runs 5] [--load 4] [--pace MIN MAX]

The bunched run of concurrency_bench.py (N concurrent `client.run(prompt)`
calls through the public client on an instant desktop, a scripted agent of
10 steps at a model's pace, MIN..MAX ms before each step, every stream read
to its end), with the machine kept busy by LOAD CPU-bound processes that
the bench starts first and stops at the end (a steady background load, as
other work on a shared machine gives). Each run is a fresh process, and
each is followed by the floor in a fresh process of its own: the same
agents and readers on bare asyncio queues and tasks, so both see the
machine as it is at that moment. Per run, for the package and its floor:

  objects   tracked by the cycle collector per live session, when all N
            are running (after a full collection, over a warm-up baseline);
  full      the pause of one full collection then (the shortest of three);
  p99       of the delivery latency over all the agent's events (from the
            agent's `queue.put` to the stream's delivery), collector on.

Targets at 10,000 sessions: in every run, p99 <= 5 ms or <= 2x the floor's
p99 of the same run, whichever is larger; the median full collection <=
1.5x the floor's. Exits 0 unless --check is given and a target is missed.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402
import concurrency_bench  # noqa: E402

P99_TARGET_MS = 5.0
P99_FLOOR_RATIO = 2.0
COLLECTION_FLOOR_RATIO = 1.5

# One CPU-bound process of the background load: it spins until it is stopped.
SPIN = "while True: pass"


def start_load(count: int) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]


def stop_load(processes: list[subprocess.Popen]) -> None:
    for p in processes:
        p.kill()
    for p in processes:
        p.wait()


def run_arguments(parser, sessions: int, load: int, steps: int) -> None:
    """The arguments of a bench that runs N sessions, each run beside the
    floor, with a background load: --check, --sessions, --runs, --load,
    --pace and --steps (their defaults given)."""
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--sessions", type=int, default=sessions, help="live sessions per run")
    parser.add_argument("--runs", type=int, default=5, help="runs of the package, each followed by one of the floor")
    parser.add_argument("--load", type=int, default=load, help="CPU-bound background processes (0: a quiet machine)")
    parser.add_argument(
        "--pace", type=float, nargs=2, default=[500.0, 1500.0], metavar=("MIN", "MAX"), help="wait in ms before each step"
    )
    parser.add_argument("--steps", type=int, default=steps, help="steps per session")


def check_run_arguments(parser, args) -> None:
    """Refuses what run_arguments() gave that no run can take, and prints
    the machine and the run's setting."""
    if args.sessions < 1 or args.runs < 1 or args.load < 0 or args.steps < 1 or not 0 <= args.pace[0] <= args.pace[1]:
        parser.error("--sessions, --runs and --steps must be at least 1, --load not negative, --pace MIN MAX with 0 <= MIN <= MAX")
    print(_kit.machine_line())
    print(
        f"{args.sessions:,} sessions, {args.steps} steps each, {args.pace[0] / 1000:g}-{args.pace[1] / 1000:g}s before each step; "
        f"background load: {args.load} CPU-bound processes; each run beside the floor (bare asyncio queues and tasks)"
    )


def runs_beside_floor(args, measure, line) -> tuple[list[dict], list[dict]]:
    """args.runs runs of the package (`measure(bare=False)`), each followed by
    one of the floor (`measure(bare=True)`), beside args.load CPU-bound
    processes; each pair printed: `line(package, floor)`, then the
    collector's runs during their steps."""
    package, floor = [], []
    load = start_load(args.load)
    try:
        for i in range(args.runs):
            package.append(measure(bare=False))
            floor.append(measure(bare=True))
            p, f = package[-1], floor[-1]
            print(f"  run {i + 1}: {line(p, f)}")
            print("    " + concurrency_bench.pauses_line(p).strip() + "; the floor's: " + concurrency_bench.pauses_line(f).split(": ", 1)[1])
    finally:
        stop_load(load)
    return package, floor


def p99s(runs: list[dict]) -> str:
    return ", ".join(f"{r['all']['p99']:.2f}" for r in runs)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    run_arguments(parser, sessions=concurrency_bench.TARGET_SESSIONS, load=4, steps=concurrency_bench.STEPS)
    args = parser.parse_args(argv)
    check_run_arguments(parser, args)
    pace = tuple(args.pace)
    package, floor = runs_beside_floor(
        args,
        lambda bare: concurrency_bench.measure(args.sessions, pace, args.steps, bare=bare),
        lambda p, f: (
            f"p99 {p['all']['p99']:8.2f} ms (floor {f['all']['p99']:8.2f}) | full collection "
            f"{p['collection_ms']:6.1f} ms (floor {f['collection_ms']:6.1f}) | objects per session "
            f"{p['objects']:5.1f} (floor {f['objects']:5.1f})"
        ),
    )

    missed = []
    limits = [max(P99_TARGET_MS, P99_FLOOR_RATIO * f["all"]["p99"]) for f in floor]
    within = sum(p["all"]["p99"] <= limit for p, limit in zip(package, limits))
    collection = _kit.median([p["collection_ms"] for p in package])
    floor_collection = _kit.median([f["collection_ms"] for f in floor])
    objects = _kit.median([p["objects"] for p in package])
    floor_objects = _kit.median([f["objects"] for f in floor])
    print(f"objects tracked per live session: the package {objects:.1f}, the floor {floor_objects:.1f} (medians)")
    print(
        f"full collection with {args.sessions:,} alive: the package {collection:.1f} ms, the floor {floor_collection:.1f} ms "
        f"({collection / floor_collection:.2f}x; target <= {COLLECTION_FLOOR_RATIO:g}x)"
    )
    print(
        f"p99 within max({P99_TARGET_MS:g} ms, {P99_FLOOR_RATIO:g}x the floor's of the same run) in {within} of {args.runs} runs "
        f"(package: {p99s(package)} ms; floor: {p99s(floor)} ms)"
    )
    if args.sessions == concurrency_bench.TARGET_SESSIONS:
        if within < args.runs:
            missed.append("p99 under load")
        if collection > COLLECTION_FLOOR_RATIO * floor_collection:
            missed.append("full collection")
    return _kit.verdict(missed, args.check)


if __name__ == "__main__":
    sys.exit(main())
