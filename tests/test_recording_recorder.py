"""PlaywrightRecorder with a real headless Chromium recording real pages.

Playwright cannot download its own browser here; the session fixture
`browsers` (conftest.py) links Debian's Chromium and ffmpeg into a browsers
path laid out the way the installed playwright package expects
(scripts/wire-playwright-browsers).
"""
import asyncio
import base64
import contextlib
import hashlib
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


# As root, the first browser a process launches logs once that Chromium's
# sandbox is off: whichever test comes first in a worker would see that line.
# The sandbox tests check it in processes of their own; the others leave it out.
SANDBOX_OFF = "PlaywrightRecorder: Chromium's sandbox is off: "


def messages(caplog, level=None):
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]
    return [line for line in lines if not line.startswith(SANDBOX_OFF)]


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


def send_page(handler, body):
    """Answers the handler's request with `body`, an HTML page."""
    handler.send_response(200)
    handler.send_header("Content-Type", "text/html")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


@pytest.fixture(scope="module")
def live_page():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            send_page(self, LIVE_PAGE)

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
        # Chromium's helpers notice their browser's end by themselves, which
        # takes a busy machine seconds: the loop ends on the event, its bound
        # is a hang guard only.
        for _ in range(600):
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
        ("http://user@/vnc.html", ValueError),
        ("http://127.0.0.1:99999/vnc.html", ValueError),
        # The browser's network rules name the host: one that could add a rule of its own is refused.
        ("http://stream.example;*:6080/vnc.html", ValueError),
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


# ---------------------------------------------------------------- a page that is not noVNC

# The desktop can serve any page at the stream URL. The recorder only
# watches it: the page reaches nothing but its own origin, and nothing it
# sends is written on this host besides the video the recorder makes.


def tree_size(*roots):
    total = 0
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                with contextlib.suppress(OSError):
                    total += os.lstat(os.path.join(folder, name)).st_size
    return total


@contextlib.contextmanager
def peak_growth(*roots):
    """Samples the size of everything below `roots` until the block ends;
    gives a dict whose "peak" is the largest growth seen over the start."""
    seen = {"peak": 0}
    start = tree_size(*roots)
    done = threading.Event()

    def watch():
        while not done.wait(0.02):
            seen["peak"] = max(seen["peak"], tree_size(*roots) - start)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    try:
        yield seen
    finally:
        done.set()
        thread.join()
        seen["peak"] = max(seen["peak"], tree_size(*roots) - start)


DOWNLOAD_SIZE = 200 << 20

# Changes colour like LIVE_PAGE (so the video has frames), starts a download
# of DOWNLOAD_SIZE bytes, opens windows of its own (each would get a video of
# its own) and stores 40 MB through each storage route a page has.
HOARDING_PAGE = b"""<!doctype html>
<html><body style="margin:0">
<div id="box" style="width:100vw;height:100vh"></div>
<script>
  window.ticks = 0;
  setInterval(() => {
    document.getElementById("box").style.background = window.ticks % 2 ? "#ff0000" : "#0000ff";
    window.ticks += 1;
  }, 40);
  const link = document.createElement("a");
  link.href = "/big.bin";
  link.download = "big.bin";
  document.body.appendChild(link);
  link.click();
  window.popups = [0, 1, 2].map((i) => String(window.open("/elsewhere?popup=" + i)));
  window.stored = null;
  (async () => {
    const words = new Uint32Array(2 << 20);  // 8 MB that no store can compress
    let x = 2463534242;
    for (let i = 0; i < words.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; words[i] = x; }
    const chunk = new Blob([words]), chunks = [0, 1, 2, 3, 4];
    const tries = {
      cache: async () => { const c = await caches.open("c"); for (const i of chunks) await c.put("/" + i, new Response(chunk)); },
      indexeddb: () => new Promise((ok, failed) => {
        const open = indexedDB.open("db");
        open.onupgradeneeded = () => open.result.createObjectStore("s");
        open.onerror = failed;
        open.onsuccess = () => {
          const t = open.result.transaction("s", "readwrite");
          for (const i of chunks) t.objectStore("s").put(chunk, i);
          t.oncomplete = ok;
          t.onerror = failed;
        };
      }),
      files: async () => {
        const file = await (await navigator.storage.getDirectory()).getFileHandle("f", {create: true});
        const out = await file.createWritable();
        for (const i of chunks) await out.write(chunk);
        await out.close();
      },
    };
    const outcome = {};
    for (const [name, store] of Object.entries(tries)) {
      try { await store(); outcome[name] = "stored"; } catch (e) { outcome[name] = String(e); }
    }
    window.stored = outcome;
  })();
</script>
</body></html>"""


