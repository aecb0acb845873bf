"""The E2B provider driving a real desktop on this machine.

The SDK class is the fake of tests/e2b_fakes.py backed by tests/desktop.py:
Xvfb with a probe window, xdotool, xclip, x11vnc and websockify serving the
real noVNC page, all on loopback.
"""

import asyncio
import base64
import concurrent.futures
import io
import os
import shutil
import signal
import subprocess
import threading
from types import SimpleNamespace

import pytest

pytest.importorskip("e2b_desktop")

from desktop import vnc_security_types
from e2b import CommandExitException
from input_kit import HOSTILE, README_KEYS, check_desktop_answers, check_hostile, marker_path, press_every_alias

from mirel_computer_use.errors import DesktopError
from mirel_computer_use.sandbox.e2b import E2BSandbox


@pytest.fixture
async def sandbox(e2b_live, probe_window):
    s = E2BSandbox(SimpleNamespace(e2b_api_key="e2b_test", sandbox_timeout=600, sandbox_image=None))
    await s.provision()
    yield s
    await s.destroy()


def stream_of(sandbox):
    return sandbox._sandbox.stream._stream


TEXTS = {
    "ascii": "Hello, world 123",
    "quotes": "it's \"quoted\" 'twice'",
    "command substitution": "$(touch /tmp/mrcu-pwned) ${HOME} $HOME",
    "backticks": "`touch /tmp/mrcu-pwned` and \\ backslash",
    "newlines": "first line\nsecond line\n\nfourth",
    "leading hyphen": "-n --help -- x",
    "symbols": "~!@#%^&*()_+{}|:<>?[];,./=",
}
NON_ASCII = {
    "accents": "héllo wörld àçèñ",
    "symbols": "✓ → € ½ ©",
    "cjk": "漢字かなカナ",
    "mixed": "naïve 'café' $(x) `y`\nsecond ✓",
}


async def assert_typed(sandbox, probe_window, expected):
    got = await asyncio.to_thread(probe_window.wait_for_text, expected)
    assert got == expected
    # Commands of the sandbox write below its own /tmp (tests/e2b_fakes.py).
    assert not os.path.exists("/tmp/mrcu-pwned")
    assert not (sandbox._sandbox.files_root / "tmp" / "mrcu-pwned").exists()


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
async def test_ascii_typed_through_the_sdk_arrives_exactly(sandbox, probe_window, text):
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
async def test_ascii_typed_through_xdotool_arrives_exactly(sandbox, probe_window, monkeypatch, text):
    def broken_write(*args, **kwargs):
        raise RuntimeError("SDK typing unavailable")

    monkeypatch.setattr(sandbox._sandbox, "write", broken_write)
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)


class FailingChunk:
    """The desktop's command runner (the SDK's own, behind the provider's
    channel), failing the `n`-th chunk command of the SDK's write()
    (counting from 0) without running it."""

    def __init__(self, commands, n):
        self.commands, self.n, self.seen = commands, n, 0

    def run(self, cmd, **kwargs):
        if cmd.startswith("xdotool type --delay 75 "):
            self.seen += 1
            if self.seen == self.n + 1:
                raise CommandExitException(stderr="X error", stdout="", exit_code=1, error=None)
        return self.commands.run(cmd, **kwargs)


@pytest.mark.parametrize("failing_chunk", [0, 1, 2])
async def test_text_is_typed_once_when_write_fails_part_way(sandbox, probe_window, monkeypatch, failing_chunk):
    text = "The quick brown fox jumps over the lazy dog, and back again."  # three chunks of write()
    monkeypatch.setattr(sandbox._sandbox, "_commands", FailingChunk(sandbox._sandbox._commands, failing_chunk))
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)


@pytest.mark.parametrize("text", NON_ASCII.values(), ids=NON_ASCII.keys())
async def test_non_ascii_pasted_through_the_clipboard_arrives_exactly(sandbox, probe_window, text):
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)


async def test_long_non_ascii_text_is_pasted_whole(sandbox, probe_window, e2b_live, monkeypatch):
    # 72 KB of UTF-8, more than one argument of a command line may carry:
    # the text goes to the desktop as a file.
    text = "wörd " * 12000 + "✓"
    names = []

    def before(name, *detail):
        names.append(name)
        if name == "write":
            raise AssertionError("fell back to typing key by key")

    monkeypatch.setattr(e2b_live, "before", before)
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)
    assert names == ["files.write", "files.write", "commands.run"]
    assert not list((e2b_live.files_root / "tmp").glob("mrcu-type-*")), "the text's file is left behind"


