"""The checkout's own scripts as the tests run them: against the extension
the test session imports, in a child interpreter."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import mirel_computer_use

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = Path(mirel_computer_use.__file__).parent


def install_hint(extra: str) -> str:
    """The install hint an ImportError for a missing extra ends with: the README's install line for that extra."""
    return f"Install with: pip install --no-build-isolation '.[{extra}]' (in the mirel-computer-use source checkout)"


def child_env(**extra: str) -> dict[str, str]:
    """This environment with the tested build first on the path and no MYPYPATH, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_DIR), os.environ.get("PYTHONPATH")]))
    env.update(extra)
    return env


def script_command(script: str) -> str:
    """How to run scripts/`script` from the checkout against the build under test (for failure messages)."""
    command = f"{sys.executable} scripts/{script}"
    if BUILD_DIR not in {Path(p) for p in sysconfig.get_paths().values()}:
        command = f"PYTHONPATH={BUILD_DIR} {command}"
    return command


def run_script(script: str, *args: str, timeout: float) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(ROOT / "scripts" / script), *args],
        env=child_env(), capture_output=True, text=True, timeout=timeout,
    )  # fmt: skip


def says(*fragments: str) -> None:
    """The README still says each fragment (compared with its line breaks and runs of blanks as single spaces)."""
    prose = " ".join((ROOT / "README.md").read_text().split())
    for fragment in fragments:
        assert " ".join(fragment.split()) in prose, f"README.md no longer says: {fragment!r}"
