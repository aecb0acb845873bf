"""Time of `import mirel_computer_use` against importing its required dependencies alone.

    .venv/bin/python bench/import_bench.py [--check]

Each figure is the wall time of a fresh interpreter (`python -c CODE`):
  bare          `pass`, the interpreter's own start;
  dependencies  importing the top-level module of every required dependency
                (the `dependencies` of pyproject.toml): pydantic,
                pydantic_settings, dotenv, structlog, tenacity, opentelemetry
                and aiofiles. For opentelemetry-api that is its namespace
                package alone: the package does not load the API's modules
                when it is imported (tracing and metrics load them when
                configured), so the baseline leaves them out as well;
  package       `import mirel_computer_use`.
The three run in turn, many times after a warm-up; each figure is the
median. The ratio that counts is package / dependencies with the bare
start taken off both (the imports alone); the whole-process ratio is shown
next to it. The import loads the whole SDK but no agent framework or vendor
SDK (they load when first used). Exits 0 unless --check is given and the
target is missed.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
import tomllib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

TARGET = 1.2
PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"

# The import name of each required distribution.
IMPORT_NAMES = {
    "pydantic": "pydantic",
    "pydantic-settings": "pydantic_settings",
    "python-dotenv": "dotenv",
    "structlog": "structlog",
    "tenacity": "tenacity",
    "opentelemetry-api": "opentelemetry",
    "aiofiles": "aiofiles",
}


def dependency_modules() -> list[str]:
    with PYPROJECT.open("rb") as f:
        required = tomllib.load(f)["project"]["dependencies"]
    names = [re.split(r"[^A-Za-z0-9_.-]", r, maxsplit=1)[0].lower() for r in required]
    unknown = [n for n in names if n not in IMPORT_NAMES]
    if unknown:
        sys.exit(f"import_bench: no import name known for the dependencies {unknown}; add them to IMPORT_NAMES")
    return [IMPORT_NAMES[n] for n in names]


def timed(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main(argv=None) -> int:
    args = _kit.runs_arguments(__doc__, 40, "processes of each kind", argv)

    deps = dependency_modules()
    codes = {"bare": "pass", "dependencies": "import " + ", ".join(deps), "package": "import mirel_computer_use"}
    times: dict[str, list[float]] = {name: [] for name in codes}
    for name, code in codes.items():  # warm-up: disk cache, .pyc files
        timed(code)
    order = list(codes)
    for i in range(args.runs):
        for name in order if i % 2 else order[::-1]:
            times[name].append(timed(codes[name]))

    med = {name: _kit.median(values) for name, values in times.items()}
    bare = med["bare"]
    import_ratio = (med["package"] - bare) / (med["dependencies"] - bare)
    process_ratio = med["package"] / med["dependencies"]
    print(_kit.machine_line())
    print(f"{args.runs} fresh processes of each, median wall time")
    print(f"bare interpreter      {bare * 1000:7.1f} ms")
    print(f"dependencies alone    {med['dependencies'] * 1000:7.1f} ms   ({', '.join(deps)})")
    print(f"mirel_computer_use    {med['package'] * 1000:7.1f} ms")
    print(f"import ratio          {import_ratio:.2f}x (interpreter start taken off; target <= {TARGET:.1f}x)")
    print(f"whole-process ratio   {process_ratio:.2f}x")
    return _kit.verdict(["import time"] if import_ratio > TARGET else [], args.check)


if __name__ == "__main__":
    sys.exit(main())