@pytest.mark.timeout(600)
async def test_a_thousand_pasted_lines_arrive_once_and_whole(sandbox, probe_window, e2b_live, monkeypatch):
    # Pasted line by line, a text of this size takes longer than the SDK's
    # time-out of one command (60 s): it must not be cut off there, nor
    # typed again by the fallback.
    text = "\n".join(["é" * 50] * 1000)
    commands = []

    def before(name, *detail):
        if name == "write":
            raise AssertionError("fell back to typing key by key")
        if name == "commands.run":
            commands.append(detail[0])

    monkeypatch.setattr(e2b_live, "before", before)
    await sandbox.type(text)
    got = await asyncio.to_thread(probe_window.wait_for_text, text, 30.0)
    assert got == text
    assert len([e for e in probe_window.events() if e.kind == "return"]) == 999
    assert not list((e2b_live.files_root / "tmp").glob("mrcu-type-*")), "the text's file is left behind"
    assert len(commands) > 1


def failing_tool(tmp_path, tool, calls, nth, *, after):
    """A shim of `tool` inside the desktop's commands whose `nth` call with
    arguments matching the pattern `calls` fails: before doing anything, or
    (`after`) once the real tool has done its work."""
    real = tmp_path / f"{tool}.real"
    shutil.copy2(f"/usr/bin/{tool}", real)
    count = tmp_path / f"{tool}.count"
    count.write_text("0")
    shim = tmp_path / tool
    run = f'"{real}" "$@"'
    fail = f"{run}; exit 1" if after else "exit 1"
    shim.write_text(
        "#!/bin/bash\n"
        f'case "$*" in {calls}) n=$(( $(cat "{count}") + 1 )); echo "$n" > "{count}"; '
        f'if [ "$n" = {nth} ]; then {fail}; fi;; esac\n'
        f"exec {run}\n"
    )
    shim.chmod(0o755)
    return shim


# Non-ASCII, so the clipboard route pastes it; from the third line on
# ASCII, so what the SDK's typing takes over needs no key of xdotool's own
# making (a character missing from the keymap, which a busy window may read
# after xdotool has taken the key away again).
LINES = "\n".join(f"lïne {i}" if i < 2 else f"line {i}" for i in range(5))


def xclip_reading_back(tmp_path, body):
    """A shim of xclip inside the desktop's commands whose reads of the
    clipboard (-out) run the bash `body`, with the real tool as "$real";
    anything else goes to the real xclip."""
    real = tmp_path / "xclip.real"
    shutil.copy2("/usr/bin/xclip", real)
    shim = tmp_path / "xclip"
    shim.write_text(f'#!/bin/bash\nreal={real}\ncase " $* " in *" -out "*) {body};; esac\nexec "$real" "$@"\n')
    shim.chmod(0o755)
    return shim


async def test_a_paste_failing_between_lines_types_only_the_rest(sandbox, probe_window, desktop, tmp_path, monkeypatch):
    # The clipboard is never seen to hold the third line: the first two were
    # pasted, the SDK's typing takes over from the line break after them.
    shim = xclip_reading_back(tmp_path, 'out=$("$real" "$@"); [ "$out" != "line 2" ] || exit 1; printf %s "$out"; exit 0')
    monkeypatch.setattr(desktop, "overlays", [(shim, "/usr/bin/xclip")])
    await sandbox.type(LINES)
    await assert_typed(sandbox, probe_window, LINES)


async def test_a_paste_failing_within_a_line_is_not_typed_again(sandbox, probe_window, desktop, e2b_live, tmp_path, monkeypatch):
    # The keys of the third line were sent, then xdotool failed: whether
    # they arrived is not known, so nothing is typed again.
    shim = failing_tool(tmp_path, "xdotool", "key*", 3, after=True)
    monkeypatch.setattr(desktop, "overlays", [(shim, "/usr/bin/xdotool")])
    writes = []
    monkeypatch.setattr(e2b_live, "before", lambda name, *detail: writes.append(name) if name == "write" else None)
    first_two = LINES[: LINES.index("\n", LINES.index("\n") + 1)]
    with pytest.raises(DesktopError, match=f"at least the first {len(first_two)} of the {len(LINES)} characters arrived"):
        await sandbox.type(LINES)
    three = LINES[: LINES.index("\n", len(first_two) + 1)]
    await assert_typed(sandbox, probe_window, three)
    assert writes == []


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
async def test_clipboard_route_carries_any_text(sandbox, probe_window, text):
    await sandbox._run(sandbox._write_via_clipboard, text)
    await assert_typed(sandbox, probe_window, text)


