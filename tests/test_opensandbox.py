"""OpenSandboxComputer's lifecycle on the real SDK against the stand-in
server: provision, steady-state connection, teardown, snapshots and
restore, failures injected at the server, cancellation."""

import asyncio
import shutil
import threading

import pytest
from checkout_kit import install_hint, says

from mirel_computer_use.errors import DesktopError, ResumeError, SandboxProvisionError, SnapshotError


@pytest.fixture
def make(opensandbox_config, opensandbox_server):
    from mirel_computer_use.sandbox.opensandbox import OpenSandboxComputer

    before = set(opensandbox_server.sandboxes)
    yield lambda **overrides: OpenSandboxComputer(opensandbox_config(**overrides))
    # Whatever a failing test left running is ended here.
    for sid in set(opensandbox_server.sandboxes) - before:
        opensandbox_server.kill(sid)


@pytest.fixture
async def computer(make, opensandbox_server):
    c = make()
    try:
        yield c
    finally:
        await c.destroy()
        assert c.sandbox_id not in opensandbox_server.sandboxes


@pytest.fixture
def events(monkeypatch):
    """The provider's log events as (level, event, fields)."""
    import mirel_computer_use.sandbox.opensandbox as module

    seen = []

    class Recorder:
        def __getattr__(self, level):
            return lambda event, **fields: seen.append((level, event, fields))

    monkeypatch.setattr(module, "logger", Recorder())
    return seen


def names(events):
    return [name for _, name, _ in events]


# -- construction -------------------------------------------------------------------------


def test_construction_copies_the_settings(make):
    from mirel_computer_use.sandbox.opensandbox import _DEFAULT_IMAGE

    a, b = make(sandbox_image="", sandbox_timeout=10**7), make(sandbox_image="my/desktop:1")
    assert a._image == _DEFAULT_IMAGE and b._image == "my/desktop:1"
    assert a._timeout == 10**7
    assert a._screenshot_tmp != b._screenshot_tmp and len(a._screenshot_tmp) == 30
    assert (a.supports_persistence, a.deletes_snapshots, a.sandbox_id, a.stream_url) == (True, True, None, None)
    assert a.model_dump() == {"type": "OpenSandboxComputer"}


def test_without_the_sdk_the_module_loads_and_construction_says_what_to_install(run_python):
    out = run_python(
        """
        from mirel_computer_use.config import MirelComputerUseConfig
        from mirel_computer_use.errors import SandboxProvisionError
        from mirel_computer_use.sandbox.opensandbox import OpenSandboxComputer

        def failure(call):
            try:
                call()
            except Exception as e:
                return [type(e).__name__, str(e), type(e.__cause__).__name__]
            return None

        print(failure(lambda: OpenSandboxComputer(MirelComputerUseConfig())))
        # The SDK names a boot uses are looked up there again.
        print(failure(lambda: OpenSandboxComputer.__new__(OpenSandboxComputer)._import_sdk(SandboxProvisionError)))
        """,
        block=("opensandbox",),
    ).stdout.splitlines()
    install = install_hint("opensandbox")
    assert out == [
        str(["ImportError", f"opensandbox package is required for sandbox='opensandbox'. {install}", "ModuleNotFoundError"]),
        str(["SandboxProvisionError", f"opensandbox package is required. {install}", "ModuleNotFoundError"]),
    ]


@pytest.mark.parametrize(
    ("ms", "slept"),
    [(1000, 1.0), (250, 0.25), (0, 0.0), (-5, 0.0), (10**12, 60.0), (2**70, 60.0), (float("inf"), 60.0),
     ("5", None), (b"5", None), (None, None), (float("nan"), None)],
)
async def test_waits_are_numbers_cut_to_a_minute(make, monkeypatch, ms, slept):
    recorded = []

    async def sleep(seconds):
        recorded.append(seconds)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    c = make()
    if slept is None:
        with pytest.raises(DesktopError, match="^ms must be a number"):
            await c.wait(ms)
        assert recorded == []
    else:
        await c.wait(ms)
        assert recorded == [slept]


