"""Hostile answers of a desktop about its screen: screenshots and sizes.

`png(width, height)` builds a PNG image cheaply whatever size it claims: a
valid header (signature, IHDR with its CRC), a tiny IDAT and the IEND chunk.
A claim of 13000x13000 pixels takes a few dozen bytes, so a check that
refuses it must do so from the header: decoding it would fail, or, for
`blank_png`, whose data is whole, take gigabytes.

`HOSTILE_SCREENS` is one table of such answers, run through both providers
(tests/test_e2b_sandbox.py over the recording SDK fake,
tests/test_opensandbox_desktop.py over the stand-in server) and through a
whole run (tests/test_screen_answers.py). A row is (screenshot, size,
error): the PNG bytes the desktop's screenshot gives (None: a real one), the
(width, height) it reports (None: its own), and a pattern of the
DesktopError's text, which names the size.
"""

from __future__ import annotations

import base64
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width: int, height: int, *, depth: int = 8, colour: int = 2, data: bytes | None = None) -> bytes:
    """A PNG image claiming width x height pixels; its IDAT is `data`
    compressed (default: nothing, which no decoder can make an image of)."""
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(data or b"")) + chunk(b"IEND", b"")


def blank_png(width: int, height: int) -> bytes:
    """A whole, valid black-and-white PNG image: its rows are zeros, which
    compress to almost nothing (13000x13000 is about 20 KB) and decode to
    width x height pixels."""
    row = b"\0" * (1 + (width + 7) // 8)
    return png(width, height, depth=1, colour=0, data=row * height)


def two_headers(first: tuple[int, int], second: tuple[int, int]) -> bytes:
    """A whole PNG image of `second`'s size behind an IHDR chunk of
    `first`'s: a check that reads only the first IHDR passes it, a decoder
    takes the size of the last one."""
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", *first, 1, 0, 0, 0, 0))
    return SIGNATURE + header + blank_png(*second)[len(SIGNATURE):]


def without_image_data(width: int, height: int, middle: bytes) -> bytes:
    """A PNG image's head (of width x height pixels) and end with `middle` in
    place of its image data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", header) + middle + chunk(b"IEND", b"")


HUGE = png(13000, 13000)
# Zeros read as chunks of type "\0\0\0\0" and no length, and fit the size.
NO_CHUNKS = without_image_data(100, 80, b"\0" * 12000)
NO_IDAT = without_image_data(100, 80, chunk(b"tEXt", b"Comment\0" + b"x" * 1000))
TRUNCATED = blank_png(64, 48)[:-20]
NOT_PNG = b"GIF89a" + b"\0" * 100

HOSTILE_SCREENS = {
    "an image of 13000x13000 pixels": (HUGE, None, r"screenshot of 13000x13000 pixels is larger than the \d+x\d+ pixels"),
    "an image wider than twice the screen": (png(5000, 10), None, r"screenshot of 5000x10 pixels is larger than"),
    "a truncated image": (TRUNCATED, None, r"no PNG image \(no IEND chunk at its end: cut short; \d+ bytes"),
    "bytes that are no PNG": (NOT_PNG, None, r"no PNG image \(no PNG signature; 106 bytes"),
    "a second IHDR chunk of 13000x13000 pixels": (two_headers((100, 100), (13000, 13000)), None,
                                                  r"no PNG image \(more than one IHDR chunk; \d+ bytes"),
    "an image of no bytes": (b"", None, r"no PNG image \(nothing; 0 bytes"),
    "a screen of 20 digits": (None, (99999999999999999999, 800),
                              r"get_dimensions\(\) gave \(99999999999999999999, 800\), beyond the 8192 pixels"),
    "a screen of 2**64 pixels": (None, (1280, 2**64), r"get_dimensions\(\) gave \(1280, 18446744073709551616\), beyond"),
    "a screen one pixel wider than a screen may be": (None, (8193, 800), r"get_dimensions\(\) gave \(8193, 800\), beyond"),
    "a screen of more pixels than a screen may have": (None, (8000, 8000),
                                                       r"get_dimensions\(\) gave \(8000, 8000\), more than the 33177600 pixels"),
    "an image of zeros where its chunks should be": (NO_CHUNKS, None, r"no PNG image \(a chunk whose type is no four letters; \d+ bytes"),
    "an image without image data": (NO_IDAT, None, r"no PNG image \(no IDAT chunk; \d+ bytes"),
    "a screen of no width": (None, (0, 800), r"get_dimensions\(\) gave \(0, 800\), not a \(width, height\) pair of positive ints"),
    "a negative screen": (None, (-1280, 800), r"get_dimensions\(\) gave \(-1280, 800\), not a \(width, height\) pair"),
}


def captures_of(png: bytes) -> str:
    """A desktop profile (desktop.DESKTOP_PROFILE) under which the screen
    captures of both providers (scrot, ImageMagick's import) write `png`
    into their file instead of the screen."""
    data = base64.b64encode(png).decode()
    return "".join(f'{tool}() {{ printf %s "{data}" | base64 -d > "${{!#}}"; }}\n' for tool in ("scrot", "import"))
