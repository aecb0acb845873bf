import gc
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

from model_server import OFFLINE_ENV

# litellm reads its offline switches when it is first imported, whichever test
# does that: they hold for the whole run, so no test reaches the network.
for _name, _value in OFFLINE_ENV.items():
    os.environ[_name] = _value

import mirel_computer_use  # noqa: E402

TESTS_DIR = Path(__file__).parent
FAKES_DIR = TESTS_DIR / "fakes"
BUILD_DIR = Path(mirel_computer_use.__file__).parent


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


# --- S3-compatible object store ----------------------------------------------


@pytest.fixture(scope="session")
def s3_server():
    """A real S3-compatible server (moto) on 127.0.0.1, shared by the session's tests."""
    from s3server import S3Server

    with S3Server() as server:
        yield server


@pytest.fixture
def s3_settings(s3_server):
    """Configuration fields for the "minio" store on the shared server, with a bucket name of the test's own."""
    return {
        "artifact": "minio",
        "object_store_endpoint": s3_server.endpoint,
        "object_store_access_key": "testing",
        "object_store_secret_key": "testing",
        "object_store_bucket": f"mrcu-test-{uuid.uuid4().hex[:16]}",
    }


@pytest.fixture
def make_minio(s3_settings):
    """Builds a MinIOArtifact from the test's settings plus overrides, as the registry would."""
    from mirel_computer_use.artifact.minio import MinIOArtifact
    from mirel_computer_use.config import MirelComputerUseConfig

    def make(**overrides):
        return MinIOArtifact(MirelComputerUseConfig(**{**s3_settings, **overrides}))

    return make


@pytest.fixture
async def s3_client(s3_server):
    """A plain aiobotocore client on the shared server, for looking at what a store wrote."""
    from aiobotocore.session import get_session

    async with get_session().create_client(
        "s3",
        endpoint_url=s3_server.endpoint,
        region_name="us-east-1",
        aws_access_key_id="testing",
        aws_secret_access_key="testing",
    ) as client:
        yield client


# -- remote desktop stand-ins -----------------------------------------------
# `desktop`: a real X desktop on this machine (tests/desktop.py), one per test
# session; `probe_window`: its probe window, emptied and focused for the test.
# `e2b_script`: patches `e2b_desktop.Sandbox` with the recording fake and
# returns its Script; `e2b_live`: patches it with the fake backed by
# `desktop` and returns that class (tests/e2b_fakes.py).


@pytest.fixture(scope="session")
def desktop():
    from desktop import Desktop, missing_requirements

    missing = missing_requirements()
    if missing:
        message = "real desktop needs: " + ", ".join(missing)
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    d = Desktop().start()
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def probe_window(desktop):
    # The pointer starts each test parked at desktop.PARK, away from the
    # spots tests use: `xdotool mousemove --sync` to where the pointer already
    # is waits 15 s for a move that never comes.
    from desktop import PARK

    desktop.shell(f"xdotool mousemove {PARK[0]} {PARK[1]}")
    desktop.probe.reset()
    return desktop.probe


@pytest.fixture
def e2b_script(monkeypatch):
    e2b_desktop = pytest.importorskip("e2b_desktop")
    from e2b_fakes import Script, recording_sdk

    script = Script()
    monkeypatch.setattr(e2b_desktop, "Sandbox", recording_sdk(script))
    yield script
    for gate in script.gates.values():  # never leave a worker blocked
        gate.open()


@pytest.fixture
def e2b_live(desktop, tmp_path, monkeypatch):
    e2b_desktop = pytest.importorskip("e2b_desktop")
    from e2b_fakes import live_sdk

    cls = live_sdk(desktop, tmp_path / "sandbox-files")
    monkeypatch.setattr(e2b_desktop, "Sandbox", cls)
    try:
        yield cls
    finally:
        for handle in cls.created:
            handle.stream.close()


# -- scripted model API ----------------------------------------------------------
# `model_server`: tests/model_server.py on 127.0.0.1, one per test, with
# ANTHROPIC_BASE_URL (bare origin) and a dummy ANTHROPIC_API_KEY pointing the
# frameworks at it.


@pytest.fixture
def model_server(monkeypatch):
    from model_server import DUMMY_KEY, ModelServer

    with ModelServer() as server:
        monkeypatch.delenv("ANTHROPIC_API_BASE", raising=False)  # litellm prefers it over ANTHROPIC_BASE_URL
        monkeypatch.setenv("ANTHROPIC_BASE_URL", server.base_url)
        monkeypatch.setenv("ANTHROPIC_API_KEY", DUMMY_KEY)
        yield server


# -- tracing -------------------------------------------------------------------------


@pytest.fixture
def exporter(monkeypatch):
    """Tracing switched on with a real SDK tracer that keeps its spans in memory."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from mirel_computer_use.observability import tracing

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()
