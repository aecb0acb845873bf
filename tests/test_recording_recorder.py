"""PlaywrightRecorder with a real headless Chromium recording real pages.

Playwright cannot download its own browser here; the session fixture
`browsers` (conftest.py) links Debian's Chromium and ffmpeg into a browsers
path laid out the way the installed playwright package expects
(scripts/wire-playwright-browsers).
"""
import asyncio
import contextlib
import http.server
import json
import logging
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
import threading

import pytest
from desktop import wait_until

from live_desktop import live_desktop  # noqa: F401  (fixture)

pytest.importorskip("playwright.async_api")
from mirel_computer_use.recording import PlaywrightRecorder, is_playwright_available  # noqa: E402

LOGGER = "mirel_computer_use.recording"
FIELDS = ["_tmp_dir", "_pw_cm", "_pw", "_browser", "_context", "_page"]

# A page that changes colour every 40 ms and counts its changes.
LIVE_PAGE = b"""<!doctype html>
<html><body style="margin:0">
<div id="box" style="width:100vw;height:100vh"></div>
<script>
  window.ticks = 0;
  const colors = ["#ff0000", "#0000ff", "#00ff00", "#ffff00"];
  setInterval(() => {
    document.getElementById("box").style.background = colors[window.ticks % colors.length];
    window.ticks += 1;
  }, 40);
</script>
</body></html>"""


# ---------------------------------------------------------------- fixtures


@pytest.fixture
def scratch_left(browsers):
    """What the driver and the browser leave in their temporary directory
    (TMPDIR, set by `browsers`): `scratch_left()` lists what appeared there
    since the test began."""
    root = pathlib.Path(os.environ["TMPDIR"])
    before = set(root.iterdir())
    return lambda: sorted(set(root.iterdir()) - before)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


@contextlib.contextmanager
def serve(handler):
    server = _Server(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def live_page():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(LIVE_PAGE)))
            self.end_headers()
            self.wfile.write(LIVE_PAGE)

        def log_message(self, *args):
            pass

    with serve(Handler) as url:
        yield url + "/vnc.html"