@pytest.fixture
def hoarding_page():
    """HOARDING_PAGE at /vnc.html and its download; gives the page's URL and
    the download's record: bytes sent, and `ended` once the sending stopped
    (all sent, or the browser let go)."""
    download = {"sent": 0, "ended": threading.Event()}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/big.bin":
                send_page(self, HOARDING_PAGE if self.path == "/vnc.html" else b"elsewhere")
                return
            self.connection.settimeout(30)  # a browser that stops reading without letting go
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="big.bin"')
            self.send_header("Content-Length", str(DOWNLOAD_SIZE))
            self.end_headers()
            chunk = bytes(range(256)) * 256
            try:
                while download["sent"] < DOWNLOAD_SIZE:
                    self.wfile.write(chunk)
                    download["sent"] += len(chunk)
            except OSError:
                pass
            finally:
                download["ended"].set()

        def log_message(self, *args):
            pass

    with serve(Handler) as url:
        yield url + "/vnc.html", download


async def test_nothing_the_page_sends_is_written_here_but_the_video(browsers, hoarding_page, tmp_root, tmp_path, own_processes):
    url, download = hoarding_page
    # The browser's profile and Playwright's artifacts go below TMPDIR, the
    # video below the recorder's temporary directory (tmp_root).
    scratch = os.environ["TMPDIR"]
    with peak_growth(scratch, tmp_root) as growth:
        recorder = PlaywrightRecorder()
        await recorder.start(url, width=320, height=200)
        assert await asyncio.to_thread(download["ended"].wait, 60), "the download never ended"
        await recorder._page.wait_for_function("window.stored !== null && window.ticks >= 10", timeout=60_000)
        windows = await recorder._page.evaluate("window.popups")
        pages = len(recorder._context.pages)
        data, ext = await recorder.stop()

    # Neither the download nor what the page stored reached the disk, and
    # the download was refused at its first bytes (what the sockets hold).
    assert growth["peak"] < 32 << 20, f"{growth['peak']} bytes written while recording"
    assert download["sent"] < DOWNLOAD_SIZE // 4
    # No window of the page's own, so no second video.
    assert windows == ["null"] * 3 and pages == 1
    assert ext == "webm"
    (tmp_path / "v.webm").write_bytes(data)
    _, stream = ffprobe(tmp_path / "v.webm")
    assert int(stream["nb_read_frames"]) > 1
    assert list(tmp_root.iterdir()) == []
    assert await own_processes()


@contextlib.contextmanager
def sinks():
    """A TCP port and a UDP port on 127.0.0.1 that take what comes without
    answering; `caught()` gives every connection and datagram that reached
    them (read once the browser is gone: they wait in the sockets' queues)."""
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(128)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    tcp.setblocking(False)
    udp.setblocking(False)

    def caught():
        got = []
        with contextlib.suppress(BlockingIOError):
            while True:
                conn, _ = tcp.accept()
                with conn:
                    conn.settimeout(1)
                    with contextlib.suppress(OSError):
                        got.append(("tcp", conn.recv(200)))
        with contextlib.suppress(BlockingIOError):
            while True:
                got.append(("udp", udp.recv(2048)))
        return got

    try:
        yield tcp.getsockname()[1], udp.getsockname()[1], caught
    finally:
        tcp.close()
        udp.close()


# Asks for another origin (the sinks) every way a page can: each attempt's
# outcome lands in window.tried; its own WebSocket (noVNC's link) must work.
REACHING_PAGE = """<!doctype html>
<html><head>
<link rel="preconnect" href="http://127.0.0.1:{tcp}/">
<link rel="dns-prefetch" href="//prefetch.invalid/">
</head><body>
<script>
  const other = "127.0.0.1:{tcp}";
  window.tried = {{}};
  const got = (name) => [() => (tried[name] = "reached"), () => (tried[name] = "refused")];
  fetch(`http://${{other}}/fetch`).then(...got("fetch"));
  fetch("/elsewhere").then(...got("redirect"));
  const img = new Image();
  [img.onload, img.onerror] = got("img");
  img.src = `http://${{other}}/img.png`;
  const script = document.createElement("script");
  [script.onload, script.onerror] = got("script");
  script.src = `http://${{other}}/script.js`;
  document.head.appendChild(script);
  const socket = new WebSocket(`ws://${{other}}/socket`);
  [socket.onopen, socket.onerror] = got("websocket");
  const worker = new Worker(URL.createObjectURL(new Blob([`
    const s = new WebSocket("ws://${{other}}/worker-socket");
    s.onopen = () => postMessage(["worker websocket", "reached"]);
    s.onerror = () => postMessage(["worker websocket", "refused"]);
    fetch("http://${{other}}/worker-fetch").then(() => postMessage(["worker fetch", "reached"]),
                                               () => postMessage(["worker fetch", "refused"]));
  `])));
  worker.onmessage = (m) => (tried[m.data[0]] = m.data[1]);
  const events = new EventSource(`http://${{other}}/events`);
  events.onopen = () => (tried.eventsource = "reached");
  events.onerror = () => {{ events.close(); tried.eventsource = "refused"; }};
  tried.beacon = navigator.sendBeacon(`http://${{other}}/beacon`, "x") ? "queued" : "refused";
  tried.popup = window.open(`http://${{other}}/popup`) ? "opened" : "refused";
  const peer = new RTCPeerConnection({{iceServers: [{{urls: "stun:127.0.0.1:{udp}"}}]}});
  peer.createDataChannel("d");
  peer.onicegatheringstatechange = () => {{
    if (peer.iceGatheringState === "complete") tried.webrtc = "gathered";
  }};
  peer.createOffer().then((offer) => peer.setLocalDescription(offer));
  const own = new WebSocket(`ws://${{location.host}}/own`);
  own.onmessage = (m) => (tried.own = m.data);
  own.onerror = () => (tried.own = "refused");
</script>
</body></html>"""
REACHING_TRIES = ["fetch", "redirect", "img", "script", "websocket", "worker websocket", "worker fetch", "eventsource",
                  "beacon", "popup", "webrtc", "own"]  # fmt: skip


