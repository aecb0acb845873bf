"""OpenSandboxComputer on one real desktop: the stand-in server's sandbox runs
the provider's bring-up for real (Xvfb, x11vnc, websockify and noVNC in the
sandbox's namespaces) and a probe window on that display records what the
actions do."""

import asyncio
import base64
import io
import re
import socket
import time
import urllib.parse
import urllib.request

import pytest
import pytest_asyncio
from input_kit import HOSTILE, README_KEYS, check_desktop_answers, check_hostile, marker_path, press_every_alias
from screen_kit import HOSTILE_SCREENS, captures_of

pytestmark = pytest.mark.asyncio(loop_scope="module")

WIDTH, HEIGHT = 1280, 800


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def live(opensandbox_server):
    from desktop import ProbeWindow
    from mirel_computer_use.config import MirelComputerUseConfig
    from mirel_computer_use.sandbox.opensandbox import OpenSandboxComputer

    config = MirelComputerUseConfig(
        sandbox="opensandbox", opensandbox_url=opensandbox_server.url, opensandbox_api_key=opensandbox_server.api_key
    )
    computer = OpenSandboxComputer(config)
    await computer.provision()
    # The provider measures the screen at its first coordinate and keeps the
    # size; measuring it here keeps that one-off query out of the commands
    # whichever test happens to run first.
    await computer.get_dimensions()
    container = opensandbox_server.container(computer.sandbox_id)
    window = await asyncio.to_thread(ProbeWindow, ":0", WIDTH, HEIGHT, launcher=tuple(container.argv([])))
    try:
        yield computer, container, window
    finally:
        window.close()
        await computer.destroy()


@pytest.fixture
def probe(live, opensandbox_server):
    computer, container, window = live
    opensandbox_server.clear_faults()
    container.run("DISPLAY=:0 xdotool mousemove 300 700")
    window.reset()
    yield window
    opensandbox_server.clear_faults()


def pointer(container):
    out = container.run("DISPLAY=:0 xdotool getmouselocation --shell").stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def presses(events, button=None):
    return [e for e in events if e.kind == "press" and (button is None or e.button == button)]


# -- bring-up -------------------------------------------------------------------------


async def test_bring_up_serves_novnc_behind_a_password(live, opensandbox_server, capsys):
    computer, container, _ = live
    url = urllib.parse.urlsplit(computer.stream_url)
    query = urllib.parse.parse_qs(url.query)
    assert (url.scheme, url.hostname, url.path) == ("http", "127.0.0.1", "/vnc.html")
    assert query["autoconnect"] == ["true"] and query["resize"] == ["scale"]
    password = query["password"][0]
    assert len(password) == 8
    assert await computer.wait_for_stream_ready(0) is True
    assert await computer.get_environment() == "linux"

    page = await asyncio.to_thread(lambda: urllib.request.urlopen(computer.stream_url, timeout=10).read())
    assert b"noVNC" in page

    # x11vnc: loopback only, and it asks for the password (RFB security
    # type 2, VNC authentication, and nothing else).
    listening = container.run("cat /proc/net/tcp").stdout
    assert re.search(r"0100007F:170C 00000000:0000 0A", listening)
    assert not re.search(r"00000000:170C 00000000:0000 0A", listening)
    sock = await asyncio.to_thread(container.connect, 5900)
    with sock:
        f = sock.makefile("rwb")
        assert f.read(12).startswith(b"RFB ")
        f.write(b"RFB 003.008\n")
        f.flush()
        count = f.read(1)[0]
        assert list(f.read(count)) == [2]

    # The password never appears on a command line or in the log.
    assert not any(password in cmd for _, cmd, _ in opensandbox_server.commands)
    assert password not in capsys.readouterr().out


async def test_dimensions_and_screenshot(live):
    from PIL import Image

    computer, container, _ = live
    assert await computer.get_dimensions() == (WIDTH, HEIGHT)
    image = Image.open(io.BytesIO(base64.b64decode(await computer.screenshot())))
    assert image.format == "PNG" and image.size == (WIDTH, HEIGHT)
    assert container.run("ls /tmp/_mrcu_screen_* 2>/dev/null | wc -l").stdout.strip() == "0"


@pytest.fixture
def profile(live, opensandbox_server):
    """The live sandbox's profile (desktop.DESKTOP_PROFILE), removed after
    the test."""
    computer, _, _ = live
    path = opensandbox_server.profile_path(computer.sandbox_id)
    yield path
    path.unlink(missing_ok=True)