@pytest.fixture
def hanging_server():
    """A server that accepts connections and never answers; `accepted` is set
    on the first connection."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    accepted = threading.Event()
    conns = []
    stop = threading.Event()

    def loop():
        sock.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
            except (socket.timeout, OSError):
                continue
            conns.append(conn)
            accepted.set()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{sock.getsockname()[1]}/vnc.html", accepted
    stop.set()
    thread.join()
    for c in conns:
        c.close()
    sock.close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid=None):
    """Live (non-zombie) processes below `pid` (default: this process)."""
    pid = pid or os.getpid()
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        state, ppid = fields[0], int(fields[1])
        if state != "Z":
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


@pytest.fixture
def own_processes():
    """Checks for processes this test left running: `await own_processes()`
    is true once every process started since the test began has ended."""
    before = set(descendants())

    async def none_left():
        for _ in range(100):
            if not set(descendants()) - before:
                return True
            await asyncio.sleep(0.05)
        return False

    none_left.before = before
    return none_left


def assert_released(recorder, page_kept=False):
    state = {f: getattr(recorder, f) for f in FIELDS}
    page = state.pop("_page")
    assert state == dict.fromkeys(state)
    assert (page is not None) == page_kept
    assert recorder._started is False


def ffprobe(path):
    run = subprocess.run(
        [
            "ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
            "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=format_name",
            "-of", "json", str(path),
        ],
        capture_output=True, text=True, check=True,
    )
    info = json.loads(run.stdout)
    return info["format"], info["streams"][0]


def frame_colors(path):
    """The colour at the centre of every decoded frame."""
    run = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-vf", "crop=2:2", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True,
    )
    raw = run.stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 12)]


# ---------------------------------------------------------------- real recordings


async def test_records_a_changing_page_as_webm(browsers, live_page, tmp_root, tmp_path, logs, own_processes):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page, width=640, height=400)
    assert recorder._started is True
    tmp_dir = pathlib.Path(recorder._tmp_dir)
    assert tmp_dir.parent == tmp_root and tmp_dir.name.startswith("mrcu-recording-")
    with pytest.raises(RuntimeError, match="already recording"):
        await recorder.start(live_page)
    await recorder._page.wait_for_function("window.ticks >= 20")

    data, ext = await recorder.stop()

    assert ext == "webm"
    video = tmp_path / "out.webm"
    video.write_bytes(data)
    fmt, stream = ffprobe(video)
    assert "webm" in fmt["format_name"]
    assert stream["codec_name"] in {"vp8", "vp9"}
    assert (stream["width"], stream["height"]) == (640, 400)
    assert int(stream["nb_read_frames"]) > 1
    # The recording follows the page: several of its colours show up.
    saturated = {c for c in frame_colors(video) if max(c) > 200 and min(c) < 60}
    assert len(saturated) >= 2

    assert_released(recorder, page_kept=True)
    assert not tmp_dir.exists()
    assert await own_processes()
    assert messages(logs) == [
        f"PlaywrightRecorder: tmp_dir={tmp_dir}",
        "PlaywrightRecorder: recording started",
        f"PlaywrightRecorder: recording size={len(data)} bytes",
    ]
    assert await recorder.stop() is None


# Dark pixels in the top of the desktop's text area (right half), as noVNC
# shows it on its canvas; -1 before the viewer has a framebuffer.
TEXT_AREA_INK = """() => {
  const c = document.querySelector('#noVNC_container canvas');
  if (!c || !c.width) return -1;
  const d = c.getContext('2d').getImageData(Math.floor(c.width * 0.55), 0, Math.floor(c.width * 0.4),
                                            Math.floor(c.height * 0.2)).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 300) n++;
  return n;
}"""


def video_text_area(path, width, height):
    """Per decoded frame of the video, (share of light pixels, number of dark
    pixels) in the same region of the (scaled) desktop."""
    x, w, h = int(width * 0.55), int(width * 0.4), int(height * 0.2)
    run = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-vf", f"crop={w}:{h}:{x}:0", "-pix_fmt", "gray", "-f", "rawvideo", "-"],
        capture_output=True, check=True,
    )
    n = w * h
    frames = [run.stdout[i:i + n] for i in range(0, len(run.stdout), n)]
    return [(sum(b > 200 for b in f) / n, sum(b < 100 for b in f)) for f in frames]


async def test_records_the_live_novnc_view_while_the_desktop_changes(
    browsers, live_desktop, tmp_root, tmp_path, logs, own_processes
):
    desktop = live_desktop
    stream = desktop.start_stream()
    try:
        def viewer_up():
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", stream.web_port), 1):
                return True

        assert await asyncio.to_thread(wait_until, viewer_up)
        url = stream.url({"autoconnect": "true", "resize": "scale", "password": stream.password})
        recorder = PlaywrightRecorder()
        await recorder.start(url, width=800, height=600)
        page = recorder._page
        # Connected, with the empty text area on screen.
        await page.wait_for_function(f"(() => {{ const n = ({TEXT_AREA_INK})(); return n >= 0 && n < 100; }})()")

        text = ""
        for step in range(3):
            before = await page.evaluate(TEXT_AREA_INK)
            line = "M" * 24 + "\n"
            text += line
            await asyncio.to_thread(desktop.shell, f"xdotool type --delay 5 '{line}'")
            assert await asyncio.to_thread(desktop.probe.wait_for_text, text) == text
            await page.wait_for_function(f"({TEXT_AREA_INK})() > {before + 300}")

        data, ext = await recorder.stop()
    finally:
        stream.close()

    assert ext == "webm"
    video = tmp_path / "novnc.webm"
    video.write_bytes(data)
    fmt, info = ffprobe(video)
    assert "webm" in fmt["format_name"]
    assert (info["width"], info["height"]) == (800, 600)
    assert int(info["nb_read_frames"]) > 1
    # The video shows the desktop first with an empty text area, later with
    # the typed text in it.
    region = video_text_area(video, 800, 600)
    empty = [i for i, (light, ink) in enumerate(region) if light > 0.95 and ink < 20]
    assert empty, "the connected desktop never shows in the video"
    assert any(ink > 150 for _, ink in region[empty[0]:]), "the typed text never shows in the video"

    assert stream.password not in " ".join(messages(logs))
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


async def test_default_size_is_1280_by_800(browsers, live_page, tmp_path):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page)
    assert recorder._page.viewport_size == {"width": 1280, "height": 800}
    await recorder._page.wait_for_function("window.ticks >= 5")
    data, _ = await recorder.stop_best_effort()
    (tmp_path / "v.webm").write_bytes(data)
    _, stream = ffprobe(tmp_path / "v.webm")
    assert (stream["width"], stream["height"]) == (1280, 800)


async def test_unreachable_stream_is_recorded_anyway_and_its_key_is_not_logged(browsers, tmp_root, logs, own_processes):
    url = f"http://127.0.0.1:{closed_port()}/vnc.html?autoconnect=1&password=s3cret-key#token=s3cret-hash"
    recorder = PlaywrightRecorder()
    await recorder.start(url)

    assert recorder._started is True
    warnings = messages(logs, "WARNING")
    assert len(warnings) == 1 and warnings[0].startswith("PlaywrightRecorder: goto warning: ")
    assert "/vnc.html" in warnings[0]
    assert "s3cret" not in " ".join(messages(logs))

    result = await recorder.stop()
    assert result is not None and result[1] == "webm" and result[0]
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


@pytest.mark.parametrize(
    "url, error",
    [
        ("file:///etc/passwd", ValueError),
        ("data:text/html,<h1>x</h1>", ValueError),
        ("javascript:alert(1)", ValueError),
        ("chrome://settings", ValueError),
        ("ftp://127.0.0.1/vnc.html", ValueError),
        ("127.0.0.1:6080/vnc.html", ValueError),
        ("http:///vnc.html", ValueError),
        (b"http://127.0.0.1/vnc.html", TypeError),
        (None, TypeError),
    ],
)
async def test_only_http_and_https_pages_are_opened(tmp_root, url, error, own_processes):
    recorder = PlaywrightRecorder()
    with pytest.raises(error):
        await recorder.start(url)
    assert_released(recorder)
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


@pytest.mark.parametrize("size", [{"width": 0}, {"height": -1}, {"width": "640"}])
async def test_bad_sizes_are_refused_before_anything_starts(tmp_root, size):
    with pytest.raises((ValueError, TypeError)):
        await PlaywrightRecorder().start("http://127.0.0.1:1/", **size)
    assert list(tmp_root.iterdir()) == []


async def test_missing_browser_fails_start_and_leaves_nothing(tmp_path, tmp_root, monkeypatch, own_processes):
    empty = tmp_path / "no-browsers"
    empty.mkdir()
    monkeypatch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(empty))
    # Playwright's driver leaves its artifacts and profile directories behind
    # when the browser cannot start; they go below the test's own directory.
    driver_tmp = tmp_path / "driver-tmp"
    driver_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(driver_tmp))
    recorder = PlaywrightRecorder()

    with pytest.raises(Exception, match="Executable doesn't exist") as raised:
        await recorder.start("http://127.0.0.1:1/")
    # One line naming the SDK's own setup command, not Playwright's installer box.
    message = str(raised.value)
    assert "\n" not in message and "mirel-computer-use-setup" in message
    assert "playwright install" not in message and "╔" not in message

    assert_released(recorder)
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()
    assert await recorder.stop() is None


async def test_cancelled_start_closes_everything(browsers, hanging_server, tmp_root, own_processes):
    url, accepted = hanging_server
    recorder = PlaywrightRecorder()
    task = asyncio.ensure_future(recorder.start(url))
    assert await asyncio.to_thread(accepted.wait, 60)

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert_released(recorder)
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


# What the recorder holds at each await of start(): cancelled there, start
# still closes what it opened, the driver it was starting included.
# (`started`: processes started since the test began.)
START_STAGES = {
    "driver spawning": lambda r, started: r._pw_cm is not None and r._pw is None,
    "driver starting": lambda r, started: r._pw_cm is not None and r._pw is None and started(),  # then 50 ms more
    "browser launching": lambda r, started: r._pw is not None and r._browser is None,
    "context opening": lambda r, started: r._browser is not None and r._context is None,
    "page opening": lambda r, started: r._context is not None and r._page is None,
    "page loading": lambda r, started: r._page is not None,
}


@pytest.mark.parametrize("stage", START_STAGES)
async def test_start_cancelled_at_any_stage_leaves_nothing(browsers, live_page, tmp_root, own_processes, scratch_left, stage):
    recorder = PlaywrightRecorder()
    task = asyncio.create_task(recorder.start(live_page))
    reached = START_STAGES[stage]
    started = lambda: bool(set(descendants()) - own_processes.before)  # noqa: E731
    while not reached(recorder, started):
        assert not task.done(), f"start() ended before {stage}"
        await asyncio.sleep(0)
    if stage == "driver starting":
        # The driver process runs; its handshake takes far longer than this.
        await asyncio.sleep(0.05)
        assert recorder._pw is None

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert_released(recorder)
    assert list(tmp_root.iterdir()) == [] and scratch_left() == []
    assert await own_processes()


async def test_cancelled_stop_still_closes_and_removes_everything(browsers, live_page, tmp_root, own_processes, scratch_left):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page)
    task = asyncio.create_task(recorder.stop())
    await asyncio.sleep(0)  # closing the context

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert_released(recorder, page_kept=True)
    assert recorder._tmp_dir is None and list(tmp_root.iterdir()) == [] and scratch_left() == []
    assert await own_processes()


async def test_failing_context_close_still_closes_browser_and_driver(browsers, live_page, tmp_root, logs, own_processes):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page)
    assert set(descendants()) - own_processes.before

    async def refuse_close(*args, **kwargs):
        raise RuntimeError("context refused to close")

    recorder._context.close = refuse_close
    await recorder.stop()

    assert "PlaywrightRecorder: error during shutdown: context refused to close" in messages(logs, "WARNING")
    assert_released(recorder, page_kept=True)
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


# ---------------------------------------------------------------- stop, with stand-ins for the browser


class Closable:
    def __init__(self, name, calls, error=None):
        self.name, self.calls, self.error = name, calls, error

    async def close(self):
        self.calls.append(self.name)
        await asyncio.sleep(0)
        if self.error:
            raise self.error

    async def __aexit__(self, *args):
        self.calls.append((self.name, args))
        await asyncio.sleep(0)
        if self.error:
            raise self.error


def started_recorder(tmp_dir, calls, fail=None, error=None):
    """A recorder in the started state whose browser parts are stand-ins."""
    recorder = PlaywrightRecorder()
    recorder._tmp_dir = str(tmp_dir)
    recorder._context = Closable("context", calls, error if fail == "context" else None)
    recorder._browser = Closable("browser", calls, error if fail == "browser" else None)
    recorder._pw_cm = Closable("driver", calls, error if fail == "driver" else None)
    recorder._pw = object()
    recorder._page = object()
    recorder._started = True
    return recorder


ALL_CLOSED = ["context", "browser", ("driver", (None, None, None))]


@pytest.mark.parametrize("fail", [None, "context", "browser", "driver"])
async def test_stop_closes_each_part_even_when_one_fails(tmp_path, logs, fail):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    (tmp_dir / "page@1.webm").write_bytes(b"video")
    calls = []
    recorder = started_recorder(tmp_dir, calls, fail, RuntimeError(f"{fail} broke"))

    assert await recorder.stop() == (b"video", "webm")

    assert calls == ALL_CLOSED
    expected = [f"PlaywrightRecorder: error during shutdown: {fail} broke"] if fail else []
    assert messages(logs, "WARNING") == expected
    assert_released(recorder, page_kept=True)
    assert not tmp_dir.exists()


async def test_cancellation_while_closing_still_closes_the_rest(tmp_path):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    calls = []
    recorder = started_recorder(tmp_dir, calls, "context", asyncio.CancelledError())

    with pytest.raises(asyncio.CancelledError):
        await recorder.stop()

    assert calls == ALL_CLOSED
    assert recorder._started is False
    assert (recorder._context, recorder._browser, recorder._pw, recorder._pw_cm) == (None,) * 4
    # The video is not read after a cancellation, and the directory goes with it.
    assert recorder._tmp_dir is None and not tmp_dir.exists()


def test_closing_a_suspended_stop_awaits_nothing_more(tmp_path):
    calls = []
    recorder = started_recorder(tmp_path, calls)
    stop = recorder.stop()
    stop.send(None)  # suspended inside the context's close

    stop.close()  # would be a RuntimeError if stop awaited after GeneratorExit

    assert calls == ["context"]
    assert recorder._started is False
    assert (recorder._context, recorder._browser, recorder._pw_cm) == (None, None, None)


async def test_stop_returns_the_first_video_by_path_and_removes_all(tmp_path, logs):
    tmp_dir = tmp_path / "rec"
    (tmp_dir / "sub").mkdir(parents=True)
    (tmp_dir / "b.webm").write_bytes(b"second")
    (tmp_dir / "a.webm").write_bytes(b"first")
    (tmp_dir / "0.txt").write_bytes(b"not a video")
    (tmp_dir / "sub" / "0.webm").write_bytes(b"nested")
    recorder = started_recorder(tmp_dir, [])

    assert await recorder.stop() == (b"first", "webm")
    assert not tmp_dir.exists()
    assert messages(logs) == ["PlaywrightRecorder: recording size=5 bytes"]


async def test_stop_without_a_video_warns_and_still_removes_the_directory(tmp_path, logs):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    (tmp_dir / "page.webm.part").write_bytes(b"x")
    recorder = started_recorder(tmp_dir, [])

    assert await recorder.stop() is None
    assert messages(logs) == [f"PlaywrightRecorder: no .webm file found in {tmp_dir}"]
    assert not tmp_dir.exists()


async def test_unreadable_video_warns_and_gives_none(tmp_path, logs):
    tmp_dir = tmp_path / "rec"
    (tmp_dir / "page.webm").mkdir(parents=True)
    recorder = started_recorder(tmp_dir, [])

    assert await recorder.stop() is None
    warnings = messages(logs, "WARNING")
    assert len(warnings) == 1 and warnings[0].startswith("PlaywrightRecorder: failed to read recording: ")
    assert not tmp_dir.exists()


async def test_stop_before_start_does_nothing(tmp_path, logs):
    recorder = PlaywrightRecorder()
    assert await recorder.stop() is None
    assert await recorder.stop_best_effort() is None
    assert_released(recorder)
    assert messages(logs) == []


@pytest.mark.parametrize(
    "error, logged",
    [
        (OSError("disk on fire"), "disk on fire"),
        (RuntimeError("lost https://h:6080/vnc.html?password=s3cret"), "lost https://h:6080/vnc.html"),
    ],
)
async def test_stop_best_effort_turns_errors_into_none(logs, error, logged):
    class Broken(PlaywrightRecorder):
        async def stop(self):
            raise error

    assert await Broken().stop_best_effort() is None
    assert messages(logs, "WARNING") == [f"PlaywrightRecorder.stop_best_effort: {logged}"]


async def test_start_on_a_recorder_that_is_starting_is_refused(tmp_root):
    recorder = PlaywrightRecorder()
    recorder._pw_cm = marker = object()
    with pytest.raises(RuntimeError, match="already recording"):
        await recorder.start("http://127.0.0.1:1/")
    assert recorder._pw_cm is marker
    assert list(tmp_root.iterdir()) == []


async def test_stop_best_effort_lets_cancellation_through():
    class Cancelled(PlaywrightRecorder):
        async def stop(self):
            raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        await Cancelled().stop_best_effort()


# ---------------------------------------------------------------- the library is optional


def test_constructor_and_signatures():
    import inspect

    recorder = PlaywrightRecorder()
    assert list(vars(recorder)) == FIELDS + ["_started", "_cut_short"]
    assert recorder.cut_short is None
    assert inspect.iscoroutinefunction(PlaywrightRecorder.start)
    sig = inspect.signature(PlaywrightRecorder.start)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[1:]] == [
        ("novnc_url", inspect.Parameter.empty), ("width", 1280), ("height", 800)
    ]
    assert is_playwright_available() is True


LOAD_ONLY = textwrap.dedent(
    """
    import json, sys
    import mirel_computer_use.recording
    print(json.dumps(sorted(m for m in ("playwright", "PIL") if m in sys.modules)))
    """
)

BLOCK_PLAYWRIGHT = textwrap.dedent(
    """
    import asyncio, importlib.abc, json, os, sys

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name == "playwright" or name.startswith("playwright."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, Block())
    from mirel_computer_use.recording import PlaywrightRecorder, is_playwright_available

    async def main():
        try:
            await PlaywrightRecorder().start("http://127.0.0.1:1/")
        except ImportError as e:
            return type(e).__name__
    print(json.dumps({"available": is_playwright_available(), "start": asyncio.run(main()),
                      "tmp": os.listdir(os.environ["TMPDIR"])}))
    """
)


def test_loading_the_module_loads_neither_library():
    run = subprocess.run([sys.executable, "-c", LOAD_ONLY], capture_output=True, text=True, check=True)
    assert json.loads(run.stdout) == []


def test_without_playwright_the_probe_says_no_and_start_creates_nothing(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", BLOCK_PLAYWRIGHT],
        env={**os.environ, "TMPDIR": str(tmp_path)},
        capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"available": False, "start": "ModuleNotFoundError", "tmp": []}


# ---------------------------------------------------------------- a browser gone mid-recording


def browser_main_processes(before):
    """The Chromium main processes started since `before` (the browser
    process Playwright talks to over its pipe)."""
    found = []
    for pid in set(descendants()) - before:
        try:
            cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--remote-debugging-pipe" in cmdline and not any(arg.startswith(b"--type=") for arg in cmdline):
            found.append(pid)
    return found


async def wait_for_cut(recorder):
    for _ in range(600):  # a hang guard only: the loop ends on the event
        if recorder.cut_short is not None:
            return recorder.cut_short
        await asyncio.sleep(0.05)
    raise AssertionError("the recorder never noticed its browser had gone")


def kill_browser(before):
    import signal

    [browser] = browser_main_processes(before)
    os.kill(browser, signal.SIGKILL)


# The browser's end reaches Playwright as the page's close and the browser's
# disconnection; the first one noticed names the cause.
CUT_CAUSES = {"the page closed", "the browser disconnected"}


async def test_a_browser_killed_mid_recording_is_reported_as_cut_short(browsers, live_page, tmp_root, logs, own_processes):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page, width=640, height=400)
    await recorder._page.wait_for_function("window.ticks >= 10")
    assert recorder.cut_short is None
    kill_browser(own_processes.before)
    cause = await wait_for_cut(recorder)
    assert cause in CUT_CAUSES
    # What the browser wrote before it went is still handed back, and the
    # recorder still says it is cut short.
    result = await recorder.stop()
    assert result is None or result[1] == "webm"
    assert recorder.cut_short == cause
    assert f"PlaywrightRecorder: recording cut short: {cause}" in messages(logs, "WARNING")
    assert_released(recorder, page_kept=True)
    assert await own_processes()


async def test_a_whole_recording_is_not_cut_short(browsers, live_page, tmp_root, logs, own_processes):
    recorder = PlaywrightRecorder()
    await recorder.start(live_page, width=640, height=400)
    await recorder._page.wait_for_function("window.ticks >= 5")
    data, ext = await recorder.stop()  # stop closes the page and the browser itself
    assert ext == "webm" and data
    assert recorder.cut_short is None
    assert messages(logs, "WARNING") == []
    assert await own_processes()


async def test_a_run_whose_browser_was_killed_is_not_reported_as_uploaded(
    browsers, live_page, tmp_root, scripted_sandbox, scripted_agent, captured_logs, own_processes
):
    from runtime_kit import SESSION_ID, AgentStep, MemoryStore, run_task

    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.config import MirelComputerUseConfig

    scripted_sandbox.stream_url = live_page
    scripted_agent.steps = [AgentStep(), AgentStep(), AgentStep()]
    store = MemoryStore()
    runner = AgentRunner(MirelComputerUseConfig(sandbox="scripted", agent="scripted"), store, SESSION_ID)
    await runner.prepare()
    assert isinstance(runner._recorder, PlaywrightRecorder)
    kill_browser(own_processes.before)
    await wait_for_cut(runner._recorder)
    events, _, _ = await run_task(runner)
    result = events[-1].result
    assert result.status == "COMPLETED"
    # The step screenshots of the whole run stand in for the cut video.
    assert (result.recording_status, result.recording_url) == ("PARTIAL", f"mem://{SESSION_ID}/recording.gif")
    assert f"mem://{SESSION_ID}/recording.webm" not in store.objects
    assert [line for line in captured_logs if line["event"].startswith("Recording was cut short (")]
    await runner.cleanup()
    assert await own_processes()
