"""What a hostile desktop sends back, through whole runs on either provider.

A model or a web page can make anything of the desktop it drives: here the
run's own agent (the scripted one of tests/runtime_kit.py) does what such a
model does, with the desktop's commands and files, before the step whose
result the SDK reads. Each row swaps one thing the SDK reads from the
desktop (a screen capture, a file to retrieve, the output of the commands it
runs there, through the desktop's profile, desktop.DESKTOP_PROFILE) and
says how the run ends: failed with the DesktopError naming what was wrong,
or completed with the file refused. Whatever the row, the run returns within
its bound, its desktop is destroyed, and the process's resident memory rose
no more than a few of the bounded reads' chunks: the capture, the file and
the output are refused by what the desktop's stat says or cut at their
limit, never held whole.
"""
from __future__ import annotations

import asyncio
import shlex
import uuid
from dataclasses import dataclass

import pytest
from desktop import DESKTOP_PROFILE
from e2e_kit import RESIDENT_SLACK, resident_peak
from runtime_kit import AgentStep
from screen_kit import blank_png, two_headers, without_image_data

from mirel_computer_use import MirelComputerUseClient
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.errors import TaskFailedError

pytestmark = pytest.mark.timeout(240)

TIMEOUT = 10
# A run that hangs on what its desktop sends is caught here; a bounded one
# ends long before (the OpenSandbox stand-in boots its desktop for real).
RUN_BOUND = 90
# How far the process's resident memory may rise during a run: a few chunks
# of output and download, the runner's and the SDKs' own work.
MEMORY_BOUND = 16 * 1024 * 1024
# A PNG image whose first IHDR says 100x100 and whose second, the one a
# decoder takes, 4000x4000.
TWO_HEADERS = two_headers((100, 100), (4000, 4000))
# The head of an image twice the size of the screen and 14 MB of zeros where
# its chunks should be (they read as chunks of type "\0\0\0\0"), then its
# end: no larger than such an image may be, and no image. The desktop makes
# it of its head, its zeros and its end.
NO_IMAGE_ZEROS = 14 * 2**20
NO_IMAGE_END = without_image_data(2048, 1536, b"")[-12:]  # IEND
NO_IMAGE_HEAD = without_image_data(2048, 1536, b"")[:-12]
NO_IMAGE_SIZE = len(NO_IMAGE_HEAD) + NO_IMAGE_ZEROS + len(NO_IMAGE_END)


def profile(text: str) -> AgentStep:
    """The step of a desktop program that writes the desktop's profile."""
    return AgentStep("run_command", (f"printf %s {shlex.quote(text)} > {DESKTOP_PROFILE}",), screenshot=False)


@dataclass(frozen=True)
class Row:
    steps: tuple[AgentStep, ...]  # after the screen is measured; the last one's result is what the row swaps
    error: str | None = None  # the failed run's error (a pattern); None: the run completes
    fifo: bool = False  # the file to retrieve is a FIFO


# The screen is measured first, as a run's first coordinate does: the size
# is kept, so later steps ask the desktop nothing but what the row swaps.
MEASURE = AgentStep("get_dimensions", (), screenshot=False)
SCREENSHOT = AgentStep("wait", (0,))

ROWS = {
    "capture swapped for a large file": Row(
        (profile('scrot() { truncate -s 64M "${!#}"; }\n'), SCREENSHOT),
        error=r"screenshot capture of 67108864 bytes is larger than a PNG image of \d+x\d+ pixels can be; it was not read",
    ),
    "capture swapped for a link to /dev/zero": Row(
        (profile('scrot() { ln -sf /dev/zero "${!#}"; }\n'), SCREENSHOT),
        error="screenshot capture is a character special file, not a regular file; it was not read",
    ),
    "capture with two IHDR chunks": Row(
        (AgentStep("write_file", ("/tmp/two-headers.png", TWO_HEADERS), screenshot=False),
         profile('scrot() { cp /tmp/two-headers.png "${!#}"; }\n'), SCREENSHOT),
        error=rf"screenshot produced no PNG image \(more than one IHDR chunk; {len(TWO_HEADERS)} bytes\)",
    ),
    "capture of zeros in place of image data": Row(
        (AgentStep("write_file", ("/tmp/zeros-head.png", NO_IMAGE_HEAD), screenshot=False),
         AgentStep("write_file", ("/tmp/zeros-end.png", NO_IMAGE_END), screenshot=False),
         profile('scrot() { { cat /tmp/zeros-head.png; head -c %d /dev/zero; cat /tmp/zeros-end.png; } > "${!#}"; }\n' % NO_IMAGE_ZEROS),
         SCREENSHOT),
        error=rf"screenshot produced no PNG image \(a chunk whose type is no four letters; {NO_IMAGE_SIZE} bytes\)",
    ),
    "a FIFO to retrieve": Row((), fifo=True),
    "100 MB of output before every command": Row(
        (profile("head -c 100000000 /dev/zero | tr '\\0' x\n"), AgentStep("click", (10, 10), screenshot=False)),
        error="the command's output passed 8388608 bytes, more than a desktop command may send; the command was ended",
    ),
}