class ReachingHandler(http.server.BaseHTTPRequestHandler):
    """REACHING_PAGE at /vnc.html, a redirect to the sinks at /elsewhere and
    a WebSocket at /own that says "hello"."""

    protocol_version = "HTTP/1.1"
    tcp = udp = 0

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
            self.end_headers()
            self.wfile.write(b"\x81\x05hello")
            self.wfile.flush()
            self.connection.settimeout(30)
            with contextlib.suppress(OSError):
                self.connection.recv(1)  # until the browser lets go
            self.close_connection = True
            return
        if self.path == "/elsewhere":
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{self.tcp}/redirected")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        send_page(self, REACHING_PAGE.format(tcp=self.tcp, udp=self.udp).encode())

    def log_message(self, *args):
        pass


async def test_the_page_reaches_only_its_own_origin(browsers, tmp_root, own_processes):
    with sinks() as (tcp, udp, caught):
        handler = type("Handler", (ReachingHandler,), {"tcp": tcp, "udp": udp})
        with serve(handler) as origin:
            recorder = PlaywrightRecorder()
            await recorder.start(origin + "/vnc.html", width=320, height=200)
            try:
                # Refused, each attempt fails at once; one that reached a sink would wait for its answer.
                names = json.dumps(REACHING_TRIES)
                await recorder._page.wait_for_function(f"{names}.every((name) => name in window.tried)", timeout=30_000)
                tried = await recorder._page.evaluate("window.tried")
            finally:
                result = await recorder.stop()
                # The browser is gone: whatever reached the sinks waits in their queues.
                assert caught() == []
    assert tried.pop("own") == "hello"
    assert tried.pop("webrtc") == "gathered" and tried.pop("beacon") in {"queued", "refused"}
    assert tried == {name: "refused" for name in tried}
    assert result is not None and result[1] == "webm"
    assert await own_processes()


# ---------------------------------------------------------------- Chromium's sandbox

# Two recordings in a process of their own (the line saying the sandbox is
# off comes once a process); for each, whether the browser was launched with
# --no-sandbox and whether its renderers run under a seccomp filter (the
# sandbox's), then the recorder's warnings and what is left in TMPDIR.
SANDBOX_RUN = """
import asyncio, json, logging, os, pathlib, sys
from mirel_computer_use.recording import PlaywrightRecorder

warnings = []


class Keep(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())


logging.getLogger("mirel_computer_use.recording").addHandler(Keep(logging.WARNING))


def processes():
    parents, lines = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            lines[int(pid)] = (pathlib.Path(f"/proc/{pid}/cmdline").read_bytes(), pathlib.Path(f"/proc/{pid}/status").read_text())
        except OSError:
            continue
        parents[int(pid)] = int(stat.rsplit(")", 1)[1].split()[1])
    ours, todo = [], [os.getpid()]
    while todo:
        parent = todo.pop()
        children = [pid for pid, p in parents.items() if p == parent and pid in lines]
        ours += [lines[pid] for pid in children]
        todo += children
    return ours


async def main():
    runs = []
    for _ in range(2):
        recorder = PlaywrightRecorder()
        await recorder.start(sys.argv[1], width=320, height=200)
        await recorder._page.wait_for_function("window.ticks >= 5")
        browser = [cmd.split(b"\\0") for cmd, _ in processes() if b"--remote-debugging-pipe" in cmd.split(b"\\0")]
        renderers = [status for cmd, status in processes() if b"--type=renderer" in cmd]
        result = await recorder.stop()
        runs.append({
            "no_sandbox": [b"--no-sandbox" in args for args in browser],
            "seccomp": sorted({line.split()[1] for status in renderers for line in status.splitlines() if line.startswith("Seccomp:")}),
            "video": result is not None and len(result[0]) > 0,
        })
    print(json.dumps({"uid": os.geteuid(), "runs": runs, "warnings": warnings, "left": os.listdir(os.environ["TMPDIR"])}))


asyncio.run(main())
"""

