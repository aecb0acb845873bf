"""ScreenshotStitcher on real screenshots of the test desktop."""
import io
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from live_desktop import live_desktop  # noqa: F401  (fixture)
from screen_kit import blank_png, two_headers

PIL = pytest.importorskip("PIL.Image")
from PIL import ImageChops, ImageStat  # noqa: E402

from mirel_computer_use.recording import ScreenshotStitcher, _StitchProcess, is_pillow_available  # noqa: E402

LOGGER = "mirel_computer_use.recording"
STEPS = 4


@pytest.fixture(scope="module")
def screenshots(live_desktop):  # noqa: F811
    """One PNG screenshot of the desktop per agent step; every step types one
    more line into the desktop's text area."""
    shots, text = [], ""
    for step in range(STEPS):
        if step:
            line = "M" * (8 * step) + "\n"
            text += line
            live_desktop.shell(f"xdotool type --delay 2 '{line}'")
            assert live_desktop.probe.wait_for_text(text) == text
        shots.append(live_desktop.screenshot())
    return shots


@pytest.fixture(scope="module")
def size(screenshots):
    return PIL.open(io.BytesIO(screenshots[0])).size


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]


def difference(a, b):
    return sum(ImageStat.Stat(ImageChops.difference(a.convert("RGB"), b.convert("RGB"))).mean)


def gif_frames(data, screenshots):
    """Per frame of the GIF: size, duration (ms), loop count, whether it has
    a transparent colour, and the index of the screenshot it shows (the
    closest one; GIF palettes are not exact)."""
    originals = [PIL.open(io.BytesIO(png)) for png in screenshots]
    gif = PIL.open(io.BytesIO(data))
    out = []
    for i in range(gif.n_frames):
        gif.seek(i)
        frame = gif.convert("RGB")
        distances = [difference(frame, o) if o.size == frame.size else float("inf") for o in originals]
        out.append({
            "size": frame.size,
            "duration": gif.info.get("duration"),
            "loop": gif.info.get("loop"),
            "transparency": "transparency" in gif.info,
            "shows": distances.index(min(distances)),
        })
    return out