async def test_before_provisioning(make):
    c = make()
    assert await c.get_dimensions() == (1280, 800)
    assert await c.get_current_url() == ""
    with pytest.raises(DesktopError, match="^xdotool/scrot command error: "):
        await c.move(1, 2)
    with pytest.raises(SnapshotError, match="^Cannot snapshot: OpenSandbox is not provisioned.$"):
        await c.snapshot()
    with pytest.raises(NotImplementedError, match="OpenSandboxComputer does not support get_cursor_position"):
        await c.get_cursor_position()
    await c.destroy()  # nothing to do


@pytest.mark.parametrize(
    "url, api_key, warned",
    [
        ("http://192.0.2.7:8080", "k", True),
        ("192.0.2.9:8080", "k", True),
        ("https://192.0.2.7", "k", False),
        ("http://127.0.0.1:8080", "k", False),
        ("http://localhost:8080", "k", False),
        ("http://192.0.2.8", None, False),
    ],
)
def test_plain_http_with_an_api_key_warns_once(make, events, url, api_key, warned):
    from opensandbox.config import ConnectionConfig

    c = make(opensandbox_url=url, opensandbox_api_key=api_key)
    for _ in range(2):
        protocol, domain, config = c._resolve_connection(ConnectionConfig, request_timeout=7)
    assert config.request_timeout.total_seconds() == 7
    assert [name for _, name, _ in events].count("opensandbox_plain_http_api_key") == (1 if warned else 0)


@pytest.mark.parametrize(
    "endpoint, domain, expected",
    [
        ("127.0.0.1:6080", "192.0.2.7:8080", "http://192.0.2.7:6080/vnc.html"),
        ("localhost/proxy/6080", "192.0.2.7:8080", "http://192.0.2.7/proxy/6080/vnc.html"),
        ("127.0.0.1:8080/a/b", "192.0.2.7", "http://192.0.2.7:8080/a/b/vnc.html"),
        ("10.1.2.3:6080", "192.0.2.7", "http://10.1.2.3:6080/vnc.html"),
        ("LOCALHOST:6080", "192.0.2.7", "http://LOCALHOST:6080/vnc.html"),
    ],
)
async def test_view_address(make, monkeypatch, endpoint, domain, expected):
    class Endpoint:
        pass

    class Handle:
        id = "sbx-1"

        async def get_endpoint(self, port):
            assert port == 6080
            e = Endpoint()
            e.endpoint = endpoint
            return e

    c = make()
    c._sandbox = Handle()

    async def nothing(*args):
        return None

    monkeypatch.setattr(type(c), "_setup_desktop", nothing)
    monkeypatch.setattr(type(c), "_wait_for_display", nothing)
    await c._bring_up_after_create("http", domain)
    assert c.stream_url.split("?")[0] == expected
    assert c.sandbox_id == "sbx-1"
    c._sandbox = None


@pytest.mark.parametrize(
    "status, expected",
    [
        (302, "OpenSandbox lifecycle API returned HTTP 302 (redirect). Requests go to http://h/v1/\u2026"),
        (399, "HTTP 399 (redirect)"),
        (299, "op failed: opensandbox.exceptions.sandbox.SandboxApiException: "),
        (400, "op failed: opensandbox.exceptions.sandbox.SandboxApiException: "),
        (0, "op failed: opensandbox.exceptions.sandbox.SandboxApiException: "),
    ],
)
def test_api_failure_text(make, status, expected):
    from opensandbox.exceptions import SandboxApiException

    text = make()._describe_api_failure(SandboxApiException("nope", status_code=status), op="op", base="http://h/v1")
    assert expected in text
    assert ("MRCU_OPENSANDBOX_URL" in text) == (300 <= status < 400)


# -- provision and teardown ---------------------------------------------------------------


async def test_provision_moves_to_the_steady_state_handle_and_destroy_closes_it(computer, opensandbox_server, monkeypatch):
    from opensandbox import Sandbox

    closed = []
    original = Sandbox.close

    async def spy(self):
        closed.append(self)
        await original(self)

    monkeypatch.setattr(Sandbox, "close", spy)
    await computer.provision()
    body = opensandbox_server.create_requests[-1]
    assert body["image"]["uri"] == computer._image and body["timeout"] == 600
    assert computer.steady_state_degraded is False
    handle = computer._sandbox
    assert handle.connection_config.request_timeout.total_seconds() == 60
    sid = computer.sandbox_id
    assert sid in opensandbox_server.sandboxes
    await computer.destroy()
    assert closed == [handle]
    assert sid not in opensandbox_server.sandboxes
    assert (computer.stream_url, computer.sandbox_id) == (None, sid)