# How the run is started: as root; as an unprivileged user (uid 1000 in a
# user namespace of its own, without capabilities there); as that user on a
# host that gives it no user namespace (the namespace's limit is used up by
# its own), so Chromium has no sandbox it can set up.
AS_USER = ["unshare", "--user", "--map-user=1000", "--map-group=1000"]
SANDBOX_ROADS = {
    "root": [],
    "unprivileged": AS_USER,
    "unprivileged-without-user-namespaces": [
        "unshare", "--user", "--map-root-user", "sh", "-c",
        'echo 1 >/proc/sys/user/max_user_namespaces && exec "$@"', "sh", *AS_USER,
    ],
}  # fmt: skip
SANDBOX_EXPECTED = {
    "root": (True, "this process runs as root, where Chromium cannot use it"),
    "unprivileged": (False, None),
    "unprivileged-without-user-namespaces": (
        True, "Chromium found no usable sandbox for this user (no user namespaces, no setuid sandbox helper)"),
}  # fmt: skip


@pytest.mark.parametrize("road", SANDBOX_ROADS)
async def test_the_browser_runs_in_chromiums_sandbox_wherever_it_can(browsers, live_page, road):
    import shutil
    import tempfile

    from live_desktop import need

    need(os.geteuid() == 0, "starting the recorder as root and as another user needs root")
    if road != "root":
        need(shutil.which("unshare"), "running the recorder as another user needs unshare (util-linux)")
        probe = subprocess.run([*AS_USER, "true"], capture_output=True, text=True)
        need(probe.returncode == 0, f"this host gives root no user namespace to run another user in: {probe.stderr.strip()}")
    # A TMPDIR of the child's own, beside the one `browsers` gives and as
    # short (the browser's socket paths must fit: one level deeper they did
    # not, below the run's own temporary directory).
    child_tmp = tempfile.mkdtemp(prefix="sb-", dir=os.path.dirname(os.environ["TMPDIR"]))
    command = [*SANDBOX_ROADS[road], sys.executable, "-c", SANDBOX_RUN, live_page]
    try:
        run = await asyncio.to_thread(
            subprocess.run, command, capture_output=True, text=True, env={**os.environ, "TMPDIR": child_tmp}, timeout=120
        )
    finally:
        shutil.rmtree(child_tmp, ignore_errors=True)
    assert run.returncode == 0, run.stderr[-3000:]
    outcome = json.loads(run.stdout.strip().splitlines()[-1])

    no_sandbox, why = SANDBOX_EXPECTED[road]
    assert (outcome["uid"] == 0) == (road == "root")
    for recorded in outcome["runs"]:
        assert recorded["no_sandbox"] == [no_sandbox] and recorded["video"]
        # Sandboxed renderers run under Chromium's seccomp filter (2); without it, under none (0).
        assert recorded["seccomp"] == (["0"] if no_sandbox else ["2"])
    # Said once, for both recordings; nothing else went wrong.
    assert outcome["warnings"] == ([SANDBOX_OFF + why] if why else [])
    # The launch Chromium refused left nothing behind, nor did the others.
    assert outcome["left"] == []


# A recording whose folder the browser writes into while it is removed: the
# child's shutil.rmtree (the one the package calls) puts a late file back
# into a recorder's folder the first `late` times it removes one, as a
# browser still finishing its video can.
LATE_WRITER_RUN = """
import asyncio, json, os, shutil, sys

late = {"left": int(sys.argv[2])}
removing = shutil.rmtree


def rmtree(path, *args, **kwargs):
    removing(path, *args, **kwargs)
    if os.path.basename(path).startswith("mrcu-recording-") and late["left"]:
        late["left"] -= 1
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "late.webm"), "wb") as f:
            f.write(b"late")


shutil.rmtree = rmtree

from mirel_computer_use import MirelComputerUseConfig
from mirel_computer_use.observability.logging import configure_logging
from mirel_computer_use.recording import PlaywrightRecorder

configure_logging(MirelComputerUseConfig(log_format="json"))  # JSON lines on standard output


async def main():
    recorder = PlaywrightRecorder()
    await recorder.start(sys.argv[1], width=320, height=200)
    await recorder.stop()
    print(json.dumps({"left_at_stop": sorted(os.listdir(os.environ["TMPDIR"]))}), flush=True)


asyncio.run(main())
"""