@pytest.fixture
def client(desk, scripted_agent, tmp_path):
    """The public client on the desk, with the scripted agent. Made before
    `captured_logs`, which then sees what the client's logging writes."""
    config = MirelComputerUseConfig(**desk.settings(), agent="scripted", local_artifact_dir=str(tmp_path / "artifacts"))
    return MirelComputerUseClient(config)


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
async def test_a_run_on_a_desktop_sending_hostile_output_ends_bounded_and_destroys_it(desk, scripted_agent, client, captured_logs, row):
    path = f"/tmp/out-{uuid.uuid4().hex[:8]}.txt"
    scripted_agent.steps = [MEASURE, *row.steps]
    if row.fifo:
        scripted_agent.steps.append(AgentStep("run_command", (f"mkfifo {path}",), screenshot=False))
    with resident_peak() as peak:
        run = client.run_once("work on the desktop", timeout=TIMEOUT, retrieve_files=[path])
        if row.error is None:
            result = await asyncio.wait_for(run, RUN_BOUND)
        else:
            with pytest.raises(TaskFailedError, match=row.error):
                await asyncio.wait_for(run, RUN_BOUND)
    if row.fifo:
        assert result.status == "COMPLETED" and result.file_urls == {path: ""}
        warnings = [line["event"] for line in captured_logs if line["log_level"] == "warning"]
        assert warnings == [f"Failed to retrieve file {path}: read_file refused '{path}': a fifo, not a regular file"]
        assert not desk.served(path)
    assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
    assert desk.live() == []


async def test_a_layer_2_task_retrieving_a_fifo_returns_within_its_timeout(desk, scripted_agent, client, captured_logs):
    path = f"/tmp/out-{uuid.uuid4().hex[:8]}.txt"
    scripted_agent.steps = [AgentStep("run_command", (f"mkfifo {path}",), screenshot=False)]
    async with client.session() as session:
        await session.sandbox.prepare()
        result = await asyncio.wait_for(session.task.run("make a fifo", timeout=TIMEOUT, retrieve_files=[path]), RUN_BOUND)
        assert result.status == "COMPLETED" and result.file_urls == {path: ""}
    warnings = [line["event"] for line in captured_logs if line["log_level"] == "warning"]
    assert warnings == [f"Failed to retrieve file {path}: read_file refused '{path}': a fifo, not a regular file"]
    assert desk.live() == []


# Output of its own: 200,000 bytes, a line a thousand of them, numbered.
LONG_OUTPUT = "for i in $(seq 1 200); do printf '%0999d\\n' $i; done"


@pytest.mark.parametrize(
    ("command", "cut"),
    [("printf 'one line\\n'", None), (LONG_OUTPUT, 200_000 - 65536)],
    ids=["short", "longer than the tail kept"],
)
async def test_run_command_returns_the_tail_of_its_output_and_says_what_it_cut(desk, client, command, cut):
    async with client.session() as session:
        await session.sandbox.prepare()
        out = await session.runner._sandbox.run_command(command)
    marker = f"[{cut} earlier bytes cut]\n"
    if cut is None:
        assert "one line" in out and "earlier bytes cut" not in out
    elif desk.provider == "opensandbox":
        # Its stripped standard output.
        assert out.startswith(marker) and out.endswith(f"{200:0999d}") and len(out) - len(marker) == 65535
    else:
        # The SDK's command result, its output the tail.
        assert f"stdout='{marker.strip()}\\n" in out and f"{200:0999d}\\n'" in out and out.count("0") < 65536 + 1000


async def test_a_command_flooding_its_output_is_ended_and_fails(desk, client):
    from mirel_computer_use.errors import DesktopError

    name = f"flood-{uuid.uuid4().hex[:8]}"
    async with client.session() as session:
        await session.sandbox.prepare()
        sandbox = session.runner._sandbox
        with resident_peak() as peak:
            with pytest.raises(DesktopError, match=r"^the command's output passed 8388608 bytes, .*; the command was ended$"):
                # Endless: only its end stops it (the time-outs are a minute away).
                await asyncio.wait_for(sandbox.run_command(f"exec -a {name} yes"), RUN_BOUND)
        assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
        # Ended, not left writing (the service may end it a moment after
        # the answer stopped).
        for _ in range(100):
            if "gone" in await sandbox.run_command(f"pgrep -f '[{name[0]}]{name[1:]}' || echo gone"):
                break
            await asyncio.sleep(0.1)
        else:
            raise AssertionError(f"{name} still runs on the desktop")


# -- what a desktop claims of its screen ---------------------------------------------------
#
# A desktop answers the question of its size as it likes. No claim raises
# the bounds of what the SDK reads from it: a screen beyond the largest one
# is refused before any capture, whatever the capture would have been (a
# sparse file of 1,500 MB, a blank image of 13000x13000 pixels that decodes
# to gigabytes, a file whose download never sends a byte), and a claim
# within it bounds the capture by the fixed limits.

