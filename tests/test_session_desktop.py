"""The desktop and sandbox accessors of a Layer 2 session.

The argument mapping is checked on the scripted sandbox; the operations
themselves on the real desktop of tests/desktop.py through the E2B provider
(over the desktop-backed E2B fake) with the local artifact store; the
deprecated checkpoint files on a real bash with a private /tmp."""
import asyncio
import base64
import contextlib
import io
import os
import shutil
import subprocess
import warnings
from pathlib import Path

import pytest
from runtime_kit import TINY_PNG, SandboxScript, ScriptedSandbox
from screen_kit import chunk, two_headers
from session_kit import assert_quiet, layer2_config

from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import DesktopError, SessionNotReadyError
from mirel_computer_use.registry import register_sandbox
from mirel_computer_use.session.manager import SessionManager
from mirel_computer_use.types import ResumeToken, SessionState as S

NOT_READY = "sandbox.prepare() must be called before using desktop methods. Call await session.sandbox.prepare() first."
DESKTOP_CALLS = {
    "move": (1, 2),
    "click": (1, 2),
    "drag": ((1, 2), (3, 4)),
    "scroll": ("up", 1),
    "type": ("x",),
    "keys": ("ctrl+c",),
    "screenshot": (),
    "cursor": (),
    "read_file": ("/a",),
    "write_file": ("/a", b"x"),
    "wait": (5,),
}


@pytest.fixture
def manager(scripted_sandbox, scripted_agent, fake_recorder, memory_stores):
    return SessionManager(layer2_config())


# --- readiness and argument mapping (scripted sandbox) ----------------------------------