@pytest.mark.parametrize(("late", "left_at_stop", "named_at_exit"), [(1, False, False), (99, True, True)], ids=["once", "always"])
async def test_a_folder_written_into_while_it_is_removed_is_not_forgotten(browsers, late, left_at_stop, named_at_exit):
    import shutil
    import tempfile

    child_tmp = tempfile.mkdtemp(prefix="lw-", dir=os.path.dirname(os.environ["TMPDIR"]))
    command = [sys.executable, "-c", LATE_WRITER_RUN, f"http://127.0.0.1:{closed_port()}/vnc.html", str(late)]
    try:
        run = await asyncio.to_thread(
            subprocess.run, command, capture_output=True, text=True, env={**os.environ, "TMPDIR": child_tmp}, timeout=120
        )
        left_after_exit = sorted(os.listdir(child_tmp))
    finally:
        shutil.rmtree(child_tmp, ignore_errors=True)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    [listing] = [line["left_at_stop"] for line in lines if "left_at_stop" in line]
    at_stop = [name for name in listing if name.startswith("mrcu-recording-")]
    assert bool(at_stop) == left_at_stop, run.stdout[-3000:]
    named = [line for line in lines if line.get("event") == "folder_left_at_exit"]
    left = [name for name in left_after_exit if name.startswith("mrcu-recording-")]
    if named_at_exit:
        # The stop could not remove it, so the exit tried again, and names it.
        assert [(os.path.basename(line["path"]), line["error"]) for line in named] == [(at_stop[0], "it could not be removed")]
        assert left == at_stop
    else:
        assert named == [] and left == [], run.stdout[-3000:]


# ---------------------------------------------------------------- stop, with stand-ins for the browser


class Closable:
    """A browser part; one that hangs never answers its close, as when the
    library's connection to its driver is gone."""

    def __init__(self, name, calls, error=None, hang=False):
        self.name, self.calls, self.error, self.hang = name, calls, error, hang
        self.given_up = False
        self.called = asyncio.Event()

    async def _answer(self):
        await asyncio.sleep(0)
        if self.hang:
            try:
                self.called.set()  # waiting for the answer
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                self.given_up = True
                raise
        if self.error:
            raise self.error

    async def close(self):
        self.calls.append(self.name)
        await self._answer()

    async def __aexit__(self, *args):
        self.calls.append((self.name, args))
        await self._answer()


def started_recorder(tmp_dir, calls, fail=None, error=None, hang=None):
    """A recorder in the started state whose browser parts are stand-ins."""
    recorder = PlaywrightRecorder()
    recorder._tmp_dir = str(tmp_dir)
    recorder._context = Closable("context", calls, error if fail == "context" else None, hang == "context")
    recorder._browser = Closable("browser", calls, error if fail == "browser" else None, hang == "browser")
    recorder._pw_cm = Closable("driver", calls, error if fail == "driver" else None, hang == "driver")
    recorder._pw = object()
    recorder._page = object()
    recorder._started = True
    return recorder


ALL_CLOSED = ["context", "browser", ("driver", (None, None, None))]


def element(element_id, body, size=None):
    """One EBML element: its id, its size as an eight-byte number (or the
    given size bytes), its body."""
    return element_id + (size if size is not None else b"\x01" + len(body).to_bytes(7, "big")) + body


UNKNOWN_SIZE = b"\x01" + b"\xff" * 7
WEBM_HEADER = element(b"\x1a\x45\xdf\xa3", element(b"\x42\x82", b"webm"))
INFO = element(b"\x15\x49\xa9\x66", element(b"\x2a\xd7\xb1", b"\x0f\x42\x40"))
FRAMES = element(b"\xe7", b"\x00") + element(b"\xa3", b"\x81\x00\x00\x80frame")
CLUSTER = element(b"\x1f\x43\xb6\x75", FRAMES)
CUES = element(b"\x1c\x53\xbb\x6b", element(b"\xbb", b"\xb3\x81\x00"))


def segment(body, size=None):
    return element(b"\x18\x53\x80\x67", body, size)


# A WebM file as the browser's encoder finishes it: header, then a segment
# of known size holding the stream's info, its clusters of frames and the index.
WHOLE_WEBM = WEBM_HEADER + segment(INFO + CLUSTER + CLUSTER + CUES)

