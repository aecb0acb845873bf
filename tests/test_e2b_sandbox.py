"""The E2B provider against the recording SDK fake (tests/e2b_fakes.py)."""

import asyncio
import base64
import re
import shlex
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

pytest.importorskip("e2b_desktop")

from e2b import CommandExitException, CommandResult, NotFoundException, TimeoutException
from e2b_fakes import TINY_PNG
from screen_kit import HOSTILE_SCREENS, png

import mirel_computer_use.sandbox.e2b as e2b_module
from mirel_computer_use.errors import DesktopError, ResumeError, SandboxError, SandboxProvisionError, SnapshotError
from mirel_computer_use.sandbox.e2b import E2BSandbox
from mirel_computer_use.types import ResumeToken

API_KEY = "e2b_secret_test_key"
MAIN = threading.current_thread().name


def make_config(**overrides):
    values = {"e2b_api_key": API_KEY, "sandbox_timeout": 600, "sandbox_image": None}
    values.update(overrides)
    return SimpleNamespace(**values)


@pytest.fixture
async def sandbox(e2b_script):
    s = E2BSandbox(make_config())
    yield s
    await s.destroy()


@pytest.fixture
async def live(sandbox, e2b_script):
    """A provisioned provider whose screen (1024x768) is measured; those
    calls are forgotten."""
    await sandbox.provision()
    await sandbox.get_dimensions()
    e2b_script.calls.clear()
    return sandbox


class LogRecorder:
    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda event, **fields: self.records.append((level, event, fields))


