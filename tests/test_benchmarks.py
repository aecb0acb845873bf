"""The benchmark commands of bench/ still run against the package: each one,
cut down to a few steps, exits 0 and prints its figures. No figure is
judged here; the targets belong to the benchmarks themselves (--check)."""

import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.once  # a sanitized build's figures mean nothing: the release pass runs them

BENCH = Path(__file__).resolve().parent.parent / "bench"

RUNS = {
    "step overhead": (["step_bench.py", "--steps", "3", "--repeat", "1"], "per-step ratio"),
    "import": (["import_bench.py", "--runs", "1"], "import ratio"),
    "concurrency": (["concurrency_bench.py", "--sessions", "30", "--steps", "2", "--think", "2", "--pace", "1", "3"], "floor + work"),
    "sessions": (["session_bench.py", "--live", "0", "20", "--samples", "5", "--reads", "200", "--rounds", "1"], "waiting read"),
    "loaded": (["loaded_bench.py", "--sessions", "30", "--steps", "2", "--runs", "1", "--load", "1", "--pace", "1", "3"], "full collection"),
    "collector": (["collector_bench.py", "--sessions", "30", "--steps", "2", "--runs", "1", "--pace", "1", "3"], "made amid throwaways"),
    "action code": (["action_code_bench.py", "--runs", "1"], "slowest read at the cap"),
    "stitching": (["stitch_bench.py", "--frames", "3", "--distinct", "2", "--sessions", "2", "--repeat", "1", "--quiet", "0.2"], "largest stall"),
}


@pytest.mark.parametrize("argv, figure", RUNS.values(), ids=RUNS.keys())
def test_benchmark_runs_and_prints_its_figures(argv, figure):
    proc = subprocess.run([sys.executable, str(BENCH / argv[0]), *argv[1:]], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert figure in proc.stdout
    assert "Python 3." in proc.stdout.splitlines()[0]  # the machine line