@pytest.mark.parametrize("shot, why", [(b"", "nothing"), (b"GIF89a not a png" * 4, "no PNG signature")])
async def test_screenshot_that_is_no_png_is_an_error(live, probe, profile, shot, why):
    from mirel_computer_use.errors import DesktopError

    computer, container, _ = live
    profile.write_text(captures_of(shot))
    with pytest.raises(DesktopError, match=rf"no PNG image \({why}"):
        await computer.screenshot()
    assert container.run("ls /tmp/_mrcu_screen_* 2>/dev/null | wc -l").stdout.strip() == "0"


@pytest.mark.parametrize(("shot", "size", "error"), HOSTILE_SCREENS.values(), ids=HOSTILE_SCREENS.keys())
async def test_hostile_screen_answers_are_desktop_errors_naming_them(live, probe, opensandbox_server, profile, shot, size, error):
    from mirel_computer_use.errors import DesktopError

    computer, container, _ = live
    if shot is not None:
        profile.write_text(captures_of(shot))
        with pytest.raises(DesktopError, match=error):
            await computer.screenshot()
        return
    opensandbox_server.inject_command(r"xdotool getdisplaygeometry", stdout=f"{size[0]} {size[1]}")
    computer._dimensions = None  # as a provider that has not measured its screen yet
    before = len(opensandbox_server.commands)
    try:
        for call in (computer.get_dimensions(), computer.click(1, 1), computer.screenshot()):
            with pytest.raises(DesktopError, match=error):
                await call
        assert not [cmd for _, cmd, _ in opensandbox_server.commands[before:] if "click" in cmd]
    finally:
        opensandbox_server.clear_faults()
        computer._dimensions = None
        assert await computer.get_dimensions() == (WIDTH, HEIGHT)


async def test_a_download_that_never_answers_is_given_up_at_its_time_bound(live, probe, opensandbox_server, monkeypatch):
    # The desktop's stat says a small file; what is there is a FIFO whose
    # writer never comes, so the download answers nothing at all.
    from mirel_computer_use.errors import DesktopError

    computer, container, _ = live
    container.run("rm -f /tmp/never && mkfifo /tmp/never")
    opensandbox_server.inject_command(r"stat -L -c '%F %s' -- '/tmp/never'", stdout="regular file 10\n")
    monkeypatch.setattr(computer, "_request_timeout", 1)
    monkeypatch.setattr(computer, "_max_file_bytes", 1024)
    try:
        with pytest.raises(DesktopError, match=r"^reading '/tmp/never' from the desktop took longer than 1\.0009765625 s; it was given up$"):
            await asyncio.wait_for(computer.read_file("/tmp/never"), 30)
    finally:
        container.run("echo > /tmp/never; rm -f /tmp/never")  # lets the stand-in's reader end


async def test_screenshot_without_capture_tools(live, probe, opensandbox_server):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    opensandbox_server.inject_command(r"scrot -o|import -window", exit_code=127, stderr="bash: scrot: command not found")
    with pytest.raises(DesktopError, match="Neither scrot nor ImageMagick"):
        await computer.screenshot()


# -- pointer ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "action, args, button, count",
    [
        ("click", (101, 202), 1, 1),
        ("click", (101, 202, "middle"), 2, 1),
        ("click", (101, 202, "right"), 3, 1),
        ("click", (101, 202, "Right"), 1, 1),  # names are exact
        ("right_click", (150, 250), 3, 1),
        ("double_click", (120, 220), 1, 2),
    ],
)
async def test_clicks(live, probe, action, args, button, count):
    computer, _, _ = live
    await getattr(computer, action)(*args)
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: len(presses(ev)) >= count)
    assert [(e.button, e.x, e.y) for e in presses(events)] == [(button, args[0], args[1])] * count


@pytest.mark.parametrize("x, y, expected", [(333, 444, (333, 444)), (333.4, 444.6, (333, 445))])
async def test_move_takes_whole_pixels(live, probe, x, y, expected):
    computer, container, _ = live
    await computer.move(x, y)
    assert pointer(container) == expected


@pytest.mark.parametrize("x, y", [(True, 5), (5, "6"), ("1; touch /tmp/pwned", 2), (None, 3), (float("nan"), 1), (2**64, 1), (1280, 5), (5, 800)])
async def test_coordinates_that_are_no_screen_position_are_refused(live, probe, opensandbox_server, x, y):
    from mirel_computer_use.errors import DesktopError

    computer, container, _ = live
    await computer.get_dimensions()
    before = len(opensandbox_server.commands)
    for action in ("click", "move", "double_click"):
        with pytest.raises(DesktopError):
            await getattr(computer, action)(x, y)
    assert len(opensandbox_server.commands) == before