# A DELETE that fails is asked again within the destroy's retry window: a
# server back within it ends the sandbox; one that keeps failing leaves the
# failure (and the handle, for the exit's kill) where the runner reads it.
# The caller gets no error either way.
@pytest.mark.parametrize(("failures", "status"), [(1, 400), (3, 500), (None, 500)], ids=["once", "a short outage", "for good"])
async def test_a_failed_kill_is_asked_again_and_one_that_keeps_failing_is_kept(computer, opensandbox_server, events, monkeypatch,
                                                                               failures, status):
    import mirel_computer_use.sandbox.base as base

    monkeypatch.setattr(base, "_DESTROY_RETRY_SECONDS", 5.0)  # tries at 0, 0.5, 1.5 and 3.5 s
    await computer.provision()
    sid = computer.sandbox_id
    fault = opensandbox_server.inject("kill_sandbox", status=status, times=failures)
    await computer.destroy()
    assert computer.stream_url is None
    if failures is not None:
        assert fault.hits == failures
        assert computer._sandbox is None and sid not in opensandbox_server.sandboxes
        assert getattr(computer, "_destroy_failed", None) is None
        assert names(events)[-1] == "sandbox_destroyed"
    else:
        assert fault.hits >= 2 and sid in opensandbox_server.sandboxes
        assert computer._sandbox is not None and computer.sandbox_id == sid
        assert "injected failure" in computer._destroy_failed
        assert "sandbox_destroy_error" in names(events)
    opensandbox_server.kill_all()


# The server away while a sandbox is destroyed, every connection reset (the
# web client's error then has no text of its own): an outage of 8 s ends
# within the destroy's retry window and the sandbox goes; one that outlasts
# it leaves a failure that names the transport's error, in the warning too.
@pytest.mark.parametrize("seconds", [8.0, None], ids=["8 s", "outlasting the retries"])
async def test_an_outage_at_teardown(computer, opensandbox_server, events, monkeypatch, seconds):
    import mirel_computer_use.sandbox.base as base

    if seconds is None:
        monkeypatch.setattr(base, "_DESTROY_RETRY_SECONDS", 0.0)  # one try: the SDK's own retries
    await computer.provision()
    sid = computer.sandbox_id
    outage = opensandbox_server.outage(seconds)
    try:
        await computer.destroy()
        came_back = outage.ended.is_set()  # a request came after it
    finally:
        outage.end()
    assert f"DELETE /v1/sandboxes/{sid}" in [path for _, path in outage.reset]
    if seconds is not None:
        assert came_back
        assert computer._sandbox is None and sid not in opensandbox_server.sandboxes
        assert getattr(computer, "_destroy_failed", None) is None
        assert names(events)[-1] == "sandbox_destroyed"
    else:
        assert sid in opensandbox_server.sandboxes
        reason = computer._destroy_failed
        assert "caused by httpx.ReadError: no detail" in reason, reason
        [warning] = [fields for level, name, fields in events if name == "sandbox_destroy_error"]
        assert warning["error"] == reason and warning["sandbox_id"] == sid