VIDEOS = {
    "whole": (WHOLE_WEBM, None),
    # Written as it streams: clusters of unknown size, each ending where the next top-level element begins.
    "streamed-clusters": (WEBM_HEADER + segment(INFO + element(b"\x1f\x43\xb6\x75", FRAMES, UNKNOWN_SIZE) + CLUSTER + CUES), None),
    # Written by an encoder that never went back for the segment's size (a
    # live one, or one stopped between clusters): whole up to the file's end.
    "live-encoder": (WEBM_HEADER + segment(INFO + CLUSTER + CLUSTER, UNKNOWN_SIZE), None),
    "live-encoder-streamed-clusters": (
        WEBM_HEADER + segment(INFO + element(b"\x1f\x43\xb6\x75", FRAMES, UNKNOWN_SIZE) * 2, UNKNOWN_SIZE), None),
    "live-encoder-killed-mid-cluster": (WEBM_HEADER + segment(INFO + CLUSTER + CLUSTER[:-3], UNKNOWN_SIZE), "runs past the file's end"),
    "live-encoder-killed-in-a-streamed-cluster": (
        WEBM_HEADER + segment(INFO + element(b"\x1f\x43\xb6\x75", FRAMES, UNKNOWN_SIZE)[:-2], UNKNOWN_SIZE), "runs past the file's end"),
    "live-encoder-killed-in-an-element-header": (
        WEBM_HEADER + segment(INFO + CLUSTER + CLUSTER[:2], UNKNOWN_SIZE), "is cut off or malformed"),
    "live-encoder-no-frames": (WEBM_HEADER + segment(INFO, UNKNOWN_SIZE), "it holds no frames"),
    "disk-full": (WHOLE_WEBM[:-9], f"it ends at byte {len(WHOLE_WEBM) - 9}, before its segment's end at byte {len(WHOLE_WEBM)}"),
    "element-past-the-segment": (WEBM_HEADER + segment(INFO + CLUSTER[:-3]), "runs past the segment's end"),
    "cluster-cut-off": (WEBM_HEADER + segment(INFO + element(b"\x1f\x43\xb6\x75", FRAMES, UNKNOWN_SIZE)[:-2]), "runs past the segment's end"),
    "no-frames": (WEBM_HEADER + segment(INFO + CUES), "it holds no frames"),
    "empty": (b"", "the file is empty"),
    "not-webm": (b"RIFF....AVI ", "it does not start with a WebM (Matroska) header"),
}


@pytest.mark.parametrize(("data", "problem"), VIDEOS.values(), ids=VIDEOS.keys())
async def test_a_video_that_is_not_whole_is_cut_short(tmp_path, logs, data, problem):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    (tmp_dir / "page.webm").write_bytes(data)
    recorder = started_recorder(tmp_dir, [])

    # The video is still handed back: whoever stores it decides what it is worth.
    assert await recorder.stop() == (data, "webm")
    if problem is None:
        assert recorder.cut_short is None and messages(logs, "WARNING") == []
    else:
        assert recorder.cut_short.startswith("the video is not whole: ") and problem in recorder.cut_short
        assert messages(logs, "WARNING") == [f"PlaywrightRecorder: recording cut short: {recorder.cut_short}"]


@pytest.mark.parametrize("fail", [None, "context", "browser", "driver"])
async def test_stop_closes_each_part_even_when_one_fails(tmp_path, logs, fail):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    (tmp_dir / "page@1.webm").write_bytes(WHOLE_WEBM)
    calls = []
    recorder = started_recorder(tmp_dir, calls, fail, RuntimeError(f"{fail} broke"))

    assert await recorder.stop() == (WHOLE_WEBM, "webm")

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


@pytest.mark.parametrize("hang", ["context", "browser", "driver"])
async def test_a_close_that_never_answers_is_given_up_at_its_bound(tmp_path, logs, monkeypatch, hang):
    monkeypatch.setattr(PlaywrightRecorder, "_close_timeout", 0.05)
    calls = []
    recorder = started_recorder(tmp_path / "rec", calls, hang=hang)
    parts = {"context": recorder._context, "browser": recorder._browser, "driver": recorder._pw_cm}

    async with asyncio.timeout(60):  # a stop that waited for the answer would hang here
        assert await recorder.stop() is None

    assert calls == ALL_CLOSED
    assert parts[hang].given_up
    what = "the driver" if hang == "driver" else "the browser"
    assert f"PlaywrightRecorder: error during shutdown: {what} did not close within 0.05 s" in messages(logs, "WARNING")
    assert (recorder._started, recorder._context, recorder._browser, recorder._pw_cm) == (False, None, None, None)


async def test_a_close_that_times_out_on_its_own_keeps_its_own_error(tmp_path, logs):
    tmp_dir = tmp_path / "rec"
    tmp_dir.mkdir()
    (tmp_dir / "page.webm").write_bytes(WHOLE_WEBM)
    calls = []
    recorder = started_recorder(tmp_dir, calls, "browser", TimeoutError("the browser's own time-out"))

    assert await recorder.stop() == (WHOLE_WEBM, "webm")

    assert calls == ALL_CLOSED
    assert messages(logs, "WARNING") == ["PlaywrightRecorder: error during shutdown: the browser's own time-out"]


