import contextlib
import faulthandler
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


# --- time limit ---------------------------------------------------------------
# pytest-timeout (configured in pyproject.toml) ends a test that runs past its
# limit with a SIGALRM handler: the test fails with the stacks of all threads,
# and the run goes on. A main thread stuck in C code (holding the GIL, or in a
# wait that no signal interrupts) never runs that handler, so faulthandler's
# watchdog, which needs no GIL, stands behind it: BACKSTOP_S later it writes
# the stacks of all threads to the run's standard error and ends the process
# (under pytest-xdist that worker, reported as crashed in that test, and
# replaced).

BACKSTOP_S = 60
_real_stderr = pytest.StashKey[int]()


def pytest_configure(config):
    # Capturing is suspended here: fd 2 is still the run's standard error.
    config.stash[_real_stderr] = os.dup(2)


def pytest_unconfigure(config):
    fd = config.stash.get(_real_stderr, None)
    if fd is not None:
        os.close(fd)


def pytest_collection_modifyitems(config, items):
    # A browser's waits are Chromium's time, and the recorder's own parsing
    # has tests without one: the sanitizer pass leaves these out (see the
    # `once` marker in pyproject.toml).
    for item in items:
        if "browsers" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.once)


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    faulthandler.dump_traceback_later(settings.timeout + BACKSTOP_S, exit=True, file=item.config.stash[_real_stderr])
    # None: pytest-timeout sets its own timer as well.


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()