@pytest.fixture
def logs(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(e2b_module, "logger", recorder)
    return recorder


@pytest.fixture
def trace(monkeypatch, capsys):
    """Turns the debug trace on; returns a function giving the lines so far."""
    monkeypatch.setattr(e2b_module, "_DEBUG", True)
    capsys.readouterr()
    return lambda: capsys.readouterr().err.splitlines()


@pytest.fixture
def sleeps(monkeypatch):
    """Makes asyncio.sleep instant (retry back-off, waits) and records it."""
    recorded = []
    real_sleep = asyncio.sleep

    async def instant(delay, result=None):
        recorded.append(delay)
        await real_sleep(0)
        return result

    monkeypatch.setattr(asyncio, "sleep", instant)
    return recorded


def shapes(script, *, with_threads=False):
    """(name, args, kwargs) of each recorded call, in order."""
    return [(c.name, c.args, c.kwargs) + ((c.thread,) if with_threads else ()) for c in script.calls]


# -- construction -------------------------------------------------------------


@pytest.mark.parametrize(
    ("timeout", "image", "expected_timeout", "expected_template"),
    [
        (600, None, 600, "desktop"),
        (3600, "", 3600, "desktop"),
        (3601, "my-template", 3600, "my-template"),
        (86400, "desktop-xl", 3600, "desktop-xl"),
    ],
)
def test_construction_reads_three_settings(e2b_script, timeout, image, expected_timeout, expected_template):
    s = E2BSandbox(make_config(sandbox_timeout=timeout, sandbox_image=image))
    try:
        assert (s._api_key, s._timeout, s._template, s._sandbox) == (API_KEY, expected_timeout, expected_template, None)
        assert s._executor._max_workers == 2
        assert e2b_script.calls == []
    finally:
        s._executor.shutdown(wait=False)


def test_construction_from_the_configuration_record(e2b_script):
    from mirel_computer_use.config import MirelComputerUseConfig

    s = E2BSandbox(MirelComputerUseConfig(e2b_api_key=API_KEY, sandbox_timeout=1200))
    try:
        assert (s._timeout, s._template, s.sandbox_id, s.stream_url) == (1200, "desktop", None, None)
        assert s.supports_persistence is True and s.deletes_snapshots is True
        assert s.model_dump() == {"type": "E2BSandbox"}
    finally:
        s._executor.shutdown(wait=False)


# -- provisioning and teardown --------------------------------------------------


async def test_provision_call_shapes_and_threads(sandbox, e2b_script, logs):
    await sandbox.provision()
    handle = e2b_script.handles[0]
    calls = shapes(e2b_script, with_threads=True)
    assert [c[:3] for c in calls] == [
        ("create", ("desktop",), {"api_key": API_KEY, "timeout": 600}),
        ("stream.start", (), {"require_auth": True}),
    ]
    assert all(c[3].startswith("mrcu-e2b") for c in calls)
    assert logs.records == [("info", "sandbox_provisioned", {"backend": "e2b"})]
    assert sandbox._sandbox is handle
    assert sandbox.sandbox_id == handle.sandbox_id


async def test_stream_url_carries_the_stream_key_and_is_read_on_the_callers_thread(live, e2b_script):
    handle = e2b_script.handles[0]
    url = live.stream_url
    assert url.endswith(f"&password={handle.stream.key}")
    assert handle.stream.key
    assert {c.thread for c in e2b_script.calls} == {MAIN}


async def test_stream_url_is_none_when_the_sdk_fails(live, e2b_script):
    e2b_script.fail("stream.get_url", RuntimeError("gone"))
    assert live.stream_url is None
    live._sandbox = None
    assert live.stream_url is None


async def test_failed_attempts_are_retried_and_their_desktops_killed(sandbox, e2b_script, sleeps, logs):
    errors = [RuntimeError(f"stream down {i}") for i in range(3)]
    e2b_script.fail("stream.start", *errors)
    with pytest.raises(SandboxProvisionError) as info:
        await sandbox.provision()
    assert str(info.value) == "E2B sandbox creation failed: builtins.RuntimeError: stream down 2"
    assert info.value.__cause__ is errors[2]
    assert e2b_script.names() == ["create", "stream.start", "kill"] * 3
    assert [c.sandbox_id for c in e2b_script.calls_of("kill")] == [h.sandbox_id for h in e2b_script.handles]
    assert all(h.killed for h in e2b_script.handles)
    assert sandbox._sandbox is None
    assert len(sleeps) == 2 and 2.0 <= sleeps[0] <= 3.0 and 4.0 <= sleeps[1] <= 5.0
    assert [r[1] for r in logs.records] == []


async def test_a_later_attempt_succeeds(sandbox, e2b_script, sleeps):
    e2b_script.fail("create", ConnectionError("network"))
    await sandbox.provision()
    assert e2b_script.names() == ["create", "create", "stream.start"]
    assert sandbox._sandbox is e2b_script.handles[0]
    assert len(sleeps) == 1


async def test_failed_kill_of_an_abandoned_desktop_is_logged(sandbox, e2b_script, sleeps, logs):
    e2b_script.fail("stream.start", RuntimeError("a"), RuntimeError("b"), RuntimeError("c"))
    e2b_script.fail("kill", PermissionError("no kill"))
    with pytest.raises(SandboxProvisionError):
        await sandbox.provision()
    assert logs.records[0] == ("warning", "e2b_kill_failed", {"error": "no kill"})
    assert len(logs.records) == 1


async def test_provision_errors_of_the_package_pass_unchanged(sandbox, e2b_script, sleeps):
    own = SandboxProvisionError("quota reached")
    e2b_script.fail("create", own, own, own)
    with pytest.raises(SandboxProvisionError) as info:
        await sandbox.provision()
    assert info.value is own
    assert e2b_script.names() == ["create"] * 3


async def test_provision_without_the_sdk_fails_once_with_import_error(sandbox, e2b_script, sleeps, monkeypatch):
    monkeypatch.setitem(sys.modules, "e2b_desktop", None)
    with pytest.raises(ImportError):
        await sandbox.provision()
    assert e2b_script.calls == [] and sleeps == []


async def test_a_second_provision_kills_the_desktop_it_replaces(live, e2b_script):
    first = live._sandbox
    await live.provision()
    assert e2b_script.names() == ["create", "kill", "stream.start"]
    assert e2b_script.calls_of("kill")[0].sandbox_id == first.sandbox_id
    assert live._sandbox is e2b_script.handles[1]


async def test_cancelled_provision_leaves_its_desktop_to_destroy(sandbox, e2b_script):
    gate = e2b_script.gate("stream.start")
    task = asyncio.create_task(sandbox.provision())
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    handle = e2b_script.handles[0]
    assert sandbox._sandbox is handle
    gate.open()
    await sandbox.destroy()
    assert handle.killed and sandbox._sandbox is None


OPERATIONS = {"provision": (), "resume_from": ("abc123",)}


def eventually(predicate):
    deadline = threading.Event()
    for _ in range(200):
        if predicate():
            return True
        deadline.wait(0.025)
    return False


@pytest.mark.parametrize("operation", OPERATIONS)
async def test_a_desktop_created_for_a_caller_that_has_gone_is_killed(sandbox, e2b_script, operation):
    e2b_script.stream_running_after_restore = False
    gate = e2b_script.gate("create")
    task = asyncio.create_task(asyncio.wait_for(getattr(sandbox, operation)(*OPERATIONS[operation]), 30))
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    task.cancel()  # as a time-out of the caller would
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_script.handles == []
    gate.open()  # the creation completes after its caller has gone
    assert await asyncio.to_thread(eventually, lambda: e2b_script.handles and e2b_script.handles[0].killed)
    assert sandbox._sandbox is None
    await sandbox.destroy()
    assert e2b_script.names() == ["create", "kill"]


@pytest.mark.parametrize("stage", ["create", "stream.start"])
@pytest.mark.parametrize("operation, error", [("provision", SandboxError), ("resume_from", ResumeError)])
async def test_destroy_during_a_provision_ends_it_and_kills_its_desktop(sandbox, e2b_script, sleeps, logs, stage, operation, error):
    e2b_script.stream_running_after_restore = False
    gate = e2b_script.gate(stage)
    task = asyncio.create_task(getattr(sandbox, operation)(*OPERATIONS[operation]))
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    await asyncio.wait_for(sandbox.destroy(), 5)  # returns without waiting for the creation
    gate.open()
    with pytest.raises(error, match="destroy\\(\\) was called during") as info:
        await task
    assert not isinstance(info.value, SandboxProvisionError)  # not retried
    assert await asyncio.to_thread(eventually, lambda: e2b_script.handles and e2b_script.handles[0].killed)
    assert e2b_script.names().count("create") == 1 and e2b_script.names().count("kill") == 1
    assert sandbox._sandbox is None and sleeps == []
    assert [r for r in logs.records if r[1] != "sandbox_provisioned"] == []


async def test_destroy(live, e2b_script, trace):
    handle = live._sandbox
    await live.destroy()
    assert shapes(e2b_script) == [("kill", (), {})]
    assert handle.killed and live._sandbox is None and live.sandbox_id is None
    assert live._executor._shutdown
    assert trace() == ["[E2BSandbox] kill()"]
    await live.destroy()  # again: harmless
    assert len(e2b_script.calls) == 1


async def test_destroy_never_provisioned_calls_nothing(sandbox, e2b_script):
    await sandbox.destroy()
    await sandbox.destroy()
    assert e2b_script.calls == [] and sandbox._executor._shutdown


# A kill that fails is asked again within the destroy's retry window; one
# that keeps failing leaves its failure (and the handle, for the exit's
# kill) where the runner reads it. The caller gets no error either way.
@pytest.mark.parametrize("failures", [1, 2, None], ids=["once", "twice", "for good"])
async def test_destroy_swallows_a_failing_kill_and_asks_again(live, e2b_script, logs, monkeypatch, failures):
    import mirel_computer_use.sandbox.base as base

    monkeypatch.setattr(base, "_DESTROY_RETRY_SECONDS", 2.0)
    handle = live._sandbox
    e2b_script.fail("kill", *[TimeoutError("kill timed out")] * (failures or 10))
    await live.destroy()
    assert live._executor._shutdown
    if failures is not None:
        assert len(e2b_script.calls_of("kill")) == failures + 1 and handle.killed
        assert live._sandbox is None and getattr(live, "_destroy_failed", None) is None and logs.records == []
    else:
        assert len(e2b_script.calls_of("kill")) >= 2 and not handle.killed
        assert live._sandbox is handle and live._destroy_failed == "kill timed out"
        assert logs.records == [("warning", "e2b_kill_failed", {"error": "kill timed out"})]


async def test_cancelled_destroy_keeps_handle_and_pool(live, e2b_script):
    gate = e2b_script.gate("kill")
    task = asyncio.create_task(live.destroy())
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert live._sandbox is not None and not live._executor._shutdown
    gate.open()


async def test_provision_after_destroy_fails_without_calling_the_sdk(sandbox, e2b_script, sleeps):
    await sandbox.destroy()
    with pytest.raises(SandboxProvisionError, match="^E2B sandbox creation failed: builtins.RuntimeError: "):
        await sandbox.provision()
    assert e2b_script.calls == [] and len(sleeps) == 2


async def test_sandbox_id_when_the_handle_cannot_tell(live):
    class Broken:
        @property
        def sandbox_id(self):
            raise ConnectionError("unknown")

    live._sandbox = Broken()
    assert live.sandbox_id is None
    live._sandbox = None


async def test_environment_and_dimensions(sandbox, e2b_script, trace):
    assert await sandbox.get_environment() == "linux"
    with pytest.raises(AttributeError):
        await sandbox.get_dimensions()
    assert e2b_script.calls == []
    await sandbox.provision()
    e2b_script.results["get_screen_size"] = (1280, 800)
    trace()
    assert await sandbox.get_dimensions() == (1280, 800)
    assert trace() == ["[E2BSandbox] get_screen_size(result=(1280, 800))"]
    await sandbox.destroy()
    assert await sandbox.get_environment() == "linux"


# -- the worker pool ------------------------------------------------------------


async def test_two_sdk_calls_run_at_once_and_a_third_waits(live, e2b_script):
    gate = e2b_script.gate("commands.run")
    clicks = [asyncio.create_task(live.click(10 + i, 20)) for i in range(3)]
    assert await asyncio.to_thread(gate.wait_arrived, 2)
    # Both workers are held; the loop still runs this test meanwhile.
    assert e2b_script.in_flight == 2 and gate.arrived == 2
    gate.open()
    await asyncio.gather(*clicks)
    assert e2b_script.max_in_flight == 2
    threads = {c.thread for c in e2b_script.calls}
    assert len(threads) == 2 and all(t.startswith("mrcu-e2b") for t in threads)


async def test_cancelling_an_action_drops_a_running_call_and_withdraws_a_queued_one(live, e2b_script):
    gate = e2b_script.gate("commands.run")
    running = asyncio.create_task(live.click(1, 1))
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    blocker = asyncio.create_task(live.click(2, 2))
    assert await asyncio.to_thread(gate.wait_arrived, 2)
    queued = asyncio.create_task(live.click(3, 3))
    await asyncio.sleep(0)
    for task in (running, queued):
        task.cancel()
    for task in (running, queued):
        with pytest.raises(asyncio.CancelledError):
            await task
    gate.open()
    await blocker
    await live.move(9, 9)  # the pool is free again
    clicked = [c.args[0] for c in e2b_script.calls_of("commands.run") if c.args[0].endswith("click 1")]
    # The cancelled running call completed; the queued one never ran.
    assert sorted(clicked) == ["DISPLAY=:0 xdotool mousemove 1 1 click 1", "DISPLAY=:0 xdotool mousemove 2 2 click 1"]


def xdo(args):
    """The command line an input action runs through the SDK's command runner."""
    return ("commands.run", ("DISPLAY=:0 xdotool " + args,))


# A file download's time bound with the default max_retrieved_file_bytes.
READ_SECONDS = 60.0 + 100

ACTION_CALLS = [
    ("click", (10, 20), [xdo("mousemove 10 20 click 1")]),
    ("click", (10, 20, "right"), [xdo("mousemove 10 20 click 3")]),
    ("click", (10, 20, "middle"), [xdo("mousemove 10 20 click 2")]),
    ("click", (10, 20, "Right"), [xdo("mousemove 10 20 click 1")]),
    ("click", (0, 0), [xdo("mousemove 0 0 click 1")]),
    ("click", (10.4, 19.6), [xdo("mousemove 10 20 click 1")]),
    ("double_click", (3, 4), [xdo("mousemove 3 4 click --repeat 2 1")]),
    ("right_click", (3, 4), [xdo("mousemove 3 4 click 3")]),
    ("move", (3, 4), [xdo("mousemove 3 4")]),
    ("scroll", (5, 5, 0, -2), [xdo("mousemove 5 5 click --repeat 2 5")]),
    ("scroll", (5, 5, 0, 4), [xdo("mousemove 5 5 click --repeat 4 4")]),
    ("scroll", (5, 5, 3, 0), [xdo("mousemove 5 5")]),
    ("scroll", (5, 5, 0, 10**9), [xdo("mousemove 5 5 click --repeat 50 4")]),
    ("scroll", (5, 5, 0, -(10**30)), [xdo("mousemove 5 5 click --repeat 50 5")]),
    ("drag", ([],), []),
    ("drag", ([{"x": 1, "y": 2}],), []),
    ("drag", ([{"x": 1, "y": 2}, {"x": 3, "y": 4}, {"x": 5, "y": 6}],), [xdo("mousemove 1 2 mousedown 1 mousemove 5 6"), xdo("mouseup 1")]),
    ("drag", ([{"x": 7, "y": 8}, {"x": 7, "y": 8}],), [xdo("mousemove 7 8 mousedown 1"), xdo("mouseup 1")]),
    ("left_mouse_down", (), [xdo("mousedown 1")]),
    ("left_mouse_down", (7,), [xdo("mousedown 1")]),
    ("left_mouse_down", (7, 8), [xdo("mousemove 7 8 mousedown 1")]),
    ("left_mouse_up", (None, 8), [xdo("mouseup 1")]),
    ("left_mouse_up", (7, 8), [xdo("mousemove 7 8 mouseup 1")]),
    ("keypress", ("ctrl-c",), [xdo("key -- 'Control_L+c'")]),
    ("keypress", ("Ctrl+C",), [xdo("key -- 'Control_L+c'")]),
    ("keypress", ("Return",), [xdo("key -- 'Return'")]),
    ("keypress", ("pagedown",), [xdo("key -- 'Page_Down'")]),
    ("keypress", (["kp_enter", "-"],), [xdo("key -- 'KP_Enter+minus'")]),
    ("keypress", ([" Escape ", "page_down", "F5"],), [xdo("key -- 'Escape+Page_Down+F5'")]),
    ("type", ("hello",), [("write", ("hello",))]),
    ("type", ("",), [("write", ("",))]),
    ("read_file", ("/home/user/a.txt",),
     [("commands.run", ("stat -L -c '%F %s' -- '/home/user/a.txt'",)),
      ("files.read", ("/home/user/a.txt", "stream"), {"request_timeout": READ_SECONDS})]),
    ("write_file", ("/home/user/b", b"xyz"), [("files.write", ("/home/user/b", b"xyz"))]),
    ("run_command", ("ls -la",), [("commands.run", ("ls -la",))]),
    ("get_cursor_position", (), [("get_cursor_position", ())]),
    ("get_dimensions", (), [("get_screen_size", ())]),
    ("wait", (0,), []),
    ("get_current_url", (), []),
]


def stat_answer(size, kind="regular file"):
    return CommandResult(stderr="", stdout=f"{kind} {size}\n", exit_code=0, error=None)


NO_SUCH_FILE = CommandExitException(stderr="stat: cannot statx '/f': No such file or directory\n", stdout="", exit_code=1, error=None)


@pytest.mark.parametrize(
    "size_answer, content, outcome",
    [
        (stat_answer(8), b"12345678", b"12345678"),
        # Refused by the size the desktop reports, before any download.
        (stat_answer(9), b"123456789", "9 bytes"),
        (stat_answer(10**30), b"", f"{sys.maxsize} bytes"),
        # A size that promises nothing (a device behind a link, a file that
        # grows): the download stops once past the limit.
        (stat_answer(0), b"x" * 100, "more than 8 bytes"),
        (NO_SUCH_FILE, b"x" * 100, "more than 8 bytes"),
        (stat_answer("garbled"), b"1234", b"1234"),
        # Not asked for a relative path (a command may resolve it elsewhere).
        (stat_answer(9), b"12345678", b"12345678"),
        # Only a regular file is read: a FIFO would block the download, a
        # device behind a link would never end.
        (stat_answer(0, "fifo"), b"", "a fifo, not a regular file"),
        (stat_answer(0, "character special file"), b"x" * 100, "a character special file, not a regular file"),
        (stat_answer(4096, "directory"), b"", "a directory, not a regular file"),
        (stat_answer(0, "regular empty file"), b"", b""),
    ],
    ids=["at the limit", "over", "absurd size", "size says 0", "no size", "size unreadable", "relative path", "fifo", "a device",
         "a directory", "empty"],
)
async def test_read_file_holds_to_the_size_limit(e2b_script, request, size_answer, content, outcome):
    path = "f" if request.node.callspec.id == "relative path" else "/f"
    from e2b.sandbox.filesystem.filesystem import FileStreamReader
    from e2b_fakes import _Body

    sandbox = E2BSandbox(make_config(max_retrieved_file_bytes=8))
    await sandbox.provision()
    try:
        if isinstance(size_answer, BaseException):
            e2b_script.fail("commands.run", size_answer)
        else:
            e2b_script.results["commands.run"] = size_answer
        handed = []

        def chunks():
            for i in range(0, len(content), 3):
                handed.append(content[i : i + 3])
                yield content[i : i + 3]

        body = _Body(chunks())
        e2b_script.results["files.read"] = lambda path, fmt, **_: FileStreamReader(body)
        e2b_script.calls.clear()
        if isinstance(outcome, bytes):
            assert await sandbox.read_file(path) == outcome
        else:
            with pytest.raises(DesktopError) as refused:
                await sandbox.read_file(path)
            over = "" if outcome.endswith("not a regular file") else ", over max_retrieved_file_bytes (8)"
            assert str(refused.value) == f"read_file refused '/f': {outcome}{over}"
        asked = [c.args for c in e2b_script.calls_of("commands.run")]
        assert asked == ([] if path == "f" else [("stat -L -c '%F %s' -- '/f'",)])
        downloads = e2b_script.calls_of("files.read")
        if outcome in ("9 bytes", f"{sys.maxsize} bytes") or str(outcome).endswith("not a regular file"):
            assert downloads == []
        else:
            # One chunk past the limit at most, and the download ended.
            assert [(c.args, c.kwargs) for c in downloads] == [((path, "stream"), {"request_timeout": 60.0 + 8 / 2**20})] and body.closed
            assert sum(map(len, handed)) <= 8 + 3
    finally:
        await sandbox.destroy()


async def test_a_download_that_trickles_past_its_time_bound_is_given_up(live, e2b_script, monkeypatch):
    # Never past the byte limit, never at an end: only the time bound ends
    # it. The download the pool runs, taken from a read and run here with a
    # bound of 0.2 s (a read's own is a minute and more).
    from e2b.sandbox.filesystem.filesystem import FileStreamReader
    from e2b_fakes import _Body

    handed = []
    pool_run = live._run
    monkeypatch.setattr(live, "_run", lambda fn, *args: handed.append(fn) or pool_run(fn, *args))
    await live.read_file("/f")
    [download] = [fn for fn in handed if getattr(fn, "__name__", "") == "_read_on_worker"]

    def trickle():
        while True:
            time.sleep(0.02)
            yield b"x"

    body = _Body(trickle())
    files = SimpleNamespace(read=lambda path, fmt, request_timeout: FileStreamReader(body))
    with pytest.raises(DesktopError, match=r"^reading '/f' from the desktop took longer than 0\.2 s; it was given up$"):
        await asyncio.to_thread(download, files, "/f", 1000, 0.2, -1)
    assert body.closed


async def test_read_file_errors_of_the_download_pass_unchanged(live, e2b_script):
    e2b_script.fail("commands.run", NO_SUCH_FILE)
    missing = NotFoundException("File /f not found")
    e2b_script.fail("files.read", missing)
    with pytest.raises(NotFoundException) as info:
        await live.read_file("/f")
    assert info.value is missing


@pytest.mark.parametrize(("action", "args", "expected"), ACTION_CALLS, ids=lambda v: repr(v)[:40])
async def test_action_call_shapes(live, e2b_script, action, args, expected):
    await getattr(live, action)(*args)
    expected = [(e[0], e[1], e[2] if len(e) > 2 else {}) for e in expected]
    assert shapes(e2b_script) == expected
    assert all(c.thread.startswith("mrcu-e2b") for c in e2b_script.calls)


async def test_action_results(live, e2b_script):
    assert base64.b64decode(await live.screenshot("ignored")) == TINY_PNG
    assert await live.get_current_url() == ""
    e2b_script.results["files.read"] = bytearray(b"\x00\xffdata")
    data = await live.read_file("/x")
    assert type(data) is bytes and data == b"\x00\xffdata"
    e2b_script.results["files.read"] = bytearray()
    assert await live.read_file("/empty") == b""
    result = CommandResult(stderr="", stdout="out\n", exit_code=0, error=None)
    e2b_script.results["commands.run"] = result
    assert await live.run_command("echo out") == str(result)
    e2b_script.results["commands.run"] = None
    assert await live.run_command("true") == ""


@pytest.mark.parametrize(
    ("position", "expected"),
    [([12.7, 30], (12, 30)), ((5, 6), (5, 6)), ([1, 2, 3], (1, 2)), ((5,), (0, 0)), (None, (0, 0)), ({"x": 1, "y": 2}, (0, 0)), ((-3.9, 4), (-3, 4))],
)
async def test_cursor_position(live, e2b_script, position, expected):
    e2b_script.results["get_cursor_position"] = lambda: position
    assert await live.get_cursor_position() == expected


@pytest.mark.parametrize(
    ("action", "args", "error"),
    [
        ("keypress", ([],), DesktopError),
        ("keypress", (["ctrl+c"],), DesktopError),
        ("drag", ([{"x": 1}, {"x": 2, "y": 3}],), DesktopError),
        ("type", (42,), TypeError),
        # values that are no screen position, amount or duration
        ("click", ("10", 20), DesktopError),
        ("click", (10, 768), DesktopError),
        ("move", (1024, 0), DesktopError),
        ("double_click", (2**64, 1), DesktopError),
        ("right_click", (-1, 1), DesktopError),
        ("scroll", (5, 5, 0, "3"), DesktopError),
        ("scroll", (5, 5, None, 3), DesktopError),
        ("scroll", (5, 5, 0, float("inf")), DesktopError),
        ("drag", ([{"x": 1, "y": 2}, {"x": "3; touch /tmp/x", "y": 4}],), DesktopError),
        ("drag", ([{"x": 1, "y": 2}, {"x": 3, "y": 4000}],), DesktopError),
        ("left_mouse_down", (1, True), DesktopError),
        ("left_mouse_up", (b"1", 2), DesktopError),
        ("wait", ("1",), DesktopError),
        ("wait", (float("nan"),), DesktopError),
        # key names that are empty, no text or hold a control character
        ("keypress", (["ctrl", ""],), DesktopError),
        ("keypress", ("ctrl+",), DesktopError),
        ("keypress", ([" "],), DesktopError),
        ("keypress", (["ctrl", None],), DesktopError),
        ("keypress", (["a\x00b"],), DesktopError),
    ],
)
async def test_bad_input_fails_before_anything_is_sent(live, e2b_script, trace, action, args, error):
    with pytest.raises(error):
        await getattr(live, action)(*args)
    assert e2b_script.calls == [] and trace() == []


async def test_coordinates_are_checked_against_the_screen_of_the_live_desktop(sandbox, e2b_script):
    await sandbox.provision()
    e2b_script.results["get_screen_size"] = (800, 600)
    await sandbox.click(799, 599)
    await sandbox.move(0, 0)
    with pytest.raises(DesktopError, match=r"^x=800 is outside the screen \(0 to 799\)$"):
        await sandbox.move(800, 0)
    # Measured once per desktop: a restored one is measured anew.
    await sandbox.resume_from("abc")
    e2b_script.results["get_screen_size"] = (1920, 1080)
    await sandbox.move(1900, 1000)
    assert [c.name for c in e2b_script.calls if c.name in ("get_screen_size", "commands.run")] == [
        "get_screen_size", "commands.run", "commands.run", "get_screen_size", "commands.run",
    ]  # fmt: skip


async def test_a_key_name_xdotool_cannot_read_is_a_desktop_error(live, e2b_script):
    from e2b import CommandExitException

    # Names of the key table that a desktop's xdotool may still not know.
    unknown = CommandResult(stderr="(symbol) No such key name 'XF86AudioMicMute'. Ignoring it.\n", stdout="", exit_code=0, error=None)
    e2b_script.results["commands.run"] = unknown
    with pytest.raises(
        DesktopError, match=r"^xdotool does not know a key of 'XF86AudioMicMute': No such key name 'XF86AudioMicMute'. Ignoring it.$"
    ):
        await live.keypress("XF86AudioMicMute")
    refused = CommandExitException(stderr="Error: Invalid key sequence 'F24'\nFailure converting key sequence\n", stdout="", exit_code=2, error=None)
    e2b_script.fail("commands.run", refused)
    with pytest.raises(DesktopError, match=r"^xdotool does not know a key of 'F24': Invalid key sequence 'F24'$") as info:
        await live.keypress(["F24"])
    assert info.value.__cause__ is refused
    # Any other failure of the command is the SDK's, unchanged.
    other = CommandExitException(stderr="Error: Can't open display: :0\n", stdout="", exit_code=1, error=None)
    e2b_script.fail("commands.run", other)
    with pytest.raises(CommandExitException) as info:
        await live.keypress("a")
    assert info.value is other


@pytest.mark.parametrize("action, args", [("read_file", ("/x",)), ("click", (1, 2)), ("screenshot", ()), ("run_command", ("ls",))])
async def test_actions_without_a_desktop_fail_before_the_pool(sandbox, e2b_script, action, args):
    await sandbox.provision()
    await sandbox.destroy()
    e2b_script.calls.clear()
    with pytest.raises(AttributeError):
        await getattr(sandbox, action)(*args)
    assert e2b_script.calls == []


async def test_sdk_errors_of_actions_pass_unchanged(live, e2b_script):
    error = ConnectionResetError("peer went away")
    e2b_script.fail("commands.run", error)
    with pytest.raises(ConnectionResetError) as info:
        await live.click(5, 5)
    assert info.value is error


async def test_wait_sleeps_on_the_loop(live, e2b_script, sleeps):
    await live.wait()
    await live.wait(250)
    await live.wait(-5)
    await live.wait(10**12)
    assert sleeps == [1.0, 0.25, 0.0, 60.0]
    assert e2b_script.calls == []


# -- typing ---------------------------------------------------------------------


def xdotool_command(text):
    return "DISPLAY=:0 xdotool type --delay 10 --clearmodifiers -- " + text


async def test_ascii_falls_back_to_xdotool(live, e2b_script):
    e2b_script.fail("write", RuntimeError("write failed"))
    await live.type("it's -x")
    assert shapes(e2b_script) == [
        ("write", ("it's -x",), {}),
        ("commands.run", (xdotool_command("'it'\"'\"'s -x'"),), {}),
    ]
    assert shlex.split(e2b_script.calls[1].args[0])[-1] == "it's -x"


@pytest.mark.parametrize(
    ("text", "quoted"),
    [("plain", "plain"), ("a/b.c:d,e=f+g@h%i_j-k", "a/b.c:d,e=f+g@h%i_j-k"), ("two words", "'two words'"), ("$(id)`id`", "'$(id)`id`'")],
)
async def test_xdotool_quoting(live, e2b_script, text, quoted):
    await live._run(live._type_via_xdotool, text)
    assert e2b_script.calls[0].args == (xdotool_command(quoted),)


async def test_both_ascii_routes_fail(live, e2b_script):
    e2b_script.fail("write", RuntimeError("write failed"))
    sdk_error = RuntimeError("no xdotool")
    e2b_script.fail("commands.run", sdk_error)
    with pytest.raises(RuntimeError) as info:
        await live.type("abc")
    assert str(info.value) == (
        "E2B xdotool typing failed (check DISPLAY=:0 and xdotool in the sandbox). Original error: RuntimeError('no xdotool')"
    )
    assert info.value.__cause__ is sdk_error


def clipboard_script(command):
    argv = shlex.split(command)
    assert argv[:2] == ["bash", "-lc"] and len(argv) == 3
    return argv[2]


PROBES = (
    "set -e; export DISPLAY=:0; command -v xclip >/dev/null 2>&1; command -v xdotool >/dev/null 2>&1; "
    "command -v python3 >/dev/null 2>&1"
)


def clipboard_uploads(e2b_script):
    """The path and content of the text's file, after the clipboard owner
    went up beside it."""
    (owner_path, owner), (path, data) = (c.args for c in e2b_script.calls_of("files.write"))
    assert owner_path == path + ".owner" and b"CLIPBOARD" in owner
    return path, data


@pytest.mark.parametrize(
    "text",
    ["héllo ✓ 'quoted' $(x)", "héllo ✓\n", "ä\n\nb ✓", "\nö", "ü" * 70000, "ö\n" * 1000],
    ids=["one line", "a final line break", "an empty line", "a first line break", "long", "many lines"],
)
async def test_non_ascii_goes_through_a_file_and_the_clipboard(live, e2b_script, text):
    await live.type(text)
    assert e2b_script.names() == ["files.write", "files.write", "commands.run"]
    path, data = clipboard_uploads(e2b_script)
    # The text travels as the file's content only: the command line stays
    # short whatever the text (a long one once exceeded the argument limit).
    assert data == (text + "\n").encode()
    assert re.fullmatch(r"/tmp/mrcu-type-[0-9a-f]{32}\.txt", path)
    script = clipboard_script(e2b_script.calls[2].args[0])
    assert script.startswith(PROBES + f"; f={path}; trap 'rm -f -- \"$f\" \"$f\".*' EXIT;")
    assert len(script) < 1500 and text.strip() not in script


async def test_a_long_paste_goes_on_in_further_commands(live, e2b_script):
    # A command that ran out of its time hands the remaining lines on.
    outputs = iter(["noise from a login profile\nmrcu-sending 0\nmrcu-sent 0\nmrcu-more 1\n", "mrcu-more 2\n", ""])
    e2b_script.results["commands.run"] = lambda cmd: CommandResult(stderr="", stdout=next(outputs), exit_code=0, error=None)
    await live.type("ä\nb\nc")
    assert e2b_script.names() == ["files.write", "files.write", "commands.run", "commands.run", "commands.run"]
    path, _ = clipboard_uploads(e2b_script)
    scripts = [clipboard_script(c.args[0]) for c in e2b_script.calls_of("commands.run")]
    for first_line, script in enumerate(scripts):
        assert script.startswith(PROBES + f"; f={path}; trap 'rm -f -- \"$f\" \"$f\".*' EXIT; trap '' PIPE; s={first_line};")


LINES = "ä 0\nb 1\nc 2"


def exit_error(stdout):
    return CommandExitException(stderr="clipboard does not hold the text", stdout=stdout, exit_code=1, error=None)


@pytest.mark.parametrize(
    ("outputs", "error", "typed_again"),
    [
        ([], exit_error(""), LINES),
        ([], exit_error("profile noise\n"), LINES),
        ([], RuntimeError("no xclip"), LINES),
        ([], exit_error("mrcu-sending 0\nmrcu-sent 0\n"), LINES[3:]),
        ([], exit_error("mrcu-sending 0\nmrcu-sent 0\nmrcu-sending 1\nmrcu-sent 1\n"), LINES[7:]),
        (["mrcu-sent 0\nmrcu-more 1\n"], exit_error(""), LINES[3:]),
        (["mrcu-sent 0\nmrcu-more 1\n"], exit_error("mrcu-sending 1\nmrcu-sent 1\n"), LINES[7:]),
        # the whole text arrived before the command failed
        ([], exit_error("mrcu-sent 0\nmrcu-sent 1\nmrcu-sent 2\n"), ""),
        # marks that are not this command's are no progress
        (["mrcu-sent 0\nmrcu-more 1\n"], exit_error("mrcu-sent 0\n"), LINES[3:]),
        ([], exit_error("mrcu-sent 0\nmrcu-more 1\n"), LINES[3:]),
        ([], exit_error("mrcu-sent 7\n"), LINES),
        ([], exit_error("mrcu-sent \udcff\n"), LINES),
        ([], exit_error("mrcu-sent 1 \n"), LINES),
        # keys were sent and their effect is unknown
        ([], exit_error("mrcu-sending 0\n"), 0),
        ([], exit_error("mrcu-sent 0\nmrcu-sending 1\n"), 3),
        # cut off by the SDK's time-out, or lost after earlier commands
        ([], TimeoutException("context deadline exceeded"), 0),
        (["mrcu-sent 0\nmrcu-more 1\n"], RuntimeError("connection reset"), 3),
        (["mrcu-sent 0\nmrcu-sent 1\nmrcu-more 2\n"], TimeoutException("context deadline exceeded"), 7),
    ],
)
async def test_a_failed_paste_never_types_again_what_arrived(live, e2b_script, trace, outputs, error, typed_again):
    outputs = iter(outputs)

    def run(cmd):
        for stdout in outputs:
            return CommandResult(stderr="", stdout=stdout, exit_code=0, error=None)
        raise error

    e2b_script.results["commands.run"] = run
    if isinstance(typed_again, str):
        await live.type(LINES)
        assert [c.args[0] for c in e2b_script.calls_of("write")] == [typed_again]
        assert trace()[-1].startswith(f"[E2BSandbox] type_fallback(length={len(typed_again)}, ")
    else:
        # Typing it again could double what arrived: the caller learns how much did.
        with pytest.raises(DesktopError) as info:
            await live.type(LINES)
        assert str(info.value) == (
            f"typing stopped part-way: at least the first {typed_again} of the {len(LINES)} characters arrived, "
            "and more of the text may have arrived after them; nothing was typed again"
        )
        assert isinstance(info.value.__cause__, RuntimeError)
        assert info.value.__cause__.__cause__ is error
        assert e2b_script.calls_of("write") == []
        assert LINES not in str(info.value)


async def test_non_ascii_falls_back_to_the_sdk(live, e2b_script):
    e2b_script.fail("commands.run", RuntimeError("no xclip"))
    write_error = ValueError("cannot type")
    e2b_script.fail("write", write_error)
    with pytest.raises(ValueError) as info:
        await live.type("naïve")
    assert info.value is write_error
    assert e2b_script.names() == ["files.write", "files.write", "commands.run", "write"]


async def test_clipboard_failure_keeps_the_text_out_of_its_message(live, e2b_script):
    secret = "pässwörd-hunter2"
    cause = RuntimeError("exit 1")
    e2b_script.fail("commands.run", cause)
    with pytest.raises(RuntimeError) as info:
        await live._run(live._write_via_clipboard, secret)
    message = str(info.value)
    assert message.startswith(
        "E2B clipboard typing failed (check template has xclip and xdotool on PATH). Command: bash -lc "
    )
    assert message.endswith(". Original error: RuntimeError('exit 1')")
    assert base64.b64encode(secret.encode()).decode() not in message and secret not in message
    assert info.value.__cause__ is cause


async def test_type_without_a_desktop_fails_with_the_fallbacks_error(sandbox, e2b_script):
    with pytest.raises(RuntimeError, match="^E2B xdotool typing failed"):
        await sandbox.type("abc")
    with pytest.raises(AttributeError):
        await sandbox.type("ü")


TEXT = "The quick brown fox jumps over the lazy dog, and back again."  # 60 characters: 3 chunks of write()


@pytest.mark.parametrize(
    ("failing_write", "calls"),
    [
        (None, [("write", TEXT[:25]), ("write", TEXT[25:50]), ("write", TEXT[50:])]),
        (0, [("write", TEXT[:25]), ("commands.run", xdotool_command(shlex.quote(TEXT)))]),
        (1, [("write", TEXT[:25]), ("write", TEXT[25:50]), ("commands.run", xdotool_command(shlex.quote(TEXT[25:])))]),
        (2, [("write", TEXT[:25]), ("write", TEXT[25:50]), ("write", TEXT[50:]), ("commands.run", xdotool_command(shlex.quote(TEXT[50:])))]),
    ],
)
async def test_typing_after_a_partial_failure_never_repeats_text(live, e2b_script, trace, failing_write, calls):
    # write() types in chunks; when one fails, only what no finished chunk typed is typed again.
    if failing_write is not None:
        e2b_script.fail("write", *[None] * failing_write, RuntimeError("chunk failed"))
    await live.type(TEXT)
    assert [(c.name, c.args[0]) for c in e2b_script.calls] == calls
    fallback = [] if failing_write is None else [
        f"[E2BSandbox] type_fallback(length={len(TEXT) - 25 * failing_write}, error=\"RuntimeError('chunk failed')\")"
    ]
    assert trace()[1:] == fallback


async def test_cancelled_typing_tries_no_fallback(live, e2b_script):
    gate = e2b_script.gate("write")
    task = asyncio.create_task(live.type("abc"))
    assert await asyncio.to_thread(gate.wait_arrived, 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.open()
    await live.move(1, 1)
    assert shapes(e2b_script) == [("write", ("abc",), {}), ("commands.run", ("DISPLAY=:0 xdotool mousemove 1 1",), {})]


@pytest.mark.parametrize(
    ("key", "expected"),
    [(" Return ", "enter"), ("CTRL", "control"), ("ctrl_l", "control_l"), ("tab", "tab"), ("Escape", "escape"), ("enter", "enter")],
)
def test_normalize_key(key, expected):
    assert e2b_module._normalize_key(key) == expected


# -- snapshots and restore --------------------------------------------------------


async def test_snapshot(live, e2b_script):
    assert await live.snapshot() == "snap-1"
    assert shapes(e2b_script) == [("create_snapshot", (), {})]
    assert live._sandbox is e2b_script.handles[0]


async def test_snapshot_needs_a_desktop(sandbox, e2b_script, trace):
    with pytest.raises(SnapshotError) as info:
        await sandbox.snapshot()
    assert str(info.value) == "Cannot snapshot: E2B sandbox is not provisioned."
    assert e2b_script.calls == [] and trace() == []


@pytest.mark.parametrize("result", [ConnectionError("api down"), SimpleNamespace(name="no id")])
async def test_snapshot_failures_are_wrapped(live, e2b_script, result):
    if isinstance(result, Exception):
        e2b_script.fail("create_snapshot", result)
    else:
        e2b_script.results["create_snapshot"] = result
    with pytest.raises(SnapshotError, match="^E2B create_snapshot failed: ") as info:
        await live.snapshot()
    if isinstance(result, Exception):
        assert info.value.__cause__ is result
    else:
        assert isinstance(info.value.__cause__, AttributeError)


@pytest.mark.parametrize("kind", ["image", "Snapshot", ""])
async def test_resume_refuses_other_kinds_before_loading_the_sdk(sandbox, e2b_script, monkeypatch, kind):
    monkeypatch.setitem(sys.modules, "e2b_desktop", None)
    with pytest.raises(ResumeError) as info:
        await sandbox.resume_from("abc123", kind)
    assert str(info.value) == f"E2B resume_from only supports kind='snapshot', got {kind!r}"
    assert e2b_script.calls == []


async def test_resume_restarts_a_running_stream_so_its_url_has_a_key(sandbox, e2b_script, logs, trace):
    e2b_script.snapshots.add("abc123")
    await sandbox.resume_from("abc123")
    handle = e2b_script.handles[0]
    assert shapes(e2b_script) == [
        ("create", ("abc123",), {"api_key": API_KEY, "timeout": 600}),
        ("stream.start", (), {"require_auth": True}),
        ("stream.stop", (), {}),
        ("stream.start", (), {"require_auth": True}),
    ]
    assert logs.records == [("info", "sandbox_resumed", {"backend": "e2b", "ref": "abc123"})]
    assert sandbox.stream_url.endswith(f"password={handle.stream.key}")
    assert trace() == [
        "[E2BSandbox] Sandbox.create(from_snapshot)(template='abc123', timeout=600)",
        "[E2BSandbox] stream.start()",
        "[E2BSandbox] stream.start(status='already_running')",
        "[E2BSandbox] stream.stop()",
        "[E2BSandbox] stream.start()",
    ]


async def test_resume_of_a_desktop_without_a_running_stream(sandbox, e2b_script):
    e2b_script.stream_running_after_restore = False
    await sandbox.resume_from("abc123", kind="snapshot")
    assert e2b_script.names() == ["create", "stream.start"]


@pytest.mark.parametrize(
    "error", [RuntimeError("boom"), ConnectionError("already running"), TimeoutError("stream already running")]
)
async def test_resume_failures_are_wrapped_and_kill_the_new_desktop(sandbox, e2b_script, sleeps, error):
    e2b_script.stream_running_after_restore = False
    e2b_script.fail("stream.start", error)
    with pytest.raises(ResumeError) as info:
        await sandbox.resume_from("abc123")
    assert str(info.value).startswith("E2B resume from snapshot abc123 failed: ")
    assert info.value.__cause__ is error
    assert e2b_script.names() == ["create", "stream.start", "kill"]
    assert sandbox._sandbox is None and sleeps == []


async def test_failed_restore_creation_is_not_retried(sandbox, e2b_script, sleeps, logs):
    e2b_script.fail("create", ConnectionError("no such snapshot"))
    with pytest.raises(ResumeError, match="^E2B resume from snapshot gone failed: builtins.ConnectionError: no such snapshot$"):
        await sandbox.resume_from("gone")
    assert e2b_script.names() == ["create"] and sleeps == [] and logs.records == []


async def test_resume_after_destroy(sandbox, e2b_script):
    await sandbox.destroy()
    with pytest.raises(ResumeError):
        await sandbox.resume_from("abc123")
    assert e2b_script.calls == []


async def test_resume_on_a_live_object_kills_the_desktop_it_replaces(live, e2b_script):
    first = live._sandbox
    await live.resume_from("abc123")
    assert first.killed and live._sandbox is e2b_script.handles[1]


async def test_delete_snapshot(sandbox, e2b_script):
    e2b_script.snapshots.add("snap-9")
    await sandbox.delete_snapshot("snap-9")
    await sandbox.delete_snapshot("snap-9")  # already gone: the SDK answers False
    e2b_script.fail("delete_snapshot", NotFoundException("snapshot not found"))
    await sandbox.delete_snapshot("snap-9")
    assert shapes(e2b_script) == [("delete_snapshot", ("snap-9",), {"api_key": API_KEY})] * 3
    assert e2b_script.calls[0].thread.startswith("mrcu-e2b")


# (ref, sandbox_image, snapshots listed with their full names, answer); the
# template new desktops start from is denied without asking E2B.
IS_SNAPSHOT = [
    ("snap-1", None, {"snap-1": []}, True),
    ("team/nightly:v2", None, {"tmpl-9:default": ["team/nightly:v2"]}, True),  # by a full name
    ("acme-prod-desktop", None, {}, False),  # a template: E2B lists no such snapshot
    ("team/nightly", None, {"tmpl-9:default": ["team/nightly:v2"]}, False),  # matched by the filter only
    ("desktop", None, {"desktop": []}, "base"),  # the default template
    ("acme-base", "acme-base", {"acme-base": []}, "base"),  # the configured template
    ("team/acme-base:v3", "acme-base:v1", {"team/acme-base:v3": []}, "base"),  # the same template, another tag
]


@pytest.mark.parametrize(("ref", "image", "listed", "answer"), IS_SNAPSHOT)
async def test_is_snapshot_asks_the_listing_and_never_confirms_the_base_template(e2b_script, ref, image, listed, answer):
    e2b_script.snapshots.update(listed)
    e2b_script.snapshot_names.update(listed)
    sandbox = E2BSandbox(make_config(sandbox_image=image))
    try:
        assert await sandbox.is_snapshot(ref) is (answer is True)
    finally:
        await sandbox.destroy()
    asked = [(c.kwargs, c.thread.startswith("mrcu-e2b")) for c in e2b_script.calls_of("list_snapshots")]
    assert asked == ([] if answer == "base" else [({"name": ref, "api_key": API_KEY}, True)])


async def test_release_ref_deletes_only_what_is_listed_as_a_snapshot(sandbox, e2b_script):
    e2b_script.snapshots.add("snap-1")
    await sandbox.release_ref("snap-1")
    assert e2b_script.names() == ["list_snapshots", "list_snapshots.page", "delete_snapshot"]
    assert "snap-1" not in e2b_script.snapshots
    e2b_script.calls.clear()
    with pytest.raises(SnapshotError, match=r"^E2BSandbox does not confirm 'acme-prod-desktop' as one of its snapshots; nothing was deleted\.$"):
        await sandbox.release_ref("acme-prod-desktop")
    e2b_script.snapshots.add("snap-2")
    with pytest.raises(SnapshotError, match=r"^E2BSandbox releases only snapshots: 'snap-2' is of kind 'image'; nothing was deleted\.$"):
        await sandbox.release_ref("snap-2", "image")
    assert e2b_script.calls_of("delete_snapshot") == [] and "snap-2" in e2b_script.snapshots


async def test_a_failed_snapshot_lookup_deletes_nothing(sandbox, e2b_script):
    error = PermissionError("401: bad api key")
    e2b_script.fail("list_snapshots.page", error)
    e2b_script.snapshots.add("snap-1")
    with pytest.raises(SnapshotError) as info:
        await sandbox.release_ref("snap-1")
    assert str(info.value) == "E2B list_snapshots snap-1 failed: builtins.PermissionError: 401: bad api key"
    assert info.value.__cause__ is error
    assert e2b_script.calls_of("delete_snapshot") == [] and "snap-1" in e2b_script.snapshots


async def test_failed_snapshot_deletion_is_raised(sandbox, e2b_script):
    error = PermissionError("401: bad api key")
    e2b_script.fail("delete_snapshot", error)
    with pytest.raises(SnapshotError) as info:
        await sandbox.delete_snapshot("snap-1")
    assert str(info.value) == "E2B delete_snapshot snap-1 failed: builtins.PermissionError: 401: bad api key"
    assert info.value.__cause__ is error


@pytest.mark.parametrize(("member", "operation"), [("release_ref", "list_snapshots"), ("delete_snapshot", "delete_snapshot")])
async def test_snapshot_deletion_after_destroy_is_refused(sandbox, e2b_script, member, operation):
    await sandbox.destroy()
    with pytest.raises(SnapshotError, match=f"^E2B {operation} snap-1 failed: builtins.RuntimeError: "):
        await getattr(sandbox, member)("snap-1")
    assert e2b_script.calls == []


@pytest.mark.parametrize(("operation", "failing", "error"), [("resume_from", "create", ResumeError), ("delete_snapshot", "delete_snapshot", SnapshotError)])
async def test_a_reference_with_a_lone_surrogate_fails_with_the_package_error(sandbox, e2b_script, operation, failing, error):
    # JSON lets a lone surrogate through; UTF-8 cannot carry it.
    ref = ResumeToken.from_json('{"provider":"e2b","sandbox_ref":"snap-\\udcff","dimensions":[1,2]}').sandbox_ref
    assert ref == "snap-\udcff"
    e2b_script.fail(failing, PermissionError("denied"))
    with pytest.raises(error) as info:
        await getattr(sandbox, operation)(ref)
    assert "snap-\\udcff" in str(info.value)
    assert isinstance(info.value.__cause__, PermissionError)


async def test_snapshot_deletion_without_the_sdk(sandbox, monkeypatch):
    monkeypatch.setitem(sys.modules, "e2b_desktop", None)
    with pytest.raises(ImportError):
        await sandbox.delete_snapshot("snap-1")


# -- debug trace ------------------------------------------------------------------



class OtherTimeoutException(Exception):
    """A time-out of a name like the SDK's, defined outside the SDK."""


OtherTimeoutException.__name__ = "TimeoutException"
OtherTimeoutException.__module__ = "another_sdk.errors"


def sdk_error(name):
    import e2b

    return getattr(e2b, name)("sandbox went away")


# (the failure, what the provider says of it: None for nothing beyond the
# error's own text)
FAILURE_ACCOUNTS = {
    "the SDK's time-out": (lambda: sdk_error("TimeoutException"),
                           "E2B sandbox timed out and is no longer reachable. Increase 'sandbox_timeout' in your "
                           "MirelComputerUseConfig to avoid this. Detail: sandbox went away"),
    "another error of the SDK": (lambda: sdk_error("NotFoundException"), None),
    "the host's time-out": (lambda: TimeoutError("sandbox went away"), None),
    "a time-out named alike outside the SDK": (lambda: OtherTimeoutException("sandbox went away"), None),
}  # fmt: skip


@pytest.mark.parametrize("failure, account", FAILURE_ACCOUNTS.values(), ids=FAILURE_ACCOUNTS.keys())
async def test_the_provider_gives_its_account_of_a_time_out(sandbox, logs, failure, account):
    assert sandbox.describe_failure(failure()) == account
    expected = [("warning", "e2b_timeout", {"error": "sandbox went away"})] if account else []
    assert logs.records == expected


async def test_trace_lines_of_actions(live, e2b_script, trace):
    await live.click(10, 20)
    await live.screenshot()
    await live.keypress("ctrl-c")
    await live.scroll(5, 5, 0, -2)
    await live.drag([{"x": 1, "y": 2}, {"x": 3, "y": 4}])
    await live.left_mouse_down()
    await live.wait(0)
    await live.write_file("/f", b"")
    await live.read_file("/f")
    await live.run_command("echo hi")
    await live.get_cursor_position()
    assert trace() == [
        "[E2BSandbox] click(x=10, y=20, button='left')",
        "[E2BSandbox] screenshot()",
        "[E2BSandbox] keypress(keys=['ctrl', 'c'], normalised=['control', 'c'])",
        "[E2BSandbox] scroll(x=5, y=5, scroll_x=0, scroll_y=-2)",
        "[E2BSandbox] scroll→e2b(direction='down', amount=2)",
        "[E2BSandbox] drag(fr=(1, 2), to=(3, 4))",
        "[E2BSandbox] left_mouse_down(x=None, y=None)",
        "[E2BSandbox] wait(ms=0)",
        "[E2BSandbox] write_file(path='/f', size=0)",
        "[E2BSandbox] read_file(path='/f')",
        "[E2BSandbox] run_command(cmd='echo hi')",
        "[E2BSandbox] get_cursor_position()",
    ]


async def test_trace_line_precedes_a_failing_call(live, e2b_script, trace):
    e2b_script.fail("commands.run", RuntimeError("x"))
    with pytest.raises(RuntimeError):
        await live.click(1, 2, "left")
    assert trace() == ["[E2BSandbox] click(x=1, y=2, button='left')"]


async def test_trace_shows_the_length_of_typed_text_never_the_text(live, e2b_script, trace):
    e2b_script.fail("write", RuntimeError("write failed"))
    await live.type("hunter2")
    e2b_script.fail("commands.run", RuntimeError("xclip missing"))
    await live.type("pässwörd")
    lines = trace()
    assert lines[0] == "[E2BSandbox] type(length=7)"
    assert lines[1] == "[E2BSandbox] type_fallback(length=7, error=\"RuntimeError('write failed')\")"
    assert lines[2] == "[E2BSandbox] type(length=8)"
    assert lines[3].startswith("[E2BSandbox] type_fallback(length=8, error=")
    joined = "\n".join(lines)
    for secret in ("hunter2", "pässwörd", base64.b64encode("pässwörd".encode()).decode()):
        assert secret not in joined


async def test_trace_of_provisioning_never_shows_credentials(sandbox, e2b_script, logs, trace, sleeps):
    await sandbox.provision()
    lines = trace()
    assert lines == ["[E2BSandbox] Sandbox.create(template='desktop', timeout=600)", "[E2BSandbox] stream.start()"]
    key = e2b_script.handles[0].stream.key
    text = "\n".join(lines) + repr(logs.records)
    assert API_KEY not in text and key not in text


def test_dbg_renders_fields_in_call_order(monkeypatch, capsys):
    monkeypatch.setattr(e2b_module, "_DEBUG", True)
    e2b_module._dbg("act", z=1, a="it's", b='say "hi"', c="line\nbreak\t", d=None, e=0.1, f=(1, 2), g=[True], h=ValueError("v"))
    assert capsys.readouterr().err == (
        "[E2BSandbox] act(z=1, a=\"it's\", b='say \"hi\"', c='line\\nbreak\\t', d=None, e=0.1, f=(1, 2), g=[True], "
        "h=ValueError('v'))\n"
    )
    monkeypatch.setattr(e2b_module, "_DEBUG", False)
    e2b_module._dbg("silent", x=1)
    assert capsys.readouterr().err == ""


async def test_no_trace_when_off(live, e2b_script, capsys, monkeypatch):
    monkeypatch.setattr(e2b_module, "_DEBUG", False)
    capsys.readouterr()
    await live.click(1, 2)
    await live.type("x")
    await live.snapshot()
    await live.destroy()
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    ("value", "on"),
    [("1", True), ("true", True), ("TRUE", True), ("Yes", True), ("on", False), ("2", False), ("", False), (" 1", False), (None, False)],
)
def test_debug_switch_is_read_from_the_environment_at_load(run_python, value, on):
    env = {} if value is None else {"MRCU_E2B_DEBUG": value}
    proc = run_python(
        """
        import os
        import mirel_computer_use.sandbox.e2b as m
        os.environ["MRCU_E2B_DEBUG"] = "0" if m._DEBUG else "1"  # later changes have no effect
        print(m._DEBUG)
        m._dbg("probe", x=1)
        """,
        env=env,
    )
    assert proc.stdout.strip() == str(on)
    assert ("[E2BSandbox] probe(x=1)" in proc.stderr) is on


# -- live stream readiness ----------------------------------------------------------


class UrlSandbox(E2BSandbox):
    """The provider with a stream URL of the test's choosing (the probe reads
    `stream_url` through attribute lookup)."""

    url = None

    @property
    def stream_url(self):
        return self.url


@pytest.fixture
async def probe_target(e2b_script):
    s = UrlSandbox(make_config())
    yield s
    await s.destroy()


@pytest.fixture
async def clock(monkeypatch):
    """A virtual clock for the loop: asyncio.sleep advances it at once."""
    loop = asyncio.get_running_loop()
    state = SimpleNamespace(now=loop.time(), sleeps=[])
    real_sleep = asyncio.sleep

    async def sleep(delay, result=None):
        state.sleeps.append(delay)
        state.now += max(delay, 0)
        await real_sleep(0)
        return result

    monkeypatch.setattr(loop, "time", lambda: state.now)
    monkeypatch.setattr(asyncio, "sleep", sleep)
    return state


class ViewerServer:
    """An HTTP server on 127.0.0.1 answering each connection with the next
    status of `statuses` (None: close without answering)."""

    def __init__(self, statuses):
        self.statuses = list(statuses)
        self.requests = []

    async def handle(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        self.requests.append(head.decode())
        status = self.statuses.pop(0) if self.statuses else 200
        if status is not None:
            writer.write(f"HTTP/1.1 {status} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok".encode())
            await writer.drain()
        writer.close()

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()


async def test_ready_when_the_viewer_page_answers(probe_target, trace):
    async with ViewerServer([200]) as server:
        probe_target.url = f"http://127.0.0.1:{server.port}/vnc.html?autoconnect=true&password=s3cret"
        assert await probe_target.wait_for_stream_ready() is True
    request = server.requests[0].split("\r\n")
    assert request[0] == "GET /vnc.html HTTP/1.1"
    assert f"Host: 127.0.0.1:{server.port}" in request
    assert "s3cret" not in server.requests[0]  # the key stays in the URL
    assert trace() == [f"[E2BSandbox] wait_for_stream_ready(status='ready', url='http://127.0.0.1:{server.port}/vnc.html')"]


async def test_only_a_success_answer_counts(probe_target, clock):
    async with ViewerServer([502, None, 404, 200]) as server:
        probe_target.url = f"http://127.0.0.1:{server.port}"
        assert await probe_target.wait_for_stream_ready() is True
    assert len(server.requests) == 4
    assert server.requests[0].startswith("GET / HTTP/1.1\r\n")
    assert clock.sleeps == [0.5, 1.0, 2.0]


async def test_refused_port_is_polled_with_back_off_until_the_budget_is_spent(probe_target, clock, monkeypatch, trace):
    attempts = []
    real_open = asyncio.open_connection

    async def recording_open(*args, **kwargs):
        attempts.append(round(clock.now - start, 3))
        return await real_open(*args, **kwargs)

    monkeypatch.setattr(asyncio, "open_connection", recording_open)
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there
    probe_target.url = f"http://127.0.0.1:{port}/vnc.html?password=k"
    start = clock.now
    assert await probe_target.wait_for_stream_ready() is False
    assert attempts == [0, 0.5, 1.5, 3.5, 7.5, 11.5]
    assert clock.sleeps == [0.5, 1.0, 2.0, 4.0, 4.0, 3.5]
    assert trace() == [f"[E2BSandbox] wait_for_stream_ready(status='timeout', url='http://127.0.0.1:{port}/vnc.html')"]


@pytest.mark.parametrize("budget", [0, -1.0])
async def test_no_budget_makes_no_attempt(probe_target, monkeypatch, trace, budget):
    async def never(*args, **kwargs):
        raise AssertionError("connected")

    monkeypatch.setattr(asyncio, "open_connection", never)
    probe_target.url = "http://127.0.0.1:9/vnc.html"
    assert await probe_target.wait_for_stream_ready(budget) is False
    assert trace() == ["[E2BSandbox] wait_for_stream_ready(status='timeout', url='http://127.0.0.1:9/vnc.html')"]


async def test_no_stream_url_answers_false_at_once(probe_target, trace):
    assert await probe_target.wait_for_stream_ready() is False
    assert trace() == []


@pytest.mark.parametrize(
    ("url", "host", "port", "tls"),
    [
        ("https://6080-sbx.e2b.app/vnc.html?password=k", "6080-sbx.e2b.app", 443, True),
        ("HTTPS://Host.Example/vnc.html", "host.example", 443, True),
        ("http://host.example/vnc.html", "host.example", 80, False),
        ("ftp://host.example/", "host.example", 80, False),
        ("http://host.example:6080/vnc.html", "host.example", 6080, False),
        ("https://host.example:0/vnc.html", "host.example", 443, True),
        ("http://user:pw@host.example:81/", "host.example", 81, False),
        ("http://[::1]:8080/", "::1", 8080, False),
        ("vnc.html", "", 80, False),
        ("https:///vnc.html", "", 443, True),
    ],
)
async def test_probe_target(probe_target, clock, monkeypatch, url, host, port, tls):
    seen = []

    async def refuse(h, p, **kwargs):
        seen.append((h, p, kwargs.get("ssl") is not None, kwargs.get("server_hostname")))
        raise ConnectionRefusedError()

    monkeypatch.setattr(asyncio, "open_connection", refuse)
    probe_target.url = url
    assert await probe_target.wait_for_stream_ready(0.1) is False
    assert seen == [(host, port, tls, (host or None) if tls else None)]


@pytest.mark.parametrize("url", ["http://host.example:99999/", "http://host.example:port/"])
async def test_malformed_port_fails_before_any_attempt(probe_target, url):
    probe_target.url = url
    with pytest.raises(ValueError):
        await probe_target.wait_for_stream_ready()


async def test_a_silent_server_is_not_ready(probe_target):
    hold = asyncio.Event()

    async def silent(reader, writer):
        await hold.wait()
        writer.close()

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    try:
        probe_target.url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
        assert await probe_target.wait_for_stream_ready(0.2) is False
    finally:
        hold.set()
        server.close()
        await server.wait_closed()


async def test_cancelling_the_wait_ends_it(probe_target, clock, monkeypatch):
    entered = asyncio.Event()

    async def hang(*args, **kwargs):
        entered.set()
        await asyncio.Event().wait()

    monkeypatch.setattr(asyncio, "open_connection", hang)
    probe_target.url = "http://127.0.0.1:9/"
    task = asyncio.create_task(probe_target.wait_for_stream_ready())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.fixture(scope="module")
def tls_certificate(tmp_path_factory):
    import shutil
    import subprocess

    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem"),
         "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True,
    )  # fmt: skip
    return d / "cert.pem", d / "key.pem"


@pytest.mark.parametrize("trusted", [True, False])
async def test_https_viewer_must_present_a_trusted_certificate(probe_target, clock, tls_certificate, monkeypatch, trusted):
    import ssl

    cert, key = tls_certificate
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if trusted:
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    else:
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    viewer = ViewerServer([200] * 10)
    server = await asyncio.start_server(viewer.handle, "127.0.0.1", 0, ssl=context)
    try:
        probe_target.url = f"https://localhost:{server.sockets[0].getsockname()[1]}/vnc.html"
        assert await probe_target.wait_for_stream_ready(1.0) is trusted
        assert bool(viewer.requests) is trusted
    finally:
        server.close()
        await server.wait_closed()


# -- what the desktop says about its screen ---------------------------------------------


@pytest.mark.parametrize(("shot", "size", "error"), HOSTILE_SCREENS.values(), ids=HOSTILE_SCREENS.keys())
async def test_hostile_screen_answers_are_desktop_errors_naming_them(sandbox, e2b_script, shot, size, error):
    await sandbox.provision()
    if size is not None:
        e2b_script.results["get_screen_size"] = size
        with pytest.raises(DesktopError, match=error):
            await sandbox.get_dimensions()
        with pytest.raises(DesktopError, match=error):
            await sandbox.click(1, 1)
    if shot is not None:
        e2b_script.results["screenshot"] = bytearray(shot)
    with pytest.raises(DesktopError, match=error):
        await sandbox.screenshot()
    assert [c for c in e2b_script.calls if c.name == "commands.run" and "xdotool" in c.args[0]] == []  # no input was sent
    assert [handle.captures for handle in e2b_script.handles] == [{}]  # no capture left behind


# The most bytes a capture of the 1024x768 screen may have: an image of
# twice its size, four bytes a pixel, stored without compression.
CAPTURE_LIMIT = ((2048 * 4 + 1) * 1536) * 9 // 8 + 2**20


async def test_a_screenshot_is_a_capture_read_back_through_the_bounded_read(live, e2b_script):
    assert base64.b64decode(await live.screenshot()) == TINY_PNG
    capture, shot, read, removed = shapes(e2b_script, with_threads=True)
    path = read[1][0]
    assert re.fullmatch(r"/tmp/screenshot-[0-9a-f-]{36}\.png", path)
    # The SDK's own capture, and the stat question in the same command.
    assert capture[:3] == ("commands.run", (f"scrot --pointer {path} && stat -L -c '%F %s' -- '{path}'",), {})
    assert shot[:3] == ("screenshot", (), {})  # the desktop takes the screen
    assert read[:3] == ("files.read", (path, "stream"), {"request_timeout": 60.0 + CAPTURE_LIMIT / 2**20})
    assert removed[:3] == ("files.remove", (path,), {})
    assert all(call[3].startswith("mrcu-e2b") for call in (capture, read, removed))


@pytest.mark.parametrize(
    ("answer", "content", "error"),
    [
        (stat_answer(600 * 2**20), b"", f"capture of {600 * 2**20} bytes is larger than a PNG image of 2048x1536 pixels can be"),
        (stat_answer(0, "character special file"), b"", "capture is a character special file, not a regular file"),
        (stat_answer(0, "fifo"), b"", "capture is a fifo, not a regular file"),
        # The file grew, or was swapped, after the question: the download stops.
        (stat_answer(100), b"\0" * (CAPTURE_LIMIT + 1), f"capture of more than {CAPTURE_LIMIT} bytes is larger than a PNG image of 2048x1536 pixels can be"),
    ],
    ids=["a large file", "a device", "a fifo", "swapped after the question"],
)
async def test_a_capture_that_is_no_image_of_the_screen_is_refused_and_removed(live, e2b_script, answer, content, error):
    e2b_script.results["commands.run"] = answer
    e2b_script.results["files.read"] = bytearray(content)
    with pytest.raises(DesktopError, match=f"^screenshot {error}; it was not read$"):
        await live.screenshot()
    downloads = [] if not content else ["files.read"]
    assert e2b_script.names() == ["commands.run", *downloads, "files.remove"]


async def test_a_screenshot_larger_than_the_measured_screen_measures_it_again(live, e2b_script):
    # The screen grew after it was measured (1024x768): the larger image is
    # taken once the new size allows it, and refused while it does not.
    e2b_script.results["screenshot"] = bytearray(png(2500, 1600))
    with pytest.raises(DesktopError, match=r"^screenshot of 2500x1600 pixels is larger than the 2048x1536 pixels"):
        await live.screenshot()
    e2b_script.results["get_screen_size"] = (1280, 800)
    assert base64.b64decode(await live.screenshot()) == png(2500, 1600)
    assert await live.get_dimensions() == (1280, 800)
    measures = [c.name for c in e2b_script.calls if c.name in ("screenshot", "get_screen_size")]
    assert measures == ["screenshot", "get_screen_size", "screenshot", "get_screen_size", "get_screen_size"]


# -- the SDK's own commands, through the bounded channel ----------------------------------------------


class Answers:
    """The SDK's command runner as the real SDK's own helpers meet it behind
    the provider's channel: each command, refused unless it comes in the
    channel's shape (e2b_fakes.outside_channel), is answered by
    `answer(cmd)`, an iterable of (stdout, stderr) pieces; `drawn` counts
    the bytes handed out and `killed` the commands ended early."""

    def __init__(self, answer):
        from e2b_fakes import outside_channel

        self._check = outside_channel
        self.answer = answer
        self.lines, self.drawn, self.killed = [], 0, 0

    def run(self, cmd, background=None, on_stdout=None, on_stderr=None, *, retain_output=True, **options):
        self._check(cmd, background, retain_output)
        self.lines.append(cmd)
        runner = self

        class Handle:
            pid = 1

            def __iter__(self):
                for out, err in runner.answer(cmd):
                    if out or err:
                        runner.drawn += len(out or err)
                        yield (out, err, None)

            def wait(self, **_):
                return CommandResult(stdout=None, stderr=None, exit_code=0, error=None)

            def kill(self):
                runner.killed += 1
                return True

            def disconnect(self):
                pass

        return Handle()


def real_desktop(answer):
    """An object of the real SDK's Sandbox class made the provider's way (its
    bounded subclass), over `Answers(answer)` in place of its connection."""
    import e2b_desktop

    bounded = e2b_module._bounded_sdk(e2b_desktop.Sandbox)
    assert issubclass(bounded, e2b_desktop.Sandbox)
    desktop = object.__new__(bounded)
    desktop._commands = runner = Answers(answer)
    desktop._display = ":0"
    return desktop, runner


XRANDR = "Screen 0: minimum 8 x 8, current 1024 x 768, maximum 32767 x 32767\nXVFB-0 connected 1024x768+0+0 0mm x 0mm\n"
CALLS = {
    "get_screen_size": (lambda d: d.get_screen_size(), XRANDR, (1024, 768)),
    "get_cursor_position": (lambda d: d.get_cursor_position(), "x:12 y:34 screen:0 window:5", (12, 34)),
    "write": (lambda d: d.write("hello"), "", None),
    "its readiness checks": (lambda d: d._wait_and_verify("pgrep -x xfce4-session", lambda r: r.exit_code == 0), "", True),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_the_real_sdks_own_commands_go_through_the_bounded_channel(call):
    act, answer, expected = call
    # A profile's lines first, as a desktop may print them before anything.
    desktop, runner = real_desktop(lambda cmd: [("welcome!\n" * 100, None), (answer, None)])
    assert act(desktop) == expected
    assert runner.lines and runner.killed == 0


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_flooded_answer_to_the_real_sdk_is_ended_at_the_limit(call):
    act, _, _ = call
    piece = "x" * 65536

    def flood(cmd):
        while True:  # only the channel's limit ends it
            yield (piece, None)

    desktop, runner = real_desktop(flood)
    with pytest.raises(DesktopError, match=r"^the command's output passed 8388608 bytes, "):
        act(desktop)
    assert runner.killed == 1 and runner.drawn <= 8 * 2**20 + len(piece)


def test_the_real_sdks_servers_keep_no_output():
    # A command the SDK starts in the background (its X server, the XFCE
    # session) goes on as the SDK's own handle, keeping nothing.
    desktop, runner = real_desktop(lambda cmd: [])
    handle = desktop.commands.run("startxfce4", background=True, timeout=0)
    assert handle.pid == 1 and runner.lines == ["startxfce4"]


async def test_every_desktop_the_provider_makes_runs_its_commands_through_the_channel(live, e2b_script):
    handle = live._sandbox
    assert type(handle).__name__ == "BoundedRecordingSandbox"
    assert type(handle.commands).__name__ == "_BoundedCommands" and handle.commands._inner is handle._commands


SOURCES = Path(__file__).resolve().parents[1] / "src" / "mirel_computer_use" / "sandbox"


def functions_of(path):
    """(function name, body lines) of each function defined at the top level
    of a C++ source (the project's layout: the definition starts at column
    0 and ends at a closing brace there)."""
    name, body = None, []
    for line in path.read_text().splitlines():
        start = re.match(r"[A-Za-z].*?\b(\w+)\(.*\)\s*(const\s*)?\{$", line)
        if name is None and start:
            name, body = start.group(1), []
        elif name is not None and line == "}":
            yield name, body
            name = None
        elif name is not None:
            body.append(line)


# (what a source may write, the functions where it may) for the two
# providers: their SDK's command runner is run only by the bounded channel,
# and E2B desktops are made only from the bounded class.
CHANNEL = {
    "e2b": [(r'\.attr\("run"\)', {"run_on_desktop", "bounded_run"}), (r'\.attr\("create"\)', {"create_desktop"})],
    "opensandbox": [(r'\.attr\("commands"\)\.attr\("run"\)', {"execute"})],
}


@pytest.mark.parametrize("provider", CHANNEL)
def test_a_provider_source_runs_commands_only_through_the_bounded_channel(provider):
    sources = sorted(SOURCES.glob(f"{provider}*.cpp"))
    assert sources
    for pattern, allowed in CHANNEL[provider]:
        where = {name for path in sources for name, body in functions_of(path) if any(re.search(pattern, line) for line in body)}
        assert where <= allowed, f"{pattern} outside the bounded channel, in: {sorted(where - allowed)}"
    for path in sources:
        text = path.read_text()
        assert "_commands" not in text.replace("bounded_commands", ""), f"{path.name} reaches the SDK's runner behind the channel"
        if provider == "e2b":
            # Every creation goes through the bounded subclass.
            assert re.findall(r'(\w+)\([^()]*\)\.attr\("create"\)', text) in ([], ["bounded_sdk"])