@pytest.fixture
def slow_owner(sandbox, monkeypatch):
    """A clipboard owner that takes 0.5 s before it takes the clipboard (as
    on a loaded desktop)."""
    files = sandbox._sandbox.files
    write = files.write

    def slowly(path, data, **kwargs):
        if path.endswith(".owner"):
            data = b"import time; time.sleep(0.5)\n" + bytes(data)
        return write(path, data, **kwargs)

    monkeypatch.setattr(files, "write", slowly)


async def test_clipboard_route_pastes_only_once_the_clipboard_holds_the_text(sandbox, probe_window, desktop, slow_owner):
    assert desktop.shell("printf %s stale-clipboard | xclip -selection clipboard -in >/dev/null 2>&1").returncode == 0
    await sandbox.type("fresh ✓")
    await assert_typed(sandbox, probe_window, "fresh ✓")
    assert "stale" not in probe_window.text()


@pytest.mark.parametrize("text", ["twö\nlinës\n", "\n✓\n\nend"], ids=["final line break", "empty lines"])
async def test_pasted_line_breaks_are_presses_of_the_return_key(sandbox, probe_window, text):
    # A pasted line break would be text, which a single-line field drops:
    # an Enter typed after the text would never be pressed.
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)
    returns = [e for e in probe_window.events() if e.kind == "return"]
    assert len(returns) == text.count("\n")


async def test_a_window_that_fetches_its_paste_late_gets_every_line_once_and_in_order(sandbox, probe_window, e2b_live):
    # Each line waits until the window has taken its paste: a Return sent
    # before would land ahead of the pasted text, and the next line's
    # clipboard would be pasted in its place.
    probe_window.paste_late()
    text = "fïrst\nsecönd\n\nthïrd ✓"
    await sandbox.type(text)
    await assert_typed(sandbox, probe_window, text)
    assert not list((e2b_live.files_root / "tmp").glob("mrcu-type-*")), "the paste left files behind"


async def test_a_window_that_never_takes_the_paste_is_a_failure_not_typed_again(sandbox, probe_window, e2b_live, monkeypatch):
    # A paste that never arrives is not reported as typed; whether the keys
    # did something is unknown, so the SDK's typing does not type the text again.
    probe_window.paste_never()
    writes = []
    monkeypatch.setattr(e2b_live, "before", lambda name, *detail: writes.append(name) if name == "write" else None)
    with pytest.raises(DesktopError, match="at least the first 0 of the 4 characters arrived"):
        await sandbox.type("wörd")
    assert writes == [] and probe_window.text() == ""
    assert not list((e2b_live.files_root / "tmp").glob("mrcu-type-*")), "the paste left files behind"


@pytest.fixture
def clipboard_reader(desktop):
    """A program on the desktop that reads the clipboard over and over, as a
    clipboard manager does (or a page allowed to read it)."""
    loop = "while :; do xclip -selection clipboard -out >/dev/null 2>&1; sleep 0.005; done"
    reader = subprocess.Popen(
        desktop.shell_argv(loop), env=desktop.shell_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True,
    )  # fmt: skip
    try:
        yield reader
    finally:
        os.killpg(reader.pid, signal.SIGTERM)
        reader.wait(10)


PASTED = "fïrst\nsecönd\n\nthïrd ✓"


@pytest.mark.parametrize("window", ["pastes at once", "pastes late", "never pastes"])
async def test_only_the_windows_own_paste_counts_as_taken(sandbox, probe_window, e2b_live, clipboard_reader, monkeypatch, window):
    # Another program's read of a line is no sign that the window has it: the
    # text arrives whole and in order, or typing fails saying how much surely
    # arrived, never typed again.
    if window == "pastes late":
        probe_window.paste_late()
    if window == "never pastes":
        probe_window.paste_never()
    writes = []
    monkeypatch.setattr(e2b_live, "before", lambda name, *detail: writes.append(name) if name == "write" else None)
    if window == "never pastes":
        with pytest.raises(DesktopError, match=f"at least the first 0 of the {len(PASTED)} characters arrived"):
            await sandbox.type(PASTED)
        assert probe_window.text() == ""
    else:
        await sandbox.type(PASTED)
        await assert_typed(sandbox, probe_window, PASTED)
    assert writes == [] and clipboard_reader.poll() is None
    assert not list((e2b_live.files_root / "tmp").glob("mrcu-type-*")), "the paste left files behind"