def truncated(png):
    return png[: len(png) // 2]


def reencoded(png, fmt, mode=None):
    image = PIL.open(io.BytesIO(png))
    if mode:
        image = image.convert(mode)
    buf = io.BytesIO()
    image.save(buf, format=fmt)
    return buf.getvalue()


def test_screenshots_are_real_and_distinct(screenshots, size):
    images = [PIL.open(io.BytesIO(png)) for png in screenshots]
    assert {(i.format, i.size) for i in images} == {("PNG", size)}
    for a, b in zip(images, images[1:]):
        assert ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox() is not None


def test_stitches_every_screenshot_into_a_looping_gif(screenshots, size, logs):
    data, ext = ScreenshotStitcher.stitch(screenshots)

    assert ext == "gif"
    assert data.startswith(b"GIF89a")
    frames = gif_frames(data, screenshots)
    assert [f["shows"] for f in frames] == list(range(STEPS))
    assert {f["size"] for f in frames} == {size}
    assert {f["duration"] for f in frames} == {500}
    assert frames[0]["loop"] == 0
    assert messages(logs) == [f"ScreenshotStitcher: stitched {STEPS} frames into {len(data)}-byte GIF"]


@pytest.mark.parametrize("duration", [40, 120, 2000])
def test_every_frame_shows_for_the_given_duration(screenshots, duration):
    data, _ = ScreenshotStitcher.stitch(screenshots, frame_duration_ms=duration)
    assert [f["duration"] for f in gif_frames(data, screenshots)] == [duration] * STEPS


def test_single_screenshot_gives_a_one_frame_gif(screenshots):
    data, ext = ScreenshotStitcher.stitch(screenshots[1:2])
    assert ext == "gif"
    assert [f["shows"] for f in gif_frames(data, screenshots)] == [1]


@pytest.mark.parametrize(
    "bad_first",
    [truncated, lambda png: b"not an image at all", lambda png: b"", lambda png: b"\x89PNG\r\n\x1a\n" + b"\0" * 64],
    ids=["truncated-png", "not-an-image", "empty", "png-signature-only"],
)
def test_undecodable_first_frame_aborts_even_if_the_rest_are_fine(screenshots, logs, bad_first):
    frames = [bad_first(screenshots[0])] + screenshots[1:]
    assert ScreenshotStitcher.stitch(frames) is None
    warnings = messages(logs, "WARNING")
    assert len(warnings) == 1
    assert warnings[0].startswith("ScreenshotStitcher: first frame is corrupt, aborting: ")
    assert not [m for m in messages(logs) if "stitched" in m]


@pytest.mark.parametrize(
    "bad", [truncated, lambda png: b"GIF8 but garbage", lambda png: None], ids=["truncated-png", "not-an-image", "none"]
)
def test_undecodable_later_frames_are_left_out(screenshots, logs, bad):
    frames = list(screenshots)
    frames[2] = bad(frames[2])

    data, ext = ScreenshotStitcher.stitch(frames)

    assert [f["shows"] for f in gif_frames(data, screenshots)] == [0, 1, 3]
    skipped = [m for m in messages(logs, "DEBUG") if m.startswith("ScreenshotStitcher: skipping corrupt frame: ")]
    assert len(skipped) == 1
    assert f"ScreenshotStitcher: stitched 3 frames into {len(data)}-byte GIF" in messages(logs)
    assert not messages(logs, "WARNING")


def test_frames_are_decoded_one_at_a_time(screenshots, monkeypatch):
    """A long session's frames are not all held decoded at once: the GIF
    writer is handed each RGB frame when it asks for it and keeps only its
    own palette copy."""
    import weakref

    live, peak = set(), [0]
    convert = PIL.Image.convert

    def counting_convert(self, mode=None, *args, **kwargs):
        out = convert(self, mode, *args, **kwargs)
        if mode == "RGB":
            key = id(out)
            live.add(key)
            weakref.finalize(out, live.discard, key)
            peak[0] = max(peak[0], len(live))
        return out

    monkeypatch.setattr(PIL.Image, "convert", counting_convert)
    frames = screenshots * 5
    data, _ = ScreenshotStitcher.stitch(frames)

    assert [f["shows"] for f in gif_frames(data, screenshots)] == list(range(STEPS)) * 5
    assert peak[0] <= 3, f"{peak[0]} decoded frames were alive at once"


def test_other_image_formats_are_accepted(screenshots):
    frames = [reencoded(screenshots[0], "BMP"), reencoded(screenshots[1], "TIFF"), reencoded(screenshots[2], "JPEG", "RGB")]
    data, _ = ScreenshotStitcher.stitch(frames)
    assert [f["shows"] for f in gif_frames(data, screenshots)] == [0, 1, 2]


def test_transparent_frames_come_out_opaque(screenshots, size):
    frames = []
    for image in (PIL.new("RGBA", size, (255, 0, 0, 0)), PIL.new("LA", size, (0, 128))):
        buf = io.BytesIO()
        image.save(buf, format="PNG")
        frames.append(buf.getvalue())
    data, _ = ScreenshotStitcher.stitch(frames + screenshots[:1])
    gif = PIL.open(io.BytesIO(data))
    assert gif.n_frames == 3
    for i in range(3):
        gif.seek(i)
        assert "transparency" not in gif.info
    gif.seek(0)
    # The fully transparent red frame shows as plain red.
    assert gif.convert("RGB").getpixel((0, 0)) == (255, 0, 0)


def test_no_screenshots_gives_none_silently(logs):
    assert ScreenshotStitcher.stitch([]) is None
    assert messages(logs) == []


def test_encoder_failure_gives_none_with_a_warning(screenshots, logs):
    # The GIF delay field holds at most 655.35 s.
    assert ScreenshotStitcher.stitch(screenshots[:2], frame_duration_ms=10**7) is None
    warnings = messages(logs, "WARNING")
    assert len(warnings) == 1 and warnings[0].startswith("ScreenshotStitcher: failed to stitch: ")


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"\x89PNG...",), TypeError),
        (("frames",), TypeError),
        ((None,), TypeError),
        (([], -1), ValueError),
        (([], "500"), TypeError),
    ],
)
def test_bad_arguments_are_refused(args, error):
    with pytest.raises(error):
        ScreenshotStitcher.stitch(*args)