def _python_child(code, *, setup="", block=(), fakes=False, env=None):
    """The command line and environment of a script run by a fresh interpreter
    with the built package importable (see run_python)."""
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in block)
    paths = [str(BUILD_DIR)] + ([str(FAKES_DIR)] if fakes else [])
    child_env = {k: v for k, v in os.environ.items() if not k.upper().startswith("MRCU_")}
    child_env["PYTHONPATH"] = os.pathsep.join(paths)
    child_env.update(env or {})
    return [sys.executable, "-c", prelude + textwrap.dedent(setup) + textwrap.dedent(code)], child_env


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter with the built package importable.

    `setup` is script text run first; `block` names packages made
    unimportable before anything else runs;
    `fakes` puts the test stand-ins (mirel_observability) on the path. The
    environment is the test's own without MRCU_ variables, plus `env`.
    """

    def run(code, *, setup="", block=(), fakes=False, env=None, cwd=None, check=True):
        argv, child_env = _python_child(code, setup=setup, block=block, fakes=fakes, env=env)
        proc = subprocess.run(
            argv,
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


# The system calls in which a thread waits for its descriptors (poll, select,
# epoll_wait, epoll_pwait, epoll_pwait2): where an event loop sits between its
# turns. x86-64 and arm64 numbers.
_DESCRIPTOR_WAITS = {"x86_64": {7, 23, 232, 270, 271, 281, 441}, "aarch64": {22, 72, 73, 441}}


def wait_until_waiting(proc, timeout=60):
    """Returns once the main thread of `proc` (a running child) sits in a wait
    on its descriptors, as an event loop does between its turns. A signal sent
    then lands between two turns of the loop, as a Ctrl-C typed at a waiting
    program does, rather than inside whatever Python code the loop happened to
    run on a busy machine (a coroutine made but not yet awaited, a library's
    half-done bookkeeping). `timeout` only guards against a child that never
    waits."""
    import platform
    import time

    waits = _DESCRIPTOR_WAITS.get(platform.machine())
    if waits is None:
        return
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"the child ended ({proc.returncode}) before it waited")
        try:
            call = open(f"/proc/{proc.pid}/syscall").read().split()
        except OSError:
            return  # no such file here: nothing better to wait on
        # Twice in a row, so that a wait the loop leaves at once is not taken
        # for the quiet one.
        seen = seen + 1 if call and call[0].isdigit() and int(call[0]) in waits else 0
        if seen == 2:
            return
        time.sleep(0.01)
    raise AssertionError(f"the child never waited on its descriptors within {timeout} s")


@pytest.fixture
def start_python(tmp_path):
    """Starts a script as run_python does, without waiting for it: a
    subprocess.Popen with text pipes for its standard input, output and
    error, for a test that talks to the script or signals it while it runs.
    Whatever is still running when the test ends is killed."""
    started = []

    def start(code, *, setup="", env=None):
        argv, child_env = _python_child(code, setup=setup, env=env)
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env,
            cwd=tmp_path,
        )
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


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
def silent_store():
    """A loopback server that accepts connections and never answers
    (s3server.SilentServer), as an endpoint for the "minio" store."""
    from s3server import SilentServer

    with SilentServer() as server:
        yield server


@pytest.fixture
def refusing_proxy(s3_server):
    """A loopback proxy in front of the shared S3 server that passes requests
    on until told to refuse some (s3server.RefusingProxy)."""
    from s3server import RefusingProxy

    with RefusingProxy(s3_server.endpoint) as proxy:
        yield proxy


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
# `large_desktop` / `large_probe_window`: the same at 1280x960.
# `e2b_script`: patches `e2b_desktop.Sandbox` with the recording fake and
# returns its Script; `e2b_live` (`e2b_live_large`): patches it with the fake
# backed by `desktop` (`large_desktop`) and returns that class
# (tests/e2b_fakes.py).


def _real_desktop(**size):
    from desktop import Desktop, missing_requirements

    missing = missing_requirements()
    if missing:
        message = "real desktop needs: " + ", ".join(missing)
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    d = Desktop(**size).start()
    try:
        yield d
    finally:
        d.close()


@pytest.fixture(scope="session")
def desktop():
    yield from _real_desktop()


@pytest.fixture(scope="session")
def large_desktop():
    """A second real desktop of 1280x960, larger than the 1024x768 screen the
    model frameworks show their models."""
    yield from _real_desktop(width=1280, height=960)


def _ready_probe(desktop):
    # The pointer starts each test parked at desktop.PARK, away from the
    # spots tests use: `xdotool mousemove --sync` to where the pointer already
    # is waits 15 s for a move that never comes.
    from desktop import PARK

    desktop.shell(f"xdotool mousemove {PARK[0]} {PARK[1]}")
    desktop.probe.reset()
    return desktop.probe


@pytest.fixture
def probe_window(desktop):
    return _ready_probe(desktop)


@pytest.fixture
def large_probe_window(large_desktop):
    return _ready_probe(large_desktop)


@pytest.fixture
def e2b_script(monkeypatch):
    e2b_desktop = pytest.importorskip("e2b_desktop")
    from e2b_fakes import Script, recording_sdk

    script = Script()
    monkeypatch.setattr(e2b_desktop, "Sandbox", recording_sdk(script))
    with no_command_outside_channel():
        yield script
        for gate in script.gates.values():  # never leave a worker blocked
            gate.open()


@contextlib.contextmanager
def no_command_outside_channel():
    """Fails the test when a command reached an E2B fake's runner outside the
    provider's bounded channel (tests/e2b_fakes.py), even where the provider
    recovered from the refusal."""
    from e2b_fakes import OUTSIDE_CHANNEL

    OUTSIDE_CHANNEL.clear()
    yield
    assert OUTSIDE_CHANNEL == [], "commands reached the SDK's runner outside the bounded channel"


def _live_e2b(desktop, files_root, monkeypatch):
    e2b_desktop = pytest.importorskip("e2b_desktop")
    from e2b_fakes import live_sdk

    cls = live_sdk(desktop, files_root)
    monkeypatch.setattr(e2b_desktop, "Sandbox", cls)
    try:
        with no_command_outside_channel():
            yield cls
    finally:
        for handle in cls.created:
            handle.stream.close()


@pytest.fixture
def e2b_live(desktop, tmp_path, monkeypatch):
    yield from _live_e2b(desktop, tmp_path / "sandbox-files", monkeypatch)


@pytest.fixture
def e2b_live_large(large_desktop, tmp_path, monkeypatch):
    """`e2b_live` on `large_desktop`."""
    yield from _live_e2b(large_desktop, tmp_path / "sandbox-files", monkeypatch)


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


# -- session recording ---------------------------------------------------------


@pytest.fixture(scope="session")
def browsers(tmp_path_factory):
    """A Playwright browsers path wired to Debian's Chromium and ffmpeg
    (scripts/wire-playwright-browsers), set as PLAYWRIGHT_BROWSERS_PATH.

    The one place the tests get a browser from: the path is below pytest's
    base temporary directory (below the build tree under scripts/test), never
    Playwright's default in the user's home. Without Chromium the tests that
    need it skip, or fail under CI."""
    import shlex
    import shutil
    import tempfile

    from live_desktop import need

    path = tmp_path_factory.mktemp("ms-playwright")
    run = subprocess.run(
        [str(TESTS_DIR.parent / "scripts" / "wire-playwright-browsers"), str(path)],
        env={**os.environ, "PYTHON": sys.executable},
        capture_output=True,
        text=True,
    )
    need(run.returncode == 0, f"cannot wire Debian's Chromium for Playwright: {run.stderr.strip()}")
    if os.environ.get("LD_PRELOAD"):
        # The sanitizer run preloads the ASan runtime into the interpreter
        # and every child; Chromium's own allocator hangs under it, so the
        # browser and ffmpeg start without it.
        for link in [p for p in path.rglob("*") if p.is_symlink()]:
            target = os.readlink(link)
            link.unlink()
            link.write_text(f'#!/bin/sh\nunset LD_PRELOAD\nexec {shlex.quote(target)} "$@"\n')
            link.chmod(0o755)
    # Playwright's driver and the browser keep profile and artifact
    # directories under TMPDIR and do not always remove them: a directory of
    # the session's own in the run's temporary directory (short: the
    # browser's socket paths must fit), removed at the end.
    scratch = tempfile.mkdtemp(prefix="mrcu-browser-")
    try:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("PLAYWRIGHT_BROWSERS_PATH", str(path))
            mp.setenv("TMPDIR", scratch)
            yield path
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def tmp_root(tmp_path, monkeypatch):
    """The temporary location (tempfile's) for the test, inside its tmp_path:
    the recorder creates its video directory there."""
    import tempfile

    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


# -- agent runtime stand-ins (tests/runtime_kit.py) ----------------------------
# `scripted_sandbox`: registers sandbox "scripted" (ScriptedSandbox objects
# sharing one SandboxScript, returned); `scripted_agent`: registers agent
# "scripted" (ScriptedAgent objects sharing one AgentScript, returned);
# `fake_recorder`: recording.PlaywrightRecorder replaced by FakeRecorder
# (its RecorderScript returned). Registrations are process-wide: each test
# registers the name again with its own script.


@pytest.fixture
def scripted_sandbox():
    from runtime_kit import SandboxScript, ScriptedSandbox

    from mirel_computer_use.registry import register_sandbox

    script = SandboxScript()
    register_sandbox("scripted", lambda config: ScriptedSandbox(config, script))
    yield script
    for hold in script.holds.values():
        hold.release()


@pytest.fixture
def scripted_agent():
    from runtime_kit import AgentScript, ScriptedAgent

    from mirel_computer_use.registry import register_agent

    script = AgentScript()
    register_agent("scripted", lambda config: ScriptedAgent(config, script))
    yield script
    script.hold.release()


@pytest.fixture
def fake_recorder(monkeypatch):
    import mirel_computer_use.recording as recording
    from runtime_kit import FakeRecorder, RecorderScript

    script = RecorderScript()
    monkeypatch.setattr(recording, "PlaywrightRecorder", type("FakeRecorder", (FakeRecorder,), {"script": script}))
    monkeypatch.setattr(recording, "is_playwright_available", lambda: True)
    return script


@pytest.fixture
def make_runner(scripted_sandbox, scripted_agent, fake_recorder):
    """make(store, session_id=SESSION_ID, **settings): an AgentRunner on the
    scripted sandbox and agent (and the fake recorder), with `store` as the
    session's artifact store and the settings as configuration fields."""
    from runtime_kit import SESSION_ID

    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.config import MirelComputerUseConfig

    def make(store, session_id=SESSION_ID, **settings):
        config = MirelComputerUseConfig(**{"sandbox": "scripted", "agent": "scripted", **settings})
        return AgentRunner(config, store, session_id)

    return make


# -- observability ---------------------------------------------------------------


class MetricLog:
    """A meter whose instruments log every recording: `calls` holds
    (metric name, value, attributes) in call order."""

    class _Instrument:
        def __init__(self, log, name):
            self._log, self._name = log, name

        def record(self, value, attributes=None):
            self._log.calls.append((self._name, value, dict(attributes or {})))

        add = record

    def __init__(self):
        self.calls = []

    def create_histogram(self, name, *args, **kwargs):
        return self._Instrument(self, name)

    create_counter = create_up_down_counter = create_histogram

    def values(self, name, **attributes):
        """The values recorded for `name` with at least these attributes."""
        return [v for n, v, a in self.calls if n == name and attributes.items() <= a.items()]

    def running_totals(self, name):
        """The running sum of a counter after each recording."""
        out, total = [], 0
        for value in self.values(name):
            total += value
            out.append(total)
        return out


@pytest.fixture
def metric_log(monkeypatch):
    """Metrics switched on with a MetricLog as the meter; instruments are
    None again after the test."""
    from types import SimpleNamespace

    import opentelemetry.metrics as otel_metrics

    from mirel_computer_use.observability import metrics

    log = MetricLog()
    for name, value in list(vars(metrics).items()):
        if name.startswith("_") and not name.startswith("__") and value is None:
            monkeypatch.setattr(metrics, name, None)
    monkeypatch.setattr(otel_metrics, "get_meter", lambda *args, **kwargs: log)
    metrics.init_metrics(SimpleNamespace(otel_enabled=True, otel_service_name="mrcu-tests"))
    return log


@pytest.fixture
def trace_spans(monkeypatch):
    """Tracing switched on with a real SDK tracer keeping finished spans in
    memory; returns the exporter."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from mirel_computer_use.observability import tracing

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()


@pytest.fixture
def captured_logs():
    """Every structured log line written during the test, as event dicts
    carrying the bound context variables (structlog's capture_logs)."""
    import structlog
    from structlog.testing import capture_logs

    # Every level is let through for the test (an earlier set-up may filter).
    old = structlog.get_config()
    structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(0))
    try:
        with capture_logs(processors=[structlog.contextvars.merge_contextvars]) as lines:
            yield lines
    finally:
        structlog.configure(**old)


# -- OpenSandbox ----------------------------------------------------------------
# `opensandbox_server`: the stand-in server of tests/opensandbox_server.py, one
# per test session; `opensandbox_config(**overrides)`: a configuration for the
# "opensandbox" provider pointed at it; `opensandbox_proxy`: a proxy in
# front of it that cuts or holds the answers of chosen requests.


@pytest.fixture(scope="session")
def opensandbox_server():
    pytest.importorskip("opensandbox")
    from opensandbox_server import OpenSandboxServer, missing_requirements

    missing = missing_requirements()
    if missing:
        message = "stand-in OpenSandbox server needs: " + ", ".join(missing)
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    with OpenSandboxServer() as server:
        yield server


@pytest.fixture
def opensandbox_config(opensandbox_server):
    from mirel_computer_use.config import MirelComputerUseConfig

    opensandbox_server.clear_faults()

    def make(**overrides):
        settings = {
            "sandbox": "opensandbox",
            "opensandbox_url": opensandbox_server.url,
            "opensandbox_api_key": opensandbox_server.api_key,
        }
        return MirelComputerUseConfig(**{**settings, **overrides})

    yield make
    opensandbox_server.clear_faults()


@pytest.fixture
def opensandbox_proxy(opensandbox_server):
    """A FaultProxy (tests/opensandbox_server.py) in front of the stand-in:
    point `opensandbox_url` at its `url` to lose the answers it is told of."""
    from opensandbox_server import FaultProxy

    with FaultProxy(opensandbox_server.port) as proxy:
        yield proxy


# -- a desktop of either provider, as a run meets it --------------------------------
# `desk`: the E2B desk (the desktop-backed SDK fake) or the OpenSandbox desk
# (the stand-in server), tests/e2e_kit.py, with the browser recording off;
# its stand-in serves at most SERVE_CAP bytes of a download, and
# `served(path)` gives the bytes it served of that path (None: no download).

# Far beyond what a bounded read takes and what the kernel buffers of a
# dropped download, far below what would hurt.
SERVE_CAP = 48 * 1024 * 1024


@pytest.fixture(params=["e2b", "opensandbox"])
def desk(request, monkeypatch):
    import mirel_computer_use.recording as recording
    from e2e_kit import E2BDesk, OpenSandboxDesk

    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    if request.param == "e2b":
        sdk = request.getfixturevalue("e2b_live")
        sdk.max_served = SERVE_CAP
        made = E2BDesk(sdk, None)
        made.served = lambda path: sdk.served.get(path)
    else:
        server = request.getfixturevalue("opensandbox_server")
        server.clear_faults()
        server.max_download_bytes = SERVE_CAP
        made = OpenSandboxDesk(server)
        made.served = lambda path: server.downloaded.get(path) if path in server.ops("download") else None
    yield made
    made.close()
    if request.param == "opensandbox":
        server.clear_faults()


# -- sessions (tests/session_kit.py) ------------------------------------------
# `memory_stores`: registers artifact store "memory", a new
# runtime_kit.MemoryStore for every resolution, all of a test's stores over
# one set of objects (as stores over one bucket); the list of stores made is
# returned. `register_test_agent(agent)`: registers that very agent object
# under the agent name "events" and returns the name.


@pytest.fixture
def memory_stores():
    from runtime_kit import MemoryStore

    from mirel_computer_use.registry import register_artifact

    made = []
    objects = {}
    owners = {}

    def make(config):
        store = MemoryStore(config)
        store.objects = objects
        store.owners = owners
        made.append(store)
        return store

    register_artifact("memory", make)
    return made


@pytest.fixture
def register_test_agent():
    from mirel_computer_use.registry import register_agent

    def register(agent, name="events"):
        register_agent(name, lambda config: agent)
        return name

    return register