@pytest.mark.parametrize(
    ("case", "server_proxy"),
    [
        # Commands go to the sandbox itself, and one is held there: the
        # server drops the sandbox at once but answers the DELETE only once
        # the sandbox's command service has wound down.
        ("command service hangs", False),
        ("already ended", True),
    ],
)
async def test_a_sandbox_the_server_no_longer_has_is_destroyed(case, server_proxy, opensandbox_config, opensandbox_server,
                                                               scripted_agent, fake_recorder, captured_logs):
    from runtime_kit import SESSION_ID, MemoryStore
    from session_kit import other_tasks

    from mirel_computer_use.agent.runner import AgentRunner

    connections, threads = opensandbox_server.client_connections(), set(threading.enumerate())
    runner = AgentRunner(opensandbox_config(agent="scripted", opensandbox_server_proxy=server_proxy), MemoryStore(), SESSION_ID)
    await runner.prepare()
    sid = runner._sandbox.sandbox_id
    go_on, command = threading.Event(), None
    try:
        if case == "already ended":
            opensandbox_server.kill(sid)
        else:
            held = opensandbox_server.inject("command", hold=go_on)
            command = asyncio.ensure_future(runner._sandbox.run_command("true"))
            while not held.hits:
                await asyncio.sleep(0.01)
        await asyncio.wait_for(runner.cleanup(), 60)  # a hang guard only
        if command is not None:
            # The command still waiting is cut with the connection.
            [outcome] = await asyncio.wait_for(asyncio.gather(command, return_exceptions=True), 30)
            assert isinstance(outcome, DesktopError)
    finally:
        go_on.set()
    assert runner._sandbox is None and sid not in opensandbox_server.sandboxes
    assert [line for line in captured_logs if "destroy_error" in line["event"]] == []
    [destroyed] = [line for line in captured_logs if line["event"] == "sandbox_destroyed"]
    assert (destroyed["sandbox_id"], destroyed["already_ended"], destroyed["log_level"]) == (sid, case == "already ended", "info")
    assert opensandbox_server.client_connections() <= connections
    assert set(threading.enumerate()) - threads - opensandbox_server.threads() == set()
    assert other_tasks() == []
    if case != "already ended":  # the stand-in has dealt with the held command (and so ended the sandbox)
        while not held.answered.is_set():
            await asyncio.sleep(0.01)


async def test_refused_creation_is_a_resume_error_naming_the_server(computer, opensandbox_server):
    opensandbox_server.inject("create_sandbox", status=400, message="no capacity")
    creates = len(opensandbox_server.ops("create_sandbox"))
    with pytest.raises(ResumeError) as info:
        await computer.resume_from("snap-x")
    assert str(info.value).startswith("OpenSandbox resume from snapshot snap-x failed: opensandbox.exceptions")
    assert "no capacity" in str(info.value) and str(info.value).endswith(f"[{opensandbox_server.url}/v1]")
    assert info.value.__cause__ is not None
    assert len(opensandbox_server.ops("create_sandbox")) - creates == 1  # not retried


async def test_wrong_kind_is_refused_without_a_call(computer, opensandbox_server):
    before = len(opensandbox_server.requests)
    with pytest.raises(ResumeError, match=r"only supports kind='snapshot', got 'template'$"):
        await computer.resume_from("x", "template")
    assert len(opensandbox_server.requests) == before


async def test_failed_bring_up_kills_every_attempt(computer, opensandbox_server):
    opensandbox_server.inject_command(r"^mkdir -p /tmp/.X11-unix", exit_code=1, stderr="read-only", times=None)
    creates = len(opensandbox_server.ops("create_sandbox"))
    with pytest.raises(SandboxProvisionError) as info:
        await computer.provision()
    text = str(info.value)
    assert text.startswith("Desktop setup failed: mirel_computer_use.errors.DesktopError: Command failed: CommandExecError: 1")
    assert "password" not in text and "?" not in text  # the view address is shown without its query
    assert isinstance(info.value.__cause__, DesktopError)
    assert len(opensandbox_server.ops("create_sandbox")) - creates == 3  # retried as a provisioning failure
    assert opensandbox_server.sandboxes == {}
    assert computer._sandbox is None and computer.stream_url is None


async def test_unreachable_steady_state_connection_keeps_the_provisioning_handle(computer, opensandbox_server, monkeypatch, events):
    from opensandbox import Sandbox

    async def refuse(*args, **kwargs):
        raise ConnectionError("connect refused")

    monkeypatch.setattr(Sandbox, "connect", refuse)
    await computer.provision()
    assert computer.steady_state_degraded is True
    assert computer._sandbox.connection_config.request_timeout.total_seconds() == 300
    assert names(events).count("sandbox_reconnect_failed") == 1 and "sandbox_provisioned" in names(events)
    assert await computer.run_command("echo still") == "still"


# -- commands: time-outs, HTTP errors, cancellation ---------------------------------------


async def test_command_time_out_is_bounded(computer, opensandbox_server):
    await computer.provision()
    opensandbox_server.inject_command(r"sleep 1000", hang=True)
    loop = asyncio.get_running_loop()
    started = loop.time()
    with pytest.raises(DesktopError, match="no answer within"):
        await computer._run("sleep 1000", timeout=0.5)
    assert loop.time() - started < 10
    assert opensandbox_server.commands[-1][2]["timeout"] == 500