def test_stitch_is_a_static_method_with_a_default_duration():
    import inspect

    sig = inspect.signature(ScreenshotStitcher.stitch)
    assert list(sig.parameters) == ["screenshots", "frame_duration_ms"]
    assert sig.parameters["frame_duration_ms"].default == 500
    assert ScreenshotStitcher().stitch([]) is None


BLOCK_PIL = textwrap.dedent(
    """
    import importlib.abc, json, logging, sys

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name == "PIL" or name.startswith("PIL."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, Block())
    records = []
    handler = logging.Handler()
    handler.emit = lambda r: records.append([r.levelname, r.getMessage()])
    log = logging.getLogger("mirel_computer_use.recording")
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)

    from mirel_computer_use.recording import ScreenshotStitcher, is_pillow_available
    out = {"available": is_pillow_available(), "empty": ScreenshotStitcher.stitch([])}
    out["empty_logs"] = list(records)
    out["frames"] = ScreenshotStitcher.stitch([b"png"])
    out["logs"] = records
    out["loaded"] = "PIL" in sys.modules
    print(json.dumps(out))
    """
)


def test_without_pillow_stitch_warns_and_gives_none():
    run = subprocess.run([sys.executable, "-c", BLOCK_PIL], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out == {
        "available": False,
        "empty": None,
        "empty_logs": [],
        "frames": None,
        "logs": [["WARNING", "ScreenshotStitcher: Pillow not installed \u2014 cannot stitch screenshots"]],
        "loaded": False,
    }


def test_pillow_probe():
    assert is_pillow_available() is True


# --- the same stitch in a child process -------------------------------------------
# What the runner uses: the child runs only Pillow, so its answer and its log
# lines must be the in-process stitcher's, case by case.

def logged(caplog):
    """The module's log lines, object addresses (which differ by process) left out."""
    import re

    return [(r.levelname, re.sub(r" at 0x[0-9a-f]+", "", r.getMessage())) for r in caplog.records if r.name == LOGGER]


# Whole and valid: decoding it would take about 700 MB.
HUGE = blank_png(13000, 13000)
REFUSED = "frame of 13000x13000 pixels is larger than 8192x8192; not decoded"
# A first IHDR of 100x100 pixels before an image of 4000x4000: decoded, it
# would take 48 MB and make the GIF as large.
TWO_HEADERS = two_headers((100, 100), (4000, 4000))

CHILD_CASES = {
    "all frames": lambda shots: (shots, 500),
    "a duration": lambda shots: (shots[:2], 120),
    "one frame": lambda shots: (shots[1:2], 500),
    "first frame corrupt": lambda shots: ([truncated(shots[0])] + shots[1:], 500),
    "later frames corrupt": lambda shots: (shots[:2] + [b"GIF8 but garbage", truncated(shots[3])] + shots[2:], 500),
    "other formats": lambda shots: ([reencoded(shots[0], "BMP"), reencoded(shots[1], "JPEG", "RGB")], 500),
    "encoder failure": lambda shots: (shots[:2], 10**7),
    "a first frame larger than any screen": lambda shots: ([HUGE] + shots, 500),
    "a later frame larger than any screen": lambda shots: (shots[:1] + [HUGE] + shots[1:], 500),
    "a first frame with two IHDR chunks": lambda shots: ([TWO_HEADERS] + shots, 500),
    "nothing": lambda shots: ([], 500),
}


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")  # Pillow's note on reading HUGE's header
@pytest.mark.parametrize("case", CHILD_CASES.values(), ids=CHILD_CASES.keys())
def test_a_stitch_in_a_child_process_answers_and_logs_as_the_stitcher_does(screenshots, logs, case):
    frames, duration = case(screenshots)
    here = ScreenshotStitcher.stitch(frames, duration)
    here_logs = logged(logs)
    logs.clear()
    there = _StitchProcess(frames, duration).run()
    assert there == here
    assert logged(logs) == here_logs


@pytest.mark.parametrize("executable", ["", "/nonexistent/python3"], ids=["no interpreter", "unstartable"])
def test_without_an_interpreter_to_start_the_stitch_runs_here(screenshots, logs, monkeypatch, executable):
    expected = ScreenshotStitcher.stitch(screenshots)
    logs.clear()
    monkeypatch.setattr(sys, "executable", executable)
    assert _StitchProcess(screenshots).run() == expected
    assert f"ScreenshotStitcher: stitched {STEPS} frames into {len(expected[0])}-byte GIF" in messages(logs)


def child_pids():
    """The processes this one started, from any of its threads, still there."""
    pids = set()
    for task in os.listdir(f"/proc/{os.getpid()}/task"):
        try:
            with open(f"/proc/{os.getpid()}/task/{task}/children") as f:
                pids.update(int(pid) for pid in f.read().split())
        except FileNotFoundError:
            pass
    return pids


def test_a_stop_from_another_thread_ends_the_child_at_once(screenshots, logs):
    job = _StitchProcess(screenshots * 40)  # many seconds of encoding
    result = []
    worker = threading.Thread(target=lambda: result.append(job.run()))
    worker.start()
    try:
        for _ in range(2000):
            if job._pid is not None:
                break
            worker.join(0.01)
        pid = job._pid
        assert pid in child_pids()
    finally:
        job.stop()
        worker.join(60)
    assert not worker.is_alive()
    assert result == [None] and job._pid is None
    assert job._returncode == -9 and pid not in child_pids()
    assert messages(logs, "WARNING") == []


def test_a_stop_before_the_run_starts_no_child(screenshots):
    job = _StitchProcess(screenshots)
    job.stop()
    before = child_pids()
    assert job.run() is None
    assert job._returncode is None and child_pids() == before


# --- frames no screen shows, and the child's limits ---------------------------------


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
@pytest.mark.parametrize("where", ["here", "in a child process"])
def test_frames_larger_than_any_screen_are_refused_before_decoding(screenshots, logs, where):
    def stitch(frames):
        return ScreenshotStitcher.stitch(frames) if where == "here" else _StitchProcess(frames).run()

    assert stitch([HUGE] + screenshots) is None
    assert messages(logs) == [f"ScreenshotStitcher: first frame is corrupt, aborting: {REFUSED}"]
    logs.clear()
    data, _ = stitch(screenshots[:1] + [HUGE] + screenshots[1:])
    assert [frame["shows"] for frame in gif_frames(data, screenshots)] == list(range(STEPS))
    assert messages(logs)[:1] == [f"ScreenshotStitcher: skipping corrupt frame: {REFUSED}"]


@pytest.mark.parametrize("where", ["here", "in a child process"])
def test_frames_with_a_second_ihdr_are_left_out_before_decoding(screenshots, logs, where):
    def stitch(frames):
        return ScreenshotStitcher.stitch(frames) if where == "here" else _StitchProcess(frames).run()

    data, _ = stitch(screenshots[:2] + [TWO_HEADERS] + screenshots[2:])
    assert [frame["shows"] for frame in gif_frames(data, screenshots)] == list(range(STEPS))
    assert messages(logs)[:1] == [
        f"ScreenshotStitcher: skipping corrupt frame: screenshot produced no PNG image (more than one IHDR chunk; {len(TWO_HEADERS)} bytes)"
    ]


def test_a_stitch_beyond_its_memory_limit_fails(logs, monkeypatch):
    # Each frame decodes to about 140 MB of pixels, more than the child may add.
    monkeypatch.setattr(_StitchProcess, "_memory_limit", 64 << 20)
    frame = blank_png(6000, 6000)
    job = _StitchProcess([frame, frame])
    assert job.run() is None and job._pid is None
    [warning] = messages(logs, "WARNING")
    assert warning.startswith("ScreenshotStitcher: failed to stitch: ")
    if not os.environ.get("LD_PRELOAD"):  # the sanitizer's allocator ends the child instead
        assert warning == "ScreenshotStitcher: failed to stitch: more memory than the stitching process may use (67108864 bytes)"


def test_a_stitch_beyond_its_time_limit_is_ended(screenshots, logs, monkeypatch):
    monkeypatch.setattr(_StitchProcess, "_time_limit", 0.05)
    job = _StitchProcess(screenshots * 40)  # many seconds of encoding
    assert job.run() is None
    assert job._returncode == -9 and job._pid is None
    assert messages(logs, "WARNING") == ["ScreenshotStitcher: failed to stitch: the stitching process took longer than 0.05 s"]
