"""Time of `import mirel_computer_use` in a fresh interpreter.

    .venv/bin/python bench/import_bench.py [--check]

Runs the import in new processes and reports the best and the median wall
time, next to a bare interpreter start for reference. The import loads the
whole SDK but no agent framework or vendor SDK (they load when first used),
so it stays well under the target. Exits 0 unless --check is given and the
target is missed.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

TARGET_SECONDS = 1.0  # the import itself, bare interpreter start subtracted
RUNS = 7


def timed(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the target is missed")
    args = parser.parse_args()

    bare = [timed("pass") for _ in range(RUNS)]
    full = [timed("import mirel_computer_use") for _ in range(RUNS)]
    cost = min(full) - min(bare)
    print(f"interpreter start   best {min(bare) * 1000:7.1f} ms   median {statistics.median(bare) * 1000:7.1f} ms")
    print(f"import package      best {min(full) * 1000:7.1f} ms   median {statistics.median(full) * 1000:7.1f} ms")
    print(f"import cost         {cost * 1000:7.1f} ms (target {TARGET_SECONDS * 1000:.0f} ms)")
    return 1 if args.check and cost > TARGET_SECONDS else 0


if __name__ == "__main__":
    sys.exit(main())