# A cancellation of the stop lets the closes after it run, each within its
# bound; the driver's stop is not cut by the cancellation, only by its bound.
@pytest.mark.parametrize("hang", ["browser", "driver"])
async def test_a_cancelled_stop_still_ends_when_a_later_close_never_answers(tmp_path, logs, monkeypatch, hang):
    monkeypatch.setattr(PlaywrightRecorder, "_close_timeout", 0.05)
    calls = []
    recorder = started_recorder(tmp_path / "rec", calls, hang=hang)
    context, driver = recorder._context, recorder._pw_cm
    context.hang = True  # the stop is cancelled while it waits here
    stop = asyncio.create_task(recorder.stop())
    await context.called.wait()
    stop.cancel()

    async with asyncio.timeout(60):
        with pytest.raises(asyncio.CancelledError):
            await stop

    assert calls == ALL_CLOSED
    assert context.given_up and driver.given_up == (hang == "driver")
    what = "the driver" if hang == "driver" else "the browser"
    assert f"PlaywrightRecorder: error during shutdown: {what} did not close within 0.05 s" in messages(logs, "WARNING")
    assert (recorder._started, recorder._context, recorder._browser, recorder._pw_cm) == (False, None, None, None)


def stand_in_driver(monkeypatch, hang):
    """Playwright's driver and browser as stand-ins, the driver's start or
    the browser's launch never answering; gives the calls made and the
    event set once the start waits for that answer."""
    from playwright.async_api._context_manager import PlaywrightContextManager

    calls, waiting = [], asyncio.Event()

    async def answer(what):
        calls.append(what)
        if what == hang:
            waiting.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                calls.append(f"{what} given up")
                raise

    class Chromium:
        async def launch(self, **options):
            await answer("launch")

    class Driver:
        chromium = Chromium()

    async def start(cm):
        await answer("driver start")
        return Driver()

    async def stop(cm, *args):
        calls.append("driver stop")

    monkeypatch.setattr(PlaywrightContextManager, "__aenter__", start)
    monkeypatch.setattr(PlaywrightContextManager, "__aexit__", stop)
    return calls, waiting


# The driver's start and the launch run to their end even when the start is
# cancelled; one never answered is given up at its bound all the same, and
# what was started is closed.
@pytest.mark.parametrize("cancelled", [False, True], ids=["waited", "cancelled"])
@pytest.mark.parametrize("hang", ["driver start", "launch"])
async def test_a_start_never_answered_is_given_up_at_its_bound(tmp_root, logs, monkeypatch, hang, cancelled):
    monkeypatch.setattr(PlaywrightRecorder, "_start_timeout", 0.05)
    calls, waiting = stand_in_driver(monkeypatch, hang)
    recorder = PlaywrightRecorder()
    start = asyncio.create_task(recorder.start("http://127.0.0.1:1/"))
    await waiting.wait()
    if cancelled:
        start.cancel()

    async with asyncio.timeout(60):  # a start that waited for the answer would hang here
        with pytest.raises(asyncio.CancelledError if cancelled else TimeoutError) as raised:
            await start

    assert calls[-2:] == [f"{hang} given up", "driver stop"]
    what = "the driver did not start" if hang == "driver start" else "the browser did not launch"
    if not cancelled:
        assert str(raised.value) == f"{what} within 0.05 s"
    if hang == "driver start" and not cancelled:
        # Playwright keeps no handle on a driver it was still starting.
        assert messages(logs, "WARNING") == [
            f"PlaywrightRecorder: {what} within 0.05 s; a driver process it may have started is left to end with this process"
        ]
    assert_released(recorder)
    assert list(tmp_root.iterdir()) == []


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
    (tmp_dir / "a.webm").write_bytes(WHOLE_WEBM)
    (tmp_dir / "0.txt").write_bytes(b"not a video")
    (tmp_dir / "sub" / "0.webm").write_bytes(b"nested")
    recorder = started_recorder(tmp_dir, [])

    assert await recorder.stop() == (WHOLE_WEBM, "webm")
    assert not tmp_dir.exists()
    assert messages(logs) == [f"PlaywrightRecorder: recording size={len(WHOLE_WEBM)} bytes"]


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


# ---------------------------------------------------------------- a video whose encoder failed

