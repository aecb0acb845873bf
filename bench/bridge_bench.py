"""Cost of the coroutine bridge compared with plain Python coroutines.

Needs a build with the private test probes (MRCU_TEST_PROBES=ON), e.g. the
one scripts/test installs into .venv:

    .venv/bin/python bench/bridge_bench.py [--check]

Measures, inside one running event loop:
  (a) `await f()` of a trivial C++ coroutine vs a trivial `async def`;
  (b) an `await asyncio.sleep(0)` round trip through the event loop made from
      a C++ coroutine body vs from a Python body.
Each figure is the best of several repeats. Exits 0 unless --check is given
and a target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import sys
import time

TRIVIAL_TARGET = 3.0
SLEEP_TARGET = 1.3


def load_probe():
    try:
        from mirel_computer_use import _bridge_probe
    except ImportError as exc:
        sys.exit(
            f"cannot import mirel_computer_use._bridge_probe ({exc}); "
            "build with the test probes: MRCU_TEST_PROBES=ON pip install ."
        )
    return _bridge_probe


async def py_noop():
    return None


async def py_sleep_loop(n):
    sleep = asyncio.sleep
    for _ in range(n):
        await sleep(0)


async def time_trivial(factory, n):
    t0 = time.perf_counter_ns()
    for _ in range(n):
        await factory()
    return (time.perf_counter_ns() - t0) / n


async def time_sleep_loop(loop_fn, n):
    t0 = time.perf_counter_ns()
    await loop_fn(n)
    return (time.perf_counter_ns() - t0) / n


async def best_of(repeats, cases):
    """Runs each (name, coroutine function, args) case `repeats` times,
    interleaved so that drift in machine load hits every case alike, and
    returns the best per-iteration time of each."""
    best = {name: float("inf") for name, _, _ in cases}
    for _ in range(repeats):
        for name, fn, args in cases:
            best[name] = min(best[name], await fn(*args))
    return best


async def run(args, probe):
    # Warm up both paths (allocators, caches, specialising interpreter).
    await best_of(1, [
        ("cpp", time_trivial, (probe.noop, args.number // 10)),
        ("py", time_trivial, (py_noop, args.number // 10)),
        ("cpp_sleep", time_sleep_loop, (probe.sleep_loop, args.sleeps // 10)),
        ("py_sleep", time_sleep_loop, (py_sleep_loop, args.sleeps // 10)),
    ])
    trivial = await best_of(args.repeat, [
        ("cpp", time_trivial, (probe.noop, args.number)),
        ("py", time_trivial, (py_noop, args.number)),
    ])
    sleep = await best_of(args.repeat, [
        ("cpp", time_sleep_loop, (probe.sleep_loop, args.sleeps)),
        ("py", time_sleep_loop, (py_sleep_loop, args.sleeps)),
    ])
    return trivial, sleep


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--number", type=int, default=200_000, help="awaits per trivial-await repeat")
    parser.add_argument("--sleeps", type=int, default=20_000, help="sleep(0) round trips per repeat")
    parser.add_argument("--repeat", type=int, default=7, help="repeats; the best is reported")
    args = parser.parse_args(argv)
    if args.number < 10 or args.sleeps < 10 or args.repeat < 1:
        parser.error("--number and --sleeps must be at least 10, --repeat at least 1")

    probe = load_probe()
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        trivial, sleep = asyncio.run(run(args, probe))
    finally:
        if gc_was_enabled:
            gc.enable()

    trivial_ratio = trivial["cpp"] / trivial["py"]
    sleep_ratio = sleep["cpp"] / sleep["py"]
    print(f"Python {sys.version.split()[0]}, best of {args.repeat}")
    print(f"trivial await: C++ coroutine {trivial['cpp']:.1f} ns, Python async def {trivial['py']:.1f} ns")
    print(f"trivial await ratio: {trivial_ratio:.2f}x (target <= {TRIVIAL_TARGET:.1f}x)")
    print(f"sleep(0) round trip: C++ body {sleep['cpp']:.1f} ns, Python body {sleep['py']:.1f} ns")
    print(f"sleep(0) round trip ratio: {sleep_ratio:.2f}x (target <= {SLEEP_TARGET:.1f}x)")

    missed = []
    if trivial_ratio > TRIVIAL_TARGET:
        missed.append("trivial await")
    if sleep_ratio > SLEEP_TARGET:
        missed.append("sleep(0) round trip")
    if missed:
        print("missed target: " + ", ".join(missed))
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
