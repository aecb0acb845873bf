"""ScreenshotStitcher on real screenshots of an X desktop."""
import io
import json
import logging
import subprocess
import sys
import textwrap

import pytest

from _xdesktop import XDesktop

PIL = pytest.importorskip("PIL.Image")
from mirel_computer_use.recording import ScreenshotStitcher, is_pillow_available  # noqa: E402

LOGGER = "mirel_computer_use.recording"
COLORS = [("red", (255, 0, 0)), ("blue", (0, 0, 255)), ("lime", (0, 255, 0)), ("yellow", (255, 255, 0))]
SIZE = (320, 200)


@pytest.fixture(scope="module")
def screenshots():
    """One PNG screenshot of the desktop per step, each step a new colour."""
    desktop = XDesktop(*SIZE)
    try:
        shots = []
        for step, (color, _) in enumerate(COLORS):
            desktop.paint(color, f"step {step}")
            shots.append(desktop.screenshot())
        return shots
    finally:
        desktop.close()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]


def gif_frames(data):
    """(size, duration ms, loop, colour at a point off the white box) per frame."""
    gif = PIL.open(io.BytesIO(data))
    out = []
    for i in range(gif.n_frames):
        gif.seek(i)
        frame = gif.convert("RGB")
        out.append({
            "size": frame.size,
            "duration": gif.info.get("duration"),
            "loop": gif.info.get("loop"),
            "transparency": "transparency" in gif.info,
            "color": frame.getpixel((SIZE[0] - 5, 5)),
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


def test_screenshots_are_real_and_distinct(screenshots):
    for png, (_, rgb) in zip(screenshots, COLORS):
        image = PIL.open(io.BytesIO(png))
        assert image.format == "PNG" and image.size == SIZE
        assert image.convert("RGB").getpixel((SIZE[0] - 5, 5)) == rgb


def test_stitches_every_screenshot_into_a_looping_gif(screenshots, logs):
    result = ScreenshotStitcher.stitch(screenshots)

    data, ext = result
    assert ext == "gif"
    assert data.startswith(b"GIF89a")
    frames = gif_frames(data)
    assert [f["color"] for f in frames] == [rgb for _, rgb in COLORS]
    assert {f["size"] for f in frames} == {SIZE}
    assert {f["duration"] for f in frames} == {500}
    assert frames[0]["loop"] == 0
    assert messages(logs) == [f"ScreenshotStitcher: stitched 4 frames into {len(data)}-byte GIF"]


@pytest.mark.parametrize("duration", [40, 120, 2000])
def test_every_frame_shows_for_the_given_duration(screenshots, duration):
    data, _ = ScreenshotStitcher.stitch(screenshots, frame_duration_ms=duration)
    assert [f["duration"] for f in gif_frames(data)] == [duration] * len(screenshots)


def test_single_screenshot_gives_a_one_frame_gif(screenshots):
    data, ext = ScreenshotStitcher.stitch(screenshots[:1])
    frames = gif_frames(data)
    assert ext == "gif" and len(frames) == 1 and frames[0]["color"] == COLORS[0][1]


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

    kept = [rgb for i, (_, rgb) in enumerate(COLORS) if i != 2]
    assert [f["color"] for f in gif_frames(data)] == kept
    skipped = [m for m in messages(logs, "DEBUG") if m.startswith("ScreenshotStitcher: skipping corrupt frame: ")]
    assert len(skipped) == 1
    assert f"ScreenshotStitcher: stitched 3 frames into {len(data)}-byte GIF" in messages(logs)
    assert not messages(logs, "WARNING")


def test_other_image_formats_are_accepted(screenshots):
    frames = [reencoded(screenshots[0], "BMP"), reencoded(screenshots[1], "TIFF"), reencoded(screenshots[2], "WEBP", "RGB")]
    data, _ = ScreenshotStitcher.stitch(frames)
    got = gif_frames(data)
    assert len(got) == 3
    assert got[0]["color"] == COLORS[0][1] and got[1]["color"] == COLORS[1][1]


def test_transparent_frames_come_out_opaque(screenshots):
    clear = PIL.new("RGBA", SIZE, (255, 0, 0, 0))
    half = PIL.new("LA", SIZE, (0, 128))
    frames = []
    for image in (clear, half):
        buf = io.BytesIO()
        image.save(buf, format="PNG")
        frames.append(buf.getvalue())
    data, _ = ScreenshotStitcher.stitch(frames + screenshots[:1])
    got = gif_frames(data)
    assert len(got) == 3
    assert not any(f["transparency"] for f in got)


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