async def test_with_the_focus_on_the_pointer_the_window_under_it_pastes(sandbox, probe_window, desktop, clipboard_reader):
    # With the focus on the pointer's root, keys go to the window under the
    # pointer, and so does the paste.
    left, top, right, bottom = probe_window.text_area
    focus = desktop.shell(f"xdotool windowfocus 1 mousemove {(left + right) // 2} {(top + bottom) // 2} && xdpyinfo | grep '^focus:'")
    assert focus.stdout.split() == ["focus:", "PointerRoot"]
    await sandbox.type(PASTED)
    await assert_typed(sandbox, probe_window, PASTED)


async def test_a_line_longer_than_one_x_request_is_pasted_whole(sandbox, probe_window, e2b_live):
    # 300 KB in one line: more than one X request carries, so the window
    # fetches it in pieces. The last line, so that no key waits for the
    # window to lay out that much text.
    text = "start ✓\n" + "ä" * 150_000
    await sandbox.type(text)
    got = await asyncio.to_thread(probe_window.wait_for_text, text, 30.0)
    assert got == text


async def test_text_arrives_in_order_across_routes(sandbox, probe_window):
    await sandbox.type("one ")
    await sandbox.type("twö ")
    await sandbox.type("three")
    await sandbox.keypress("Return")
    await assert_typed(sandbox, probe_window, "one twö three\n")


@pytest.mark.parametrize(
    ("keys", "expected"),
    [("Return", "ab\n"), ("BackSpace", "a"), (["shift", "x"], "abX"), ("shift+y", "abY"), ("space", "ab ")],
)
async def test_keypress(sandbox, probe_window, keys, expected):
    await sandbox.type("ab")
    await asyncio.to_thread(probe_window.wait_for_text, "ab")
    await sandbox.keypress(keys)
    await assert_typed(sandbox, probe_window, expected)


def presses(events):
    return [(e.button, e.x, e.y) for e in events if e.kind == "press"]


CLICKS = [
    ((100, 200), {}, 1),
    ((0, 150), {}, 1),
    ((150, 0), {}, 1),
    ((0, 0), {}, 1),
    ((37, 411), {"button": "right"}, 3),
    ((0, 99), {"button": "middle"}, 2),
    ((300, 500), {"button": "left"}, 1),
]


@pytest.mark.parametrize(("at", "kwargs", "button"), CLICKS)
async def test_clicks_land_where_asked(sandbox, probe_window, at, kwargs, button):
    await sandbox.click(*at, **kwargs)
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert presses(events) == [(button, *at)]
    assert (events[-1].kind, events[-1].x, events[-1].y) == ("release", *at)


@pytest.mark.parametrize(("at", "then"), [((120, 130), (140, 150)), ((0, 64), (64, 0))])
async def test_double_and_right_clicks(sandbox, probe_window, at, then):
    await sandbox.double_click(*at)
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= 2)
    assert presses(events) == [(1, *at), (1, *at)]
    probe_window.reset()
    await sandbox.right_click(*then)
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= 1)
    assert presses(events) == [(3, *then)]


async def test_actions_where_the_pointer_already_is_do_not_wait(sandbox, probe_window, desktop):
    # `xdotool mousemove --sync` to where the pointer already is waits 15 s
    # for a motion that never comes (xdotool 3.20160805): the common "click
    # the field, then click it again" must not.
    at = (210, 220)
    await sandbox.move(*at)

    async def at_the_same_spot():
        await sandbox.click(*at)
        await sandbox.double_click(*at)
        await sandbox.right_click(*at)
        await sandbox.scroll(*at, 0, -1)
        await sandbox.left_mouse_down(*at)
        await sandbox.left_mouse_up(*at)
        await sandbox.drag([{"x": at[0], "y": at[1]}, {"x": at[0], "y": at[1]}])

    await asyncio.wait_for(at_the_same_spot(), 8)
    expected = [(1, *at)] * 3 + [(3, *at), (5, *at), (1, *at), (1, *at)]
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= len(expected))
    assert presses(events) == expected
    assert desktop.pointer() == at