async def test_drag_presses_moves_and_releases(live, probe):
    computer, _, _ = live
    await computer.drag([{"x": 50, "y": 60}, {"x": 999, "y": 999}, {"x": 200, "y": 260}])
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert (events[0].kind, events[0].x, events[0].y) == ("press", 50, 60)
    assert (events[-1].kind, events[-1].x, events[-1].y) == ("release", 200, 260)


async def test_drag_to_the_same_point_does_not_hang(live, probe):
    computer, _, _ = live
    await asyncio.wait_for(computer.drag([{"x": 70, "y": 80}, {"x": 70, "y": 80}]), 10)
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert [(e.kind, e.x, e.y) for e in events] == [("press", 70, 80), ("release", 70, 80)]


async def test_drag_releases_the_button_when_the_move_fails(live, probe, opensandbox_server):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    opensandbox_server.inject_command(r"mousedown 1 mousemove", exit_code=1, stderr="boom", times=1)
    with pytest.raises(DesktopError, match="boom"):
        await computer.drag([{"x": 10, "y": 10}, {"x": 20, "y": 20}])
    assert opensandbox_server.commands[-1][1].endswith("xdotool mouseup 1")


@pytest.mark.parametrize("amount, button", [(3, 4), (-2, 5)])
async def test_scroll(live, probe, amount, button):
    computer, _, _ = live
    await computer.scroll(100, 300, 0, amount)
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: len(presses(ev, button)) >= abs(amount))
    assert [(e.x, e.y) for e in presses(events, button)] == [(100, 300)] * abs(amount)


async def test_scroll_amount_is_clamped_into_one_command(live, probe, opensandbox_server):
    computer, _, _ = live
    before = len(opensandbox_server.commands)
    await asyncio.wait_for(computer.scroll(100, 300, -(2**70), 10**9), 30)
    sent = [cmd for _, cmd, _ in opensandbox_server.commands[before:]]
    assert len(sent) == 1
    assert sent[0].endswith("click --repeat 50 --delay 20 4 click --repeat 50 --delay 20 6")


async def test_left_button_down_and_up(live, probe):
    computer, _, _ = live
    await computer.left_mouse_down(40, 50)
    await computer.left_mouse_up(90, 95)
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: any(e.kind == "release" for e in ev))
    assert (events[0].kind, events[0].x, events[0].y) == ("press", 40, 50)
    assert (events[-1].kind, events[-1].x, events[-1].y) == ("release", 90, 95)


# -- keyboard ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        "Hello, World 123",
        "héllo wörld ✓ 日本",
        "quotes ' \" and 'both\"",
        "$(touch /tmp/pwned) ${HOME} `id`",
        "two\nlines",
        "-n leading dash",
        "",
    ],
    ids=["ascii", "non-ascii", "quotes", "substitutions", "newline", "leading-dash", "empty"],
)
async def test_type_byte_for_byte(live, probe, text):
    computer, container, _ = live
    await computer.type(text)
    assert await asyncio.to_thread(probe.wait_for_text, text) == text
    assert container.run("test -e /tmp/pwned && echo yes || echo no").stdout.strip() == "no"


async def test_long_text_is_typed_in_chunks(live, probe, opensandbox_server):
    computer, _, _ = live
    text = "abcdefghij" * 45  # 450 characters
    before = len(opensandbox_server.commands)
    await computer.type(text)
    assert await asyncio.to_thread(probe.wait_for_text, text, 60) == text
    sent = opensandbox_server.commands[before:]
    assert len(sent) == 3
    assert all(options["timeout"] >= 15000 + 200 * 50 for _, _, options in sent[:2])


@pytest.mark.parametrize(
    "keys, expected",
    [
        ("shift+a", "A"),
        (["shift", "b"], "B"),
        (",", ","),
        ("-", "-"),
        (["shift", "1"], "!"),
        ("space", " "),
        ("enter", "\n"),
    ],
)
async def test_keypress(live, probe, keys, expected):
    computer, _, _ = live
    await computer.keypress(keys)
    assert await asyncio.to_thread(probe.wait_for_text, expected) == expected


async def test_unknown_key_name_is_an_error(live, probe):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    with pytest.raises(DesktopError, match="^key name 'nosuchkey' names no key of the desktop"):
        await computer.keypress(["ctrl", "nosuchkey"])


async def test_input_that_reached_the_sandbox_is_not_sent_again(live, probe, opensandbox_server):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    opensandbox_server.inject_command(r"click 1$", run_then_drop=True, times=1)
    with pytest.raises(DesktopError):
        await computer.click(111, 222)
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: len(presses(ev)) >= 1)
    await asyncio.sleep(1.0)
    assert len(presses(probe.events())) == 1
    assert sum(cmd.endswith("click 1") for _, cmd, _ in opensandbox_server.commands[-3:]) == 1