# One run on the runtime stand-ins with the real recorder, in a process of
# its own: its recording's temporary folder is the first argument, and with
# "full" that folder is a small file system of its own (a tmpfs mounted in a
# mount namespace of the process, gone with it), which the encoder fills up;
# with "killed" the encoder is killed mid-run. The raw video the recorder
# hands back is written to the second argument; what the run stored, and how
# it reported the recording, goes to standard output as JSON.
BROKEN_VIDEO_RUN = """
import asyncio, base64, json, logging, os, pathlib, signal, sys, tempfile, time
sys.path.insert(0, TESTS)
from runtime_kit import SESSION_ID, AgentStep, MemoryStore, SandboxScript, ScriptedAgent, AgentScript, ScriptedSandbox, run_task
from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.registry import register_agent, register_sandbox

mode, folder, raw_path, page = sys.argv[1:5]
tempfile.tempdir = folder
sandbox_script, agent_script = SandboxScript(stream_url=page), AgentScript(steps=[AgentStep(), AgentStep(), AgentStep()])
register_sandbox("scripted", lambda config: ScriptedSandbox(config, sandbox_script))
register_agent("scripted", lambda config: ScriptedAgent(config, agent_script))
warnings = []


class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())


logging.getLogger().addHandler(Keep())


def encoders():
    # The video encoders (ffmpeg) among this process's descendants.
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            args = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\\0")
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[0] != "Z":
            parents[int(pid)] = (int(fields[1]), b"libvpx-vp9" in args and b"pipe:0" in args)
    def ours(pid):
        while pid in parents:
            if pid == os.getpid():
                return True
            pid = parents[pid][0]
        return False
    return [pid for pid, (_, encoder) in parents.items() if encoder and ours(pid)]


async def until(condition, what):
    deadline = time.monotonic() + 60  # a hang guard only
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.05)


async def main():
    import structlog
    from structlog.testing import capture_logs

    with capture_logs() as lines:
        outcome = await run()
    outcome["runner_warnings"] = [line["event"] for line in lines if line["log_level"] == "warning"]
    print(json.dumps(outcome))


async def run():
    store = MemoryStore()
    runner = AgentRunner(MirelComputerUseConfig(sandbox="scripted", agent="scripted"), store, SESSION_ID)
    await runner.prepare()
    recorder = runner._recorder
    video = lambda: next(pathlib.Path(recorder._tmp_dir).glob("*.webm"), None)
    await until(lambda: video() is not None and video().stat().st_size > 0, "the encoder never wrote")
    if mode == "full":
        await until(lambda: os.statvfs(folder).f_bavail == 0, "the folder never filled up")
    else:
        [encoder] = encoders()
        os.kill(encoder, signal.SIGKILL)
        await until(lambda: not encoders(), "the encoder did not end")
    stop = recorder.stop_best_effort

    async def keep_raw():
        taken = await stop()
        pathlib.Path(raw_path).write_bytes(taken[0])
        return taken

    recorder.stop_best_effort = keep_raw
    events, _, _ = await run_task(runner)
    await runner.cleanup()
    result = events[-1].result
    stored = {uri.rsplit("/", 1)[-1]: base64.b64encode(data).decode() for uri, data in store.objects.items() if "recording" in uri}
    return {"status": result.recording_status, "url": result.recording_url, "stored": stored, "warnings": warnings}

asyncio.run(main())
"""


def whole_for_ffprobe(path):
    """Whether ffprobe reads the video to its end without an error, with frames in it."""
    run = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
         "-of", "json", str(path)],
        capture_output=True, text=True,
    )  # fmt: skip
    if run.returncode != 0 or run.stderr.strip():
        return False
    streams = json.loads(run.stdout).get("streams") or [{}]
    return int(streams[0].get("nb_read_frames") or 0) > 0


@pytest.mark.parametrize("mode", ["full", "killed"], ids=["temporary-folder-full", "encoder-killed"])
async def test_a_video_whose_encoder_failed_is_never_the_uploaded_recording(browsers, live_page, tmp_path, mode):
    import base64
    import shutil

    from live_desktop import need

    folder = tmp_path / "recordings"
    folder.mkdir()
    raw = tmp_path / "raw.webm"
    command = [sys.executable, "-c", f"TESTS = {str(pathlib.Path(__file__).parent)!r}\n" + BROKEN_VIDEO_RUN,
               mode, str(folder), str(raw), live_page]  # fmt: skip
    if mode == "full":
        need(os.geteuid() == 0 and shutil.which("unshare"), "a tmpfs of the test's own needs root and unshare")
        mount = 'mount -t tmpfs -o size=64k mrcu-full "$0" && exec "$@"'
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", mount, str(folder), *command]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")])}
    run = await asyncio.to_thread(subprocess.run, command, capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.strip().splitlines()[-1])
    # The encoder really did stop short of a whole video ...
    assert raw.stat().st_size < 10 * 1024 * 1024
    assert not whole_for_ffprobe(raw)
    # ... and the run says so: a video is reported UPLOADED only when ffprobe
    # reads it whole; here the step screenshots stand in for it.
    for name, data in outcome["stored"].items():
        (tmp_path / name).write_bytes(base64.b64decode(data))
    if outcome["status"] == "UPLOADED":
        assert whole_for_ffprobe(tmp_path / "recording.webm")
    assert outcome["status"] == "PARTIAL" and outcome["url"].endswith("/recording.gif")
    assert set(outcome["stored"]) == {"recording.gif"}
    assert any(w.startswith("PlaywrightRecorder: recording cut short: the video is not whole: ") for w in outcome["warnings"])
    assert any(w.startswith("Recording was cut short (") for w in outcome["runner_warnings"])