async def test_drag_goes_from_the_first_to_the_last_point(sandbox, probe_window):
    await sandbox.drag([{"x": 40, "y": 50}, {"x": 90, "y": 90}, {"x": 200, "y": 310}])
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert (events[0].kind, events[0].button, events[0].x, events[0].y) == ("press", 1, 40, 50)
    assert (events[-1].kind, events[-1].x, events[-1].y) == ("release", 200, 310)
    assert ("motion", 200, 310) in [(e.kind, e.x, e.y) for e in events]


async def test_mouse_down_and_up(sandbox, probe_window):
    await sandbox.left_mouse_down(60, 70)
    await sandbox.left_mouse_up(0, 120)
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert (events[0].kind, events[0].x, events[0].y) == ("press", 60, 70)
    assert (events[-1].kind, events[-1].button, events[-1].x, events[-1].y) == ("release", 1, 0, 120)


@pytest.mark.parametrize(("scroll_y", "button", "count"), [(-3, 5, 3), (2, 4, 2)])
async def test_scroll(sandbox, probe_window, scroll_y, button, count):
    await sandbox.scroll(80, 90, 0, scroll_y)
    events = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= count)
    assert presses(events) == [(button, 80, 90)] * count


async def test_move_and_cursor_position(sandbox, desktop):
    await sandbox.move(321, 123)
    assert desktop.pointer() == (321, 123)
    assert await sandbox.get_cursor_position() == (321, 123)
    await sandbox.move(0, 0)
    assert await sandbox.get_cursor_position() == (0, 0)


async def test_screenshot_and_dimensions(sandbox, probe_window):
    from PIL import Image

    assert await sandbox.get_dimensions() == (1024, 768)
    image = Image.open(io.BytesIO(base64.b64decode(await sandbox.screenshot())))
    assert image.format == "PNG" and image.size == (1024, 768)
    rgb = image.convert("RGB")
    assert rgb.getpixel((100, 100)) == (0x20, 0x30, 0x40)  # the pointer area
    assert rgb.getpixel((900, 700)) == (0xF0, 0xF0, 0xF0)  # the text area


async def test_files_and_commands(sandbox):
    payload = bytes(range(256))
    await sandbox.write_file("/home/user/data.bin", payload)
    assert await sandbox.read_file("/home/user/data.bin") == payload
    out = await sandbox.run_command("echo $DISPLAY; printf 'a b'")
    assert "stdout=':0\\na b'" in out
    with pytest.raises(CommandExitException):
        await sandbox.run_command("exit 3")


async def test_commands_at_the_same_time_all_run(sandbox):
    # A run checks a step's screenshot (a measure of the screen, a command)
    # while its agent goes on acting: the stand-in runs commands side by side
    # as a real sandbox does, each writing below the sandbox's one /tmp. They
    # start together, as often as the stand-in has ever needed to fail.
    handle, count = sandbox._sandbox, 8
    start = threading.Barrier(count)

    def command(k):
        try:
            for round in range(10):
                start.wait(timeout=60)
                handle.commands.run(f"echo {round} > /tmp/mrcu-side-{k}")
        except BaseException:
            start.abort()  # the others stop at once
            raise

    # Threads of the test's own: the loop's default pool may have fewer than
    # `count` (cores + 4), and the barrier would never fill.
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(pool, command, k) for k in range(count)))
    assert [(handle.files_root / f"tmp/mrcu-side-{k}").read_text() for k in range(count)] == ["9\n"] * count


async def test_readiness_wait_sees_the_novnc_page_come_up(sandbox):
    assert await sandbox.wait_for_stream_ready(15.0) is True
    stream = stream_of(sandbox)
    key = sandbox._sandbox.stream.get_auth_key()
    assert sandbox.stream_url == stream.url({"autoconnect": "true", "resize": "scale", "password": key})
    # The VNC server behind the viewer insists on the key.
    assert vnc_security_types(stream.vnc_port) == [2]


async def test_readiness_wait_sees_a_late_viewer_come_up(sandbox, desktop):
    stream = stream_of(sandbox)
    stream.stop_web()
    waiting = asyncio.create_task(sandbox.wait_for_stream_ready(15.0))
    await asyncio.sleep(0.7)  # let it find the viewer down at least once
    assert not waiting.done()
    desktop.start_web(stream)
    assert await waiting is True