async def test_text_that_reached_the_sandbox_is_not_typed_again(live, probe, opensandbox_server):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    opensandbox_server.inject_command(r"xdotool type", run_then_drop=True, times=1)
    with pytest.raises(DesktopError):
        await computer.type("once")
    await asyncio.sleep(1.0)
    assert probe.text() == "once"


# -- commands and files -----------------------------------------------------------------


@pytest.mark.parametrize(
    "cmd, expected",
    [
        ("printenv DISPLAY", ":0"),
        ("for i in 1 2 3; do printf $i; done", "123"),
        ("if true; then echo yes; fi", "yes"),
        ("(echo sub; echo shell) | tr '\\n' ' '", "sub shell"),
        ("cd /tmp && pwd", "/tmp"),
        ("xdotool getdisplaygeometry", f"{WIDTH} {HEIGHT}"),
    ],
)
async def test_run_command(live, cmd, expected):
    computer, _, _ = live
    assert await computer.run_command(cmd) == expected


async def test_run_command_failure_carries_exit_code_and_stderr(live):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    with pytest.raises(DesktopError) as info:
        await computer.run_command("echo out; echo oops >&2; exit 3")
    assert str(info.value) == "Command failed: CommandExecError: 3\nstderr: oops\n"
    assert info.value.__cause__ is None


@pytest.mark.parametrize("hang", [False, True], ids=["long command", "command service that never answers"])
async def test_run_command_is_bounded_by_the_request_timeout(live, opensandbox_server, monkeypatch, hang):
    from mirel_computer_use.errors import DesktopError

    computer, container, _ = live
    monkeypatch.setattr(computer, "_request_timeout", 2)
    if hang:
        opensandbox_server.inject_command(r"sleep 12\.34", hang=True, times=1)
    started = time.monotonic()
    # Unbounded, the command would end with "late" after 12.34 s, and a
    # service that never answers would reach the hang guard of 60 s.
    with pytest.raises(DesktopError, match=r"^run_command did not finish within 2s \(sandbox_request_timeout\)$"):
        await asyncio.wait_for(computer.run_command("sleep 12.34; echo late"), 60)
    assert time.monotonic() - started >= 2  # not given up before its bound
    assert container.run("pgrep -fx 'sleep 12.34' || true").stdout.strip() == ""
    opensandbox_server.clear_faults()


async def test_files_round_trip(live):
    from mirel_computer_use.errors import DesktopError

    computer, _, _ = live
    data = bytes(range(256)) * 3
    await computer.write_file("/tmp/mrcu-files/data.bin", data)
    assert await computer.read_file("/tmp/mrcu-files/data.bin") == data
    with pytest.raises(DesktopError, match=r"^read_file failed for '/tmp/nope': ") as info:
        await computer.read_file("/tmp/nope")
    assert info.value.__cause__ is not None


# -- values from a model ------------------------------------------------------------


async def test_every_key_name_an_agent_sends_is_pressed(live, probe):
    computer, container, _ = live
    await press_every_alias(computer)
    await check_desktop_answers(computer, probe, lambda: container.run("DISPLAY=:0 xdotool getdisplaygeometry").returncode == 0)


async def check_row(live, probe, opensandbox_server, row):
    """One row of tests/input_kit.py's tables on the desktop, as check_hostile
    says."""
    computer, container, _ = live
    marker = marker_path()
    await computer.get_dimensions()
    prefix = "export DISPLAY=:0; xdotool "

    def sent():
        return [cmd.removeprefix(prefix) if cmd.startswith(prefix) else cmd for _, cmd, _ in opensandbox_server.commands]

    def marker_exists():
        return container.run(f"test -e {marker} && echo yes || echo no").stdout.strip() == "yes"

    def answers():
        return container.run("DISPLAY=:0 xdotool getdisplaygeometry").returncode == 0

    try:
        await check_hostile("opensandbox", computer, row, marker, sent, marker_exists)
        await check_desktop_answers(computer, probe, answers)
    finally:
        container.run(f"rm -f {marker}")


@pytest.mark.parametrize("row", HOSTILE.values(), ids=HOSTILE.keys())
async def test_hostile_values_never_reach_a_shell(live, probe, opensandbox_server, row):
    await check_row(live, probe, opensandbox_server, row)


@pytest.mark.parametrize("row", README_KEYS.values(), ids=README_KEYS.keys())
async def test_key_names_reach_the_desktop_as_the_readme_says(live, probe, opensandbox_server, row):
    await check_row(live, probe, opensandbox_server, row)