@pytest.mark.parametrize("moment", ["before-prepare", "after-cleanup", "after-end"])
async def test_desktop_operations_need_a_live_sandbox(manager, scripted_sandbox, moment):
    session = await manager.create()
    async with session:
        if moment != "before-prepare":
            await session.sandbox.prepare()
            await session.sandbox.cleanup()
        if moment == "after-end":
            await session.sandbox.prepare()
    calls = len(scripted_sandbox.calls)
    for name, args in DESKTOP_CALLS.items():
        with pytest.raises(SessionNotReadyError) as refused:
            await getattr(session.desktop, name)(*args)
        assert str(refused.value) == NOT_READY
    for name in ("snapshot", "checkpoint", "get_checkpoint"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            with pytest.raises(SessionNotReadyError, match="^sandbox.prepare\\(\\) must be called first$"):
                await getattr(session.sandbox, name)(*(() if name == "snapshot" else ("label",)))
    assert len(scripted_sandbox.calls) == calls
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize("size", [16, 17])
async def test_read_file_of_a_provider_of_the_users_is_held_to_the_size_limit(scripted_sandbox, scripted_agent, fake_recorder,
                                                                               memory_stores, size):
    session = await SessionManager(layer2_config(max_retrieved_file_bytes=16)).create()
    async with session:
        await session.sandbox.prepare()
        scripted_sandbox.files["/a"] = b"x" * size
        if size <= 16:
            assert await session.desktop.read_file("/a") == b"x" * size
        else:
            with pytest.raises(DesktopError) as refused:
                await session.desktop.read_file("/a")
            assert str(refused.value) == "read_file refused '/a': 17 bytes, over max_retrieved_file_bytes (16)"
    await assert_quiet(scripted_sandbox)


CALL_MAPPING = [
    ("click", (10, 20), {"count": 2, "button": "right"}, ("double_click", (10, 20))),
    ("click", (10, 20), {"count": 3}, ("click", (10, 20, "left"))),
    ("click", (10, 20), {"count": 0, "button": "middle"}, ("click", (10, 20, "middle"))),
    ("scroll", ("up", 3), {}, ("scroll", (0, 0, 0, 3))),
    ("scroll", ("down", 3), {"at": (100, 200)}, ("scroll", (100, 200, 0, -3))),
    ("scroll", ("UP", 1), {}, ("scroll", (0, 0, 0, -1))),
    ("scroll", ("up", -2), {"at": ()}, ("scroll", (0, 0, 0, -2))),
    ("drag", ((1, 2), (3, 4)), {}, ("drag", ([{"x": 1, "y": 2}, {"x": 3, "y": 4}],))),
    ("keys", ("ctrl+c",), {}, ("keypress", ("ctrl+c",))),
    ("move", (5, 6), {}, ("move", (5, 6))),
    ("type", ("héllo",), {}, ("type", ("héllo",))),
    ("wait", (250,), {}, ("wait", (250,))),
]


@pytest.mark.parametrize(("name", "args", "kwargs", "expected"), CALL_MAPPING)
async def test_desktop_call_mapping(manager, scripted_sandbox, name, args, kwargs, expected):
    session = await manager.create()
    async with session:
        await session.sandbox.prepare()
        before = len(scripted_sandbox.calls)
        assert await getattr(session.desktop, name)(*args, **kwargs) is None
        # A position is first checked against the sandbox's own screen size.
        assert [c for c in scripted_sandbox.calls[before:] if c[0] != "get_dimensions"] == [expected]
    await assert_quiet(scripted_sandbox)


@pytest.mark.parametrize(("name", "args", "error"), [("drag", ((1,), (3, 4)), IndexError), ("scroll", ("up", 1, (1, 2, 3)), ValueError)])
async def test_malformed_positions(manager, name, args, error):
    session = await manager.create()
    async with session:
        await session.sandbox.prepare()
        with pytest.raises(error):
            await getattr(session.desktop, name)(*args)


async def test_screenshot_bytes_and_bad_base64(manager, scripted_sandbox):
    session = await manager.create()
    async with session:
        await session.sandbox.prepare()
        assert await session.desktop.screenshot() == TINY_PNG

        async def garbage(text=None):
            return "not*base64="

        scripted_sandbox.sandboxes[0].screenshot = garbage
        with pytest.raises(ValueError):
            await session.desktop.screenshot()


@contextlib.asynccontextmanager
async def screenshots_answered(manager, scripted_sandbox, answer):
    """A prepared session whose desktop answers every screenshot with `answer`."""
    session = await manager.create()
    async with session:
        await session.sandbox.prepare()

        async def screenshot(text=None):
            return answer

        scripted_sandbox.sandboxes[0].screenshot = screenshot
        yield session


def whole_groups(png):
    """`png` with a text chunk after its first IHDR whose length makes the
    image whole groups of base64 (a multiple of three bytes)."""
    text = b"x" * (-(len(png) + 12) % 3)
    return png[:33] + chunk(b"tEXt", text) + png[33:]


@pytest.mark.parametrize(
    "answer",
    [
        "screenshot failed: DISPLAY :0 not found",  # a lenient decoder made 24 bytes of it
        base64.b64encode(TINY_PNG).decode() + "\n",
        "iVBORw0K" + "\u00e9" + "GgoAAAA=",
        "<html>" + "x" * 5000 + "</html>",
        # Whole groups and then padding, which a lenient decoder drops: the
        # image behind it, never walked, has a second IHDR.
        base64.b64encode(whole_groups(two_headers((64, 48), (4000, 4000)))).decode() + "===",
    ],
    ids=["error-text", "trailing-newline", "non-ascii", "long", "padding-after-whole-groups"],
)
async def test_a_screenshot_text_that_is_no_base64_is_a_value_error(manager, scripted_sandbox, answer):
    async with screenshots_answered(manager, scripted_sandbox, answer) as session:
        with pytest.raises(ValueError) as raised:
            await session.desktop.screenshot()
        assert type(raised.value) is ValueError
        message = str(raised.value)
        assert message.startswith("desktop.screenshot failed: the sandbox returned text that is no base64: " + repr(answer[:30])[:-1])
        assert len(message) < 200


@pytest.mark.parametrize(
    ("answer", "expected"),
    [(None, "None"), (TINY_PNG, "bytes that are no base64 text"), (42, "a value of type int"), (base64.b64encode(TINY_PNG), TINY_PNG)],
    ids=["None", "raw-png", "int", "base64-as-bytes"],
)
async def test_a_screenshot_answer_that_is_no_base64_is_a_desktop_error(manager, scripted_sandbox, answer, expected):
    async with screenshots_answered(manager, scripted_sandbox, answer) as session:
        if isinstance(expected, bytes):
            assert await session.desktop.screenshot() == expected
            return
        with pytest.raises(DesktopError) as raised:
            await session.desktop.screenshot()
        assert str(raised.value) == f"desktop.screenshot failed: the sandbox returned {expected} instead of base64 text of an image"


async def test_upload_numbering(manager, memory_stores):
    session = await manager.create()
    store = memory_stores[0]
    uris = [await session.sandbox.upload_screenshot(b"png-0", label="x")]  # no desktop needed
    store.script.fail("save_screenshot", RuntimeError("store down"))
    with pytest.raises(RuntimeError, match="store down"):
        await session.sandbox.upload_screenshot(b"png-1")
    uris.append(await session.sandbox.upload_screenshot(b"png-2", label="ignored"))
    assert uris == [f"mem://{session.session_id}/screenshot_0000.png", f"mem://{session.session_id}/screenshot_0002.png"]
    assert store.objects[uris[1]] == b"png-2"


async def test_concurrent_uploads_get_distinct_numbers(manager, memory_stores):
    session = await manager.create()
    uris = await asyncio.gather(*(session.sandbox.upload_screenshot(b"x") for _ in range(3)))
    assert sorted(u.rsplit("_", 1)[1] for u in uris) == ["0000.png", "0001.png", "0002.png"]


async def test_degraded_reads_the_provider(manager, scripted_sandbox):
    session = await manager.create()
    assert session.sandbox.degraded is False
    async with session:
        await session.sandbox.prepare()
        assert session.sandbox.degraded is False  # no such attribute
        scripted_sandbox.sandboxes[0].steady_state_degraded = 1
        assert session.sandbox.degraded is True


# --- the real desktop --------------------------------------------------------------------


@pytest.fixture
async def live(e2b_live, probe_window, scripted_agent, fake_recorder, tmp_path):
    """A RUNNING session whose desktop is the real one, with the local store."""
    config = MirelComputerUseConfig(
        sandbox="e2b", e2b_api_key="e2b_test", agent="scripted", artifact="local", local_artifact_dir=str(tmp_path / "artifacts")
    )
    manager = SessionManager(config)
    session = await manager.create()
    async with session:
        session.state = S.RUNNING
        yield session
    assert all(handle.killed for handle in e2b_live.created)


def presses(events):
    return [(e.button, e.x, e.y) for e in events if e.kind == "press"]


async def pointer_events(probe_window, predicate):
    return await asyncio.to_thread(probe_window.wait_for_events, predicate)


async def test_live_desktop_operations(live, e2b_live, probe_window, desktop, tmp_path):
    from PIL import Image

    session = live
    assert session.sandbox.stream_url is None
    await session.sandbox.prepare()
    await session.sandbox.prepare()  # provisions once
    assert len(e2b_live.created) == 1
    url = session.sandbox.stream_url
    assert url.startswith("http://127.0.0.1:") and session.takeover.vnc_url == url
    assert session.sandbox.degraded is False

    image = Image.open(io.BytesIO(await session.desktop.screenshot()))
    assert image.format == "PNG" and image.size == (1024, 768)

    await session.desktop.click(120, 130)
    events = await pointer_events(probe_window, lambda ev: any(e.kind == "release" for e in ev))
    assert presses(events) == [(1, 120, 130)]
    probe_window.reset()
    await session.desktop.click(150, 160, button="right", count=2)  # a double click uses the left button
    events = await pointer_events(probe_window, lambda ev: len(presses(ev)) >= 2)
    assert presses(events) == [(1, 150, 160), (1, 150, 160)]
    probe_window.reset()
    await session.desktop.click(170, 180, button="right")
    assert presses(await pointer_events(probe_window, lambda ev: len(presses(ev)) >= 1)) == [(3, 170, 180)]

    probe_window.reset()
    await session.desktop.scroll("down", 3, at=(80, 90))
    assert presses(await pointer_events(probe_window, lambda ev: len(presses(ev)) >= 3)) == [(5, 80, 90)] * 3
    probe_window.reset()
    await session.desktop.scroll("up", 2, at=(70, 60))
    assert presses(await pointer_events(probe_window, lambda ev: len(presses(ev)) >= 2)) == [(4, 70, 60)] * 2

    probe_window.reset()
    await session.desktop.drag((40, 50), (200, 310))
    events = await pointer_events(probe_window, lambda ev: any(e.kind == "release" for e in ev))
    assert (events[0].kind, events[0].x, events[0].y) == ("press", 40, 50)
    assert (events[-1].kind, events[-1].x, events[-1].y) == ("release", 200, 310)

    probe_window.reset()
    await session.desktop.type("ab $(x) 'q'")
    await session.desktop.keys("BackSpace")
    assert await asyncio.to_thread(probe_window.wait_for_text, "ab $(x) 'q") == "ab $(x) 'q"

    await session.desktop.move(321, 123)
    assert await session.desktop.cursor() == (321, 123) == desktop.pointer()

    await session.desktop.write_file("/home/user/data.bin", bytes(range(256)))
    assert await session.desktop.read_file("/home/user/data.bin") == bytes(range(256))
    await session.desktop.wait(10)

    first = await session.sandbox.upload_screenshot(await session.desktop.screenshot())
    second = await session.sandbox.upload_screenshot(b"\x89PNG not really", label="label")
    stored = tmp_path / "artifacts" / session.session_id
    assert first == (stored / "screenshot_0000.png").as_uri()
    assert second == (stored / "screenshot_0001.png").as_uri()
    assert (stored / "screenshot_0001.png").read_bytes() == b"\x89PNG not really"


async def test_live_snapshots_reset_and_cleanup(live, e2b_live, probe_window, fake_recorder):
    session = live
    await session.sandbox.prepare()
    first_url = session.sandbox.stream_url
    tokens = [await session.sandbox.snapshot(), await session.sandbox.snapshot()]
    assert all(isinstance(t, ResumeToken) and t.provider == "e2b" for t in tokens)
    assert tokens[0].sandbox_ref != tokens[1].sandbox_ref and tokens[0].dimensions == (1024, 768)
    assert session.resume_token is None and not e2b_live.created[0].killed

    await session.sandbox.reset()
    assert len(e2b_live.created) == 2 and e2b_live.created[0].killed and not e2b_live.created[1].killed
    assert session.sandbox.stream_url not in (None, first_url)
    await session.desktop.click(60, 70)  # reaches the new desktop
    assert presses(await pointer_events(probe_window, lambda ev: len(presses(ev)) >= 1)) == [(1, 60, 70)]

    await session.sandbox.cleanup()
    await session.sandbox.cleanup()  # nothing more to do
    assert all(h.killed for h in e2b_live.created)
    with pytest.raises(SessionNotReadyError):
        await session.desktop.cursor()
    assert session.sandbox.stream_url is not None  # the last URL is kept
    await session.sandbox.prepare()
    assert len(e2b_live.created) == 3
    for token in tokens:
        await session.runner._sandbox.release_ref(token.sandbox_ref, token.ref_kind)


async def test_the_recording_of_a_reset_desktop_is_stored_at_the_end(
    e2b_live, probe_window, scripted_agent, fake_recorder, tmp_path
):
    config = MirelComputerUseConfig(
        sandbox="e2b", e2b_api_key="e2b_test", agent="scripted", artifact="local", local_artifact_dir=str(tmp_path / "artifacts")
    )
    session = await SessionManager(config).create()
    async with session:
        await session.sandbox.prepare()
        await session.sandbox.reset()
        assert len(fake_recorder.recorders) == 2
    assert [r.stopped for r in fake_recorder.recorders] == [True, True]
    recordings = list((tmp_path / "artifacts").rglob("recording*"))
    assert recordings, "no recording was stored"


# --- checkpoints on a real shell -----------------------------------------------------------


class ShellSandbox(ScriptedSandbox):
    """The scripted desktop, but commands run with bash in a private mount
    namespace whose /tmp is a directory of the test; files are read from
    there."""

    def __init__(self, config, tmp: Path):
        super().__init__(config, SandboxScript())
        self.tmp = tmp

    async def run_command(self, cmd):
        argv = ["unshare", "--mount", "--propagation", "private", "bash", "-c", 'mount --bind "$0" /tmp && exec bash -c "$1"', str(self.tmp), cmd]
        # Run from the private /tmp, so that anything a label made run would
        # leave its traces where the test looks.
        done = await asyncio.to_thread(subprocess.run, argv, capture_output=True, text=True, timeout=30, cwd=self.tmp)
        if done.returncode != 0:
            raise RuntimeError(f"exit {done.returncode}: {done.stderr}")
        return done.stdout

    async def read_file(self, path):
        assert path.startswith("/tmp/")
        return (self.tmp / path[len("/tmp/"):]).read_bytes()


@pytest.fixture
def shell_session(scripted_agent, fake_recorder, memory_stores, tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        if os.environ.get("CI"):
            pytest.fail("checkpoint tests need root and unshare")
        pytest.skip("checkpoint tests need root and unshare")
    tmp = tmp_path / "sandbox-tmp"
    tmp.mkdir()
    register_sandbox("shell", lambda config: ShellSandbox(config, tmp))
    return SessionManager(layer2_config(sandbox="shell")), tmp


HOSTILE_LABELS = {
    "plain": "step-1",
    "space": "two words",
    "quotes": "it's \"here\"",
    "substitution": "$(touch pwned)`touch pwned2`${HOME}",
    "backslashes": "a\\nb\\\\c\\t",
    "percent": "100% %s %n",
    "newline": "line one\nline two",
    "non-ascii": "naïve ✓ 漢字",
    "dash": "-n -e",
    "glob": "*?[a]",
    "redirect": "; rm -rf x > y < z | w & ",
    "empty": "",
}


@pytest.mark.parametrize("label", HOSTILE_LABELS.values(), ids=HOSTILE_LABELS.keys())
async def test_checkpoint_round_trip_is_literal(shell_session, label):
    manager, tmp = shell_session
    async with await manager.create() as session:
        await session.sandbox.prepare()
        with pytest.warns(DeprecationWarning, match="checkpoint\\(\\) is deprecated") as caught:
            await session.sandbox.checkpoint(label)
        assert caught[0].filename == __file__  # attributed to the caller's line
        with pytest.warns(DeprecationWarning, match="get_checkpoint\\(\\) is deprecated"):
            data = await session.sandbox.get_checkpoint(label)
        assert data == ("checkpoint:" + label + "\n").encode()
        assert sorted(p.name for p in tmp.iterdir()) == [f"mirel-checkpoint-{label}.txt"]
        with pytest.warns(DeprecationWarning):
            assert await session.sandbox.get_checkpoint(label + "-never") is None


@pytest.mark.parametrize("label", ["../etc/passwd", "a/b", "nul\0byte"])
async def test_checkpoint_labels_that_are_no_file_name_are_refused(shell_session, label):
    manager, tmp = shell_session
    async with await manager.create() as session:
        await session.sandbox.prepare()
        for operation in ("checkpoint", "get_checkpoint"):
            with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="must not contain"):
                await getattr(session.sandbox, operation)(label)
        assert list(tmp.iterdir()) == []


async def test_checkpoint_without_commands(manager, scripted_sandbox, caplog):
    async with await manager.create() as session:
        await session.sandbox.prepare()
        with caplog.at_level("DEBUG", logger="mirel_computer_use.session.accessor"), pytest.warns(DeprecationWarning):
            assert await session.sandbox.checkpoint("x") is None
        assert "checkpoint: provider does not support run_command, skipping" in caplog.messages
        with pytest.warns(DeprecationWarning):
            assert await session.sandbox.get_checkpoint("x") is None
    await assert_quiet(scripted_sandbox)