async def test_readiness_wait_gives_up_when_the_viewer_is_down(sandbox):
    stream_of(sandbox).stop_web()
    assert await sandbox.wait_for_stream_ready(1.0) is False


async def test_snapshot_and_resume_restart_the_stream_with_a_new_key(sandbox, e2b_live):
    old_key = sandbox._sandbox.stream.get_auth_key()
    ref = await sandbox.snapshot()
    restored = E2BSandbox(SimpleNamespace(e2b_api_key="e2b_test", sandbox_timeout=600, sandbox_image=None))
    try:
        await restored.resume_from(ref)
        new_key = restored._sandbox.stream.get_auth_key()
        assert new_key and new_key != old_key
        assert f"password={new_key}" in restored.stream_url
        assert await restored.wait_for_stream_ready(15.0) is True
        assert vnc_security_types(stream_of(restored).vnc_port) == [2]
        await restored.release_ref(ref)
        assert e2b_live.deleted == [ref]
    finally:
        await restored.destroy()


async def test_destroy_ends_the_stream(sandbox):
    assert await sandbox.wait_for_stream_ready(15.0)
    stream = stream_of(sandbox)
    await sandbox.destroy()
    assert sandbox.stream_url is None
    assert not stream.vnc_running and not stream.web_running


async def test_when_the_clipboard_never_holds_the_text_sdk_typing_takes_over(sandbox, probe_window, desktop, tmp_path, monkeypatch):
    assert desktop.shell("printf %s stale-clipboard | xclip -selection clipboard -in >/dev/null 2>&1").returncode == 0
    # Every read of the clipboard sees what it held before.
    shim = xclip_reading_back(tmp_path, '"$real" "$@" >/dev/null; printf %s stale-clipboard; exit 0')
    monkeypatch.setattr(desktop, "overlays", [(shim, "/usr/bin/xclip")])
    await sandbox.type("wörd")
    await assert_typed(sandbox, probe_window, "wörd")


# -- values from a model ------------------------------------------------------------


class RecordedCommands:
    """The desktop handle's command runner (the SDK's own, behind the
    provider's channel), recording each command line."""

    def __init__(self, commands):
        self.commands, self.lines = commands, []

    def run(self, cmd, **kwargs):
        self.lines.append(cmd)
        return self.commands.run(cmd, **kwargs)


async def test_every_key_name_an_agent_sends_is_pressed(sandbox, probe_window, desktop):
    await press_every_alias(sandbox)
    await check_desktop_answers(sandbox, probe_window, lambda: desktop.shell("xdotool getdisplaygeometry").returncode == 0)


async def check_row(sandbox, probe_window, desktop, monkeypatch, tmp_path, row):
    """One row of tests/input_kit.py's tables on the desktop, as check_hostile
    says."""
    marker = marker_path()
    # The sandbox's commands see its own /tmp (tests/e2b_fakes.py).
    in_sandbox = tmp_path / "sandbox-files" / marker.lstrip("/")
    await sandbox.get_dimensions()
    recorded = RecordedCommands(sandbox._sandbox._commands)
    monkeypatch.setattr(sandbox._sandbox, "_commands", recorded)
    prefix = "DISPLAY=:0 xdotool "

    def sent():
        return [line.removeprefix(prefix) if line.startswith(prefix) else line for line in recorded.lines]

    def marker_exists():
        return os.path.exists(marker) or in_sandbox.exists()

    try:
        await check_hostile("e2b", sandbox, row, marker, sent, marker_exists)
        await check_desktop_answers(sandbox, probe_window, lambda: desktop.shell("xdotool getdisplaygeometry").returncode == 0)
    finally:
        for path in (marker, in_sandbox):
            if os.path.exists(path):
                os.remove(path)


@pytest.mark.parametrize("row", HOSTILE.values(), ids=HOSTILE.keys())
async def test_hostile_values_never_reach_a_shell(sandbox, probe_window, desktop, monkeypatch, tmp_path, row):
    await check_row(sandbox, probe_window, desktop, monkeypatch, tmp_path, row)


@pytest.mark.parametrize("row", README_KEYS.values(), ids=README_KEYS.keys())
async def test_key_names_reach_the_desktop_as_the_readme_says(sandbox, probe_window, desktop, monkeypatch, tmp_path, row):
    await check_row(sandbox, probe_window, desktop, monkeypatch, tmp_path, row)