def claimed(width: int, height: int) -> str:
    return f'xdotool() {{ if [ "$1" = getdisplaygeometry ]; then echo {width} {height}; else command xdotool "$@"; fi; }}\n'


CAPTURES = {
    "a sparse capture of 1,500 MB": 'scrot() { truncate -s 1500M "${!#}"; }\n',
    "a blank image of 13000x13000 pixels": 'scrot() { cp /tmp/blank.png "${!#}"; }\n',
    # A FIFO whose size stat misstates: its download would never send a byte.
    "a capture that never arrives": 'scrot() { rm -f "${!#}"; mkfifo "${!#}"; }\nstat() { echo "regular file 1000"; }\n',
}
BLANK = blank_png(13000, 13000)


@pytest.mark.parametrize("capture", CAPTURES.values(), ids=CAPTURES.keys())
@pytest.mark.parametrize("screen", [(13000, 13000), (32767, 32767), (8193, 600), (6000, 6000)], ids=lambda s: f"{s[0]}x{s[1]}")
async def test_no_claimed_screen_raises_the_bounds_of_a_capture(desk, scripted_agent, client, screen, capture):
    scripted_agent.steps = [
        AgentStep("write_file", ("/tmp/blank.png", BLANK), screenshot=False),
        profile(claimed(*screen) + capture),
        SCREENSHOT,
    ]
    with resident_peak() as peak:
        with pytest.raises(TaskFailedError, match=rf"get_dimensions\(\) gave \({screen[0]}, {screen[1]}\), (beyond|more than)"):
            await asyncio.wait_for(client.run_once("look at the screen", timeout=TIMEOUT), RUN_BOUND)
    assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
    assert desk.live() == []


async def test_a_claim_within_the_bounds_holds_the_capture_to_them(desk, scripted_agent, client):
    # 4096x2160 pixels: a real screen, and twice the one the desktop has.
    # The capture's limit is that of an image twice the screen within the
    # largest screen's sides and pixels, far below 1,500 MB.
    scripted_agent.steps = [profile(claimed(4096, 2160) + CAPTURES["a sparse capture of 1,500 MB"]), SCREENSHOT]
    with resident_peak() as peak:
        with pytest.raises(TaskFailedError, match=r"screenshot capture of 1572864000 bytes is larger than a PNG image of 8192x4320 pixels"):
            await asyncio.wait_for(client.run_once("look at the screen", timeout=TIMEOUT), RUN_BOUND)
    assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
    assert desk.live() == []


# -- the E2B SDK's own commands ------------------------------------------------------------
#
# The SDK answers get_screen_size, get_cursor_position and write() with
# commands of its own on the desktop; each goes through the bounded channel
# like the provider's, so a flooded answer is ended at its limit.

FLOOD = "head -c 100000000 /dev/zero | tr '\\0' x"
FLOODED = {
    # A click measures the screen first.
    "screen size": ("getdisplaygeometry", lambda session: session.desktop.click(10, 10)),
    "cursor": ("getmouselocation", lambda session: session.desktop.cursor()),
    "typing": ("type", lambda session: session.desktop.type("hello")),
}


@pytest.mark.parametrize("desk", ["e2b"], indirect=True)
@pytest.mark.parametrize("flooded", FLOODED.values(), ids=FLOODED.keys())
async def test_a_flooded_answer_to_the_e2b_sdks_own_command_is_ended(desk, client, flooded):
    command, act = flooded
    async with client.session() as session:
        await session.sandbox.prepare()
        flood = f'xdotool() {{ if [ "$1" = {command} ]; then {FLOOD}; fi; command xdotool "$@"; }}\n'
        await session.runner._sandbox.run_command(f"printf %s {shlex.quote(flood)} > {DESKTOP_PROFILE}")
        with resident_peak() as peak:
            with pytest.raises(Exception) as raised:
                await asyncio.wait_for(act(session), RUN_BOUND)
        assert "the command's output passed 8388608 bytes, more than a desktop command may send" in str(raised.value)
        assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
    assert desk.live() == []


# Bytes that are no UTF-8 are counted as the desktop sent them, once each.
@pytest.mark.parametrize(("size", "refused"), [(3 * 2**20, False), (9 * 2**20, True)], ids=["3 MiB", "9 MiB"])
async def test_output_that_is_no_utf8_counts_as_the_bytes_sent(desk, client, size, refused):
    from mirel_computer_use.errors import DesktopError

    async with client.session() as session:
        await session.sandbox.prepare()
        command = f"head -c {size} /dev/zero | tr '\\0' '\\377'"
        if refused:
            with pytest.raises(DesktopError, match=r"^the command's output passed 8388608 bytes"):
                await session.runner._sandbox.run_command(command)
        else:
            out = await session.runner._sandbox.run_command(command)
            assert "earlier bytes cut" in out
    assert desk.live() == []
