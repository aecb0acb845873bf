import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import mirel_computer_use
import mirel_computer_use._urls as _urls

TESTS_DIR = Path(__file__).parent
FAKES_DIR = TESTS_DIR / "fakes"
BUILD_DIR = Path(mirel_computer_use.__file__).parent


if not hasattr(_urls, "split_scheme"):
    import re

    _SCHEME = re.compile(r"^(https?)://", re.IGNORECASE)

    def split_scheme(value, default_scheme="http"):
        raw = value.strip()
        match = _SCHEME.match(raw)
        if not match:
            return default_scheme, raw.strip("/")
        return match.group(1).lower(), raw[match.end():].strip("/")

    _urls.split_scheme = split_scheme


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter with the built package importable.

    `setup` is script text run first; `block` names packages made
    unimportable before anything else runs;
    `fakes` puts the test stand-ins (mirel_observability) on the path. The
    environment is the test's own without MRCU_ variables, plus `env`.
    """

    def run(code, *, setup="", block=(), fakes=False, env=None, cwd=None, check=True):
        prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in block)
        paths = [str(BUILD_DIR)] + ([str(FAKES_DIR)] if fakes else [])
        child_env = {k: v for k, v in os.environ.items() if not k.upper().startswith("MRCU_")}
        child_env["PYTHONPATH"] = os.pathsep.join(paths)
        child_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(setup) + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=child_env,
            cwd=cwd or tmp_path,
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def probe():
    """The private C++ test probe compiled into test builds."""
    return pytest.importorskip("mirel_computer_use._bridge_probe", reason="built without MRCU_TEST_PROBES")


@pytest.fixture
def no_frame_leak(probe):
    """Fails the test when C++ coroutine frames outlive it."""
    gc.collect()
    before = probe.live_frames()
    yield
    gc.collect()
    assert probe.live_frames() == before, "C++ coroutine frames leaked"