async def test_http_error_on_a_command_is_a_desktop_error_sent_once(computer, opensandbox_server):
    await computer.provision()
    await computer.get_dimensions()  # the screen the click is checked against
    opensandbox_server.inject("command", status=503, times=None)
    before = len(opensandbox_server.ops("command"))
    with pytest.raises(DesktopError, match="^xdotool/scrot command error: "):
        await computer.click(5, 5)
    assert len(opensandbox_server.ops("command")) - before == 1


async def test_input_that_never_left_is_sent_once_more(make, opensandbox_server):
    c = make(opensandbox_server_proxy=False)
    try:
        await c.provision()
        sid = c.sandbox_id
        opensandbox_server.refuse_execd(sid)
        asyncio.get_running_loop().call_later(0.2, opensandbox_server.accept_execd, sid)
        await c.click(7, 8)
        assert [cmd for s, cmd, _ in opensandbox_server.commands if s == sid][-1].endswith("mousemove 7 8 click 1")
    finally:
        await c.destroy()


async def test_cancelled_command_is_a_cancellation(computer, opensandbox_server):
    await computer.provision()
    opensandbox_server.inject_command(r"click 1$", hang=True)
    task = asyncio.ensure_future(computer.click(9, 9))
    await asyncio.sleep(0.5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cancelled_provision_leaves_the_sandbox_to_destroy(computer, opensandbox_server):
    opensandbox_server.inject_command(r"^pgrep -x Xvfb", hang=True)
    sent = len(opensandbox_server.ops("command"))
    task = asyncio.ensure_future(computer.provision())
    for _ in range(100):
        await asyncio.sleep(0.1)
        if len(opensandbox_server.ops("command")) > sent:
            break
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert computer._sandbox is not None
    await computer.destroy()
    assert opensandbox_server.sandboxes == {}


# -- snapshots and restore ----------------------------------------------------------------


async def test_snapshot_restore_and_delete(make, opensandbox_server):
    source, restored = make(), make()
    try:
        await source.provision()
        await source.run_command("echo kept > /tmp/mark")
        ref = await source.snapshot()
        assert ref in opensandbox_server.snapshots and source._dimensions == (1280, 800)
        await source.destroy()

        # The copy keeps Xvfb's lock file but no process: the bring-up must
        # clear the stale lock to start the display again.
        await restored.resume_from(ref)
        assert opensandbox_server.create_requests[-1]["snapshotId"] == ref
        assert await restored.run_command("cat /tmp/mark") == "kept"
        assert await restored.run_command("xdotool getdisplaygeometry") == "1280 800"
        assert restored.stream_url and restored.stream_url != source.stream_url

        # Looked up on the live handle's service, or on a transient one.
        assert await restored.is_snapshot(ref) is True and await make().is_snapshot(ref) is True
        await restored.delete_snapshot(ref)
        assert ref not in opensandbox_server.snapshots
        await restored.delete_snapshot(ref)  # already gone: deleted
        assert await restored.is_snapshot(ref) is False and await make().is_snapshot(ref) is False
        with pytest.raises(SnapshotError, match=f"^OpenSandboxComputer does not confirm '{ref}' as one of its snapshots"):
            await make().release_ref(ref)
    finally:
        await source.destroy()
        await restored.destroy()


async def test_at_the_exit_the_sandbox_and_a_snapshot_it_took_go_through_the_blocking_sdk(computer, opensandbox_server):
    await computer.provision()
    sid = computer.sandbox_id
    ref = await computer.snapshot()
    # What the package's last pass at the interpreter's exit calls, where no
    # loop runs any more: blocking calls, each bounded.
    await asyncio.to_thread(computer._delete_snapshot_at_exit, ref, 5.0)
    await asyncio.to_thread(computer._destroy_at_exit, 5.0)
    assert ref not in opensandbox_server.snapshots
    assert sid not in opensandbox_server.sandboxes


async def test_delete_snapshot_failure_is_a_snapshot_error(make, opensandbox_server):
    for live in (False, True):
        c = make()
        try:
            if live:
                await c.provision()
            opensandbox_server.inject("delete_snapshot", status=409, message="disk busy")
            with pytest.raises(SnapshotError, match="disk busy") as info:
                await c.delete_snapshot("snap-1")
            assert info.value.__cause__ is not None
        finally:
            await c.destroy()


@pytest.mark.parametrize("image", ["", "acme/desktop:prod"])
async def test_is_snapshot_denies_the_image_without_asking(make, opensandbox_server, image):
    c = make(sandbox_image=image)
    asked = len(opensandbox_server.ops("get_snapshot"))
    assert await c.is_snapshot(c._image) is False
    assert len(opensandbox_server.ops("get_snapshot")) == asked


async def test_a_failed_snapshot_lookup_is_a_snapshot_error(make, opensandbox_server):
    opensandbox_server.inject("get_snapshot", status=500, message="catalogue down")
    with pytest.raises(SnapshotError, match=r"^OpenSandbox get_snapshot snap-1 failed: .*catalogue down") as info:
        await make().is_snapshot("snap-1")
    assert info.value.__cause__ is not None


async def test_failed_snapshot_is_deleted(computer, opensandbox_server):
    await computer.provision()
    opensandbox_server.inject("get_snapshot", status=409, times=None, message="status unavailable")
    before = set(opensandbox_server.snapshots)
    with pytest.raises(SnapshotError, match="^OpenSandbox create_snapshot failed: .*status unavailable") as info:
        await computer.snapshot()
    assert info.value.__cause__ is not None
    assert set(opensandbox_server.snapshots) == before


@pytest.mark.parametrize("held", ["create_snapshot", "get_snapshot"])
async def test_a_snapshot_whose_caller_was_cancelled_is_not_left(computer, opensandbox_server, held):
    """The caller is cancelled while a request of its snapshot is at the
    server, which goes on with it all the same (the create request makes the
    snapshot although nobody reads the answer): nobody will ever get that id,
    so the snapshot goes again before the cancellation reaches the caller."""
    await computer.provision()
    before = set(opensandbox_server.snapshots)
    go_on = threading.Event()
    fault = opensandbox_server.inject(held, hold=go_on)
    task = asyncio.ensure_future(computer.snapshot())
    while not fault.hits:
        await asyncio.sleep(0.01)
    task.cancel()
    # The cancellation is in (the call ends, or waits for the held request).
    await asyncio.wait({task}, timeout=0.2)
    go_on.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The server has done what the held request asked.
    while not fault.answered.is_set():
        await asyncio.sleep(0.01)
    left = set(opensandbox_server.snapshots) - before
    for snap_id in left:  # not for the next test on this server
        shutil.rmtree(opensandbox_server.snapshots.pop(snap_id).path, ignore_errors=True)
    assert not left


async def test_snapshot_reported_failed(computer, opensandbox_server, monkeypatch):
    await computer.provision()
    monkeypatch.setattr(opensandbox_server, "fail_new_snapshots", ("DiskFull", "no space left"))
    before = set(opensandbox_server.snapshots)
    with pytest.raises(SnapshotError, match=r"^OpenSandbox snapshot snap-\w+ failed: DiskFull no space left$"):
        await computer.snapshot()
    assert set(opensandbox_server.snapshots) == before


# -- creations whose answer is lost ------------------------------------------------------
#
# The server makes the sandbox or snapshot, and its answer is cut after its
# head or held past the request's time-out (the proxy in front of the
# stand-in): what the request made is found by the marker it carried and
# removed before the caller goes on; nothing else is touched.

CREATE_SANDBOX = "/v1/sandboxes"
CREATE_SNAPSHOT = "/v1/sandboxes/[^/]+/snapshots"


def lose_answer(proxy, path, how):
    release = threading.Event()
    fault = proxy.cut("POST", path) if how == "cut" else proxy.hold("POST", path, release)
    return fault, release


@pytest.fixture
async def source_snapshot(make, opensandbox_server):
    c = make()
    await c.provision()
    ref = await c.snapshot()
    await c.destroy()
    yield ref
    opensandbox_server.snapshots.pop(ref, None)


@pytest.mark.parametrize("how", ["cut", "held"])
@pytest.mark.parametrize("op", ["provision", "resume"])
async def test_a_sandbox_whose_create_answer_is_lost_is_removed_before_the_retry(make, opensandbox_server, opensandbox_proxy, events,
                                                                                  source_snapshot, op, how):
    before, creates = set(opensandbox_server.sandboxes), len(opensandbox_server.create_requests)
    c = make(opensandbox_url=opensandbox_proxy.url, sandbox_provision_timeout=5)
    fault, release = lose_answer(opensandbox_proxy, CREATE_SANDBOX, how)
    try:
        if op == "provision":
            await c.provision()  # the retry makes the one that is kept
            assert set(opensandbox_server.sandboxes) - before == {c.sandbox_id}
        else:
            with pytest.raises(ResumeError):  # a restore is not retried
                await c.resume_from(source_snapshot)
            assert set(opensandbox_server.sandboxes) == before
        assert fault.answered.is_set()
        bodies = opensandbox_server.create_requests[creates:]
        markers = [body["metadata"]["mrcu-creation"] for body in bodies]
        assert len(set(markers)) == len(bodies) and all(len(m) == 32 for m in markers)
        [removed] = [fields for _, name, fields in events if name == "opensandbox_creation_removed"]
        assert removed["creation_marker"] == markers[0] and len(removed["removed"]) == 1
        assert "opensandbox_creation_unresolved" not in names(events)
    finally:
        release.set()
        await c.destroy()
    assert set(opensandbox_server.sandboxes) == before
    assert getattr(c, "_destroy_failed", None) is None


async def test_a_snapshot_whose_create_answer_is_held_is_not_left(make, opensandbox_server, opensandbox_proxy, events):
    c = make(opensandbox_url=opensandbox_proxy.url, sandbox_request_timeout=3)
    try:
        await c.provision()
        before = set(opensandbox_server.snapshots)
        fault, release = lose_answer(opensandbox_proxy, CREATE_SNAPSHOT, "held")
        with pytest.raises(SnapshotError, match="^OpenSandbox create_snapshot failed"):
            await c.snapshot()
        release.set()
        assert fault.answered.is_set()
        assert set(opensandbox_server.snapshots) == before
        [removed] = [fields for _, name, fields in events if name == "opensandbox_creation_removed"]
        assert removed["kind"] == "snapshot" and removed["creation_marker"].startswith("mrcu-")
        # The next one is taken as usual.
        ref = await c.snapshot()
        assert set(opensandbox_server.snapshots) - before == {ref}
        opensandbox_server.snapshots.pop(ref)
    finally:
        await c.destroy()


async def test_a_creation_that_cannot_be_looked_up_is_named_and_fails_the_destroy(make, opensandbox_server, opensandbox_proxy,
                                                                                   events):
    """The server is down for the lookups of the lost creation, at its
    failure and at the destroy: its marker is named in a WARNING, the destroy
    reports it as a failure, and the exit's pass finds and ends it."""
    says('"opensandbox_creation_unresolved" (`creation_marker`)', 'reported as "sandbox_destroy_error" while still')
    before = set(opensandbox_server.sandboxes)
    c = make(opensandbox_url=opensandbox_proxy.url)
    opensandbox_proxy.cut("POST", CREATE_SANDBOX)
    # Every try of the SDK's own retries, until the exit.
    down = opensandbox_server.inject("list_sandboxes", status=503, times=None, message="lifecycle down")
    try:
        await c.provision()
        [unresolved] = [fields for level, name, fields in events if name == "opensandbox_creation_unresolved"]
        marker = unresolved["creation_marker"]
        assert "lifecycle down" in unresolved["error"]
        orphans = {sid for sid, record in opensandbox_server.sandboxes.items() if record.metadata.get("mrcu-creation") == marker}
        assert len(orphans) == 1
        looked_up = down.hits
        await c.destroy()
        assert down.hits > looked_up
        assert marker in c._destroy_failed and c.sandbox_id not in opensandbox_server.sandboxes
        assert set(opensandbox_server.sandboxes) - before == orphans
        opensandbox_server.clear_faults()
        await asyncio.to_thread(c._destroy_at_exit, 5.0)
        assert set(opensandbox_server.sandboxes) == before
    finally:
        for sid in set(opensandbox_server.sandboxes) - before:
            opensandbox_server.kill(sid)
