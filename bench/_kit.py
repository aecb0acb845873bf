"""Stand-ins and helpers shared by the benchmarks.

Everything here is an ordinary user-side subclass of the package's
interfaces, so the system drives it exactly as it drives a built-in
provider, with no time spent outside the system itself:

- `InstantSandbox`: a desktop in memory whose every operation returns at
  once; it counts the actions it was asked for.
- `MemoryStore`: an artifact store that keeps what it is given in a dict.
- `StepsAgent`: a scripted agent that keeps the agent contract (real
  sandbox calls, one STEP_COMPLETED per step, one terminal event) and
  notes when it put each event, for latency figures.
"""

from __future__ import annotations

import asyncio
import base64
import os
import platform
import resource
import statistics
import sys
import time
from pathlib import Path

from mirel_computer_use.agent._takeover import _now
from mirel_computer_use.agent.base import BaseAgent
from mirel_computer_use.artifact.base import BaseArtifact
from mirel_computer_use.sandbox.base import BaseSandbox
from mirel_computer_use.types import ActionDetail, TaskEvent, TaskResult

TESTS_DIR = Path(__file__).resolve().parent.parent / "tests"

# A 1x1 PNG image: the screenshot of the instant desktop.
TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
)
TINY_PNG_B64 = base64.b64encode(TINY_PNG).decode()
TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")


# --- machine ---------------------------------------------------------------------------


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_line() -> str:
    return f"{cpu_model()}, {os.cpu_count()} cores, Python {platform.python_version()} ({sys.implementation.name})"


def rss_bytes() -> int:
    """The process's resident memory now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def percentile(values, fraction: float) -> float:
    """The nearest-rank percentile of `values` (fraction 0.99 for p99)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]


def median(values) -> float:
    return statistics.median(values)


def runs_arguments(doc: str, runs: int, what: str, argv=None):
    """The arguments of a bench that repeats its measures: --check (exit 1
    when the target is missed) and --runs (at least 1, `runs` by default;
    `what` says what is repeated)."""
    import argparse

    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the target is missed")
    parser.add_argument("--runs", type=int, default=runs, help=what)
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    return args


def verdict(missed: list[str], check: bool) -> int:
    """Prints the targets missed; the exit status: 1 only under --check with a miss."""
    if missed:
        print("missed target: " + ", ".join(missed))
    return 1 if check and missed else 0


# --- sandbox ---------------------------------------------------------------------------


def desktop_png(size: tuple[int, int], number: int = 0, compress_level: int = 1) -> bytes:
    """A desktop-like PNG screenshot (top bar, windows with title bars and
    lines of text, a pointer); screenshots of different `number` differ.
    Needs Pillow."""
    import io

    from PIL import Image, ImageDraw

    width, height = size
    scale = width / 1920
    im = Image.new("RGB", size, (36 + 7 * number % 200, 62, 92))
    d = ImageDraw.Draw(im)
    d.rectangle([0, 0, width, max(2, int(34 * scale))], fill=(28, 28, 32))  # top bar
    for w in range(4):  # windows with title bars and text lines
        x0, y0 = int((120 + 380 * w + 13 * number) * scale), int((90 + 150 * ((w + number) % 3)) * scale)
        d.rectangle([x0, y0, x0 + int(700 * scale), y0 + int(520 * scale)], fill=(238, 238, 236), outline=(90, 90, 90))
        d.rectangle([x0, y0, x0 + int(700 * scale), y0 + int(30 * scale)], fill=(60 + 30 * w, 90, 150))
        for line in range(int(24 * scale) if scale < 1 else 24):
            d.text((x0 + 12 * scale, y0 + (44 + 19 * line) * scale), f"step {number} window {w} line {line}: lorem ipsum dolor sit amet", fill=(20, 20, 20))
    px, py = int((300 + 97 * number) * scale) % width, int((200 + 61 * number) * scale) % height  # pointer
    d.polygon([(px, py), (px, py + 22), (px + 15, py + 16)], fill=(255, 255, 255), outline=(0, 0, 0))
    buf = io.BytesIO()
    im.save(buf, format="PNG", compress_level=compress_level)
    return buf.getvalue()


class InstantSandbox(BaseSandbox):
    """A desktop in memory: every operation returns at once. Its screenshot
    is `screenshot` (PNG bytes; a 1x1 image by default)."""

    def __init__(self, config=None, stream_url: str | None = None, dimensions=(1024, 768), screenshot: bytes = TINY_PNG) -> None:
        self._stream_url = stream_url
        self._dimensions = dimensions
        # Encoded once per image, not once per desktop: a stand-in's own work
        # is kept out of the figures.
        self._screenshot_b64 = TINY_PNG_B64 if screenshot is TINY_PNG else base64.b64encode(screenshot).decode()
        self.actions = 0

    @property
    def stream_url(self):
        return self._stream_url

    async def provision(self):
        pass

    async def destroy(self):
        pass

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return self._dimensions

    async def screenshot(self, text=None):
        return self._screenshot_b64

    async def click(self, x, y, button="left"):
        self.actions += 1

    async def double_click(self, x, y):
        self.actions += 1

    async def right_click(self, x, y):
        self.actions += 1

    async def scroll(self, x, y, scroll_x, scroll_y):
        self.actions += 1

    async def type(self, text):
        self.actions += 1

    async def keypress(self, keys):
        self.actions += 1

    async def move(self, x, y):
        self.actions += 1

    async def drag(self, path):
        self.actions += 1

    async def wait(self, ms=1000):
        pass

    async def left_mouse_down(self, x=None, y=None):
        self.actions += 1

    async def left_mouse_up(self, x=None, y=None):
        self.actions += 1

    async def get_current_url(self):
        return ""


# --- artifact store -------------------------------------------------------------------------


class MemoryStore(BaseArtifact):
    """Keeps every artifact in one dict (shared by all stores made by one factory)."""

    def __init__(self, objects: dict) -> None:
        self.objects = objects

    async def save_screenshot(self, session_id, seq, data):
        uri = f"mem://{session_id}/screenshot_{seq:04d}.png"
        self.objects[uri] = bytes(data)
        return uri

    async def save_file(self, session_id, path, data):
        uri = f"mem://{session_id}/files/{path.lstrip('/')}"
        self.objects[uri] = bytes(data)
        return uri

    async def save_recording(self, session_id, data, ext):
        uri = f"mem://{session_id}/recording.{ext}"
        self.objects[uri] = bytes(data)
        return uri


# --- agent ----------------------------------------------------------------------------------


class StepsAgent(BaseAgent):
    """Runs `steps` steps (a click and a screenshot each, then STEP_COMPLETED),
    then TASK_COMPLETED. Before its first step it waits for `start` when
    given, so that every session is up before any steps; `think` (seconds)
    is awaited before each step when positive. `put_times` maps id(event)
    to the perf_counter time at which the event was put (the event is kept
    alive in `put_times` too, so its id stays unique)."""

    def __init__(self, config, *, steps: int, put_times: dict, start: asyncio.Event | None = None, think=None) -> None:
        self.config = config
        self.steps = steps
        self.put_times = put_times
        self.start = start
        self.think = think

    async def _put(self, queue, event) -> None:
        self.put_times[id(event)] = (time.perf_counter(), event)
        await queue.put(event)

    async def run(self, ctx):
        task_id = ctx.session.task_id
        queue = ctx.event_queue
        sandbox = ctx.sandbox
        try:
            await self._put(queue, TaskEvent(event_type="TASK_STARTED", task_id=task_id, timestamp=_now(), prompt=ctx.session.prompt))
            if self.start is not None:
                await self.start.wait()
            for index in range(self.steps):
                if ctx.cancel_event.is_set():
                    await self._put(queue, TaskEvent(event_type="TASK_CANCELLED", task_id=task_id, timestamp=_now()))
                    return
                if self.think is not None:
                    await asyncio.sleep(self.think())
                await sandbox.click(100 + index, 200)
                shot = await sandbox.screenshot()
                await self._put(
                    queue,
                    TaskEvent(
                        event_type="STEP_COMPLETED",
                        task_id=task_id,
                        timestamp=_now(),
                        step_index=index + 1,
                        action=ActionDetail(type="click", coordinate=(100 + index, 200)),
                        screenshot_b64=shot,
                    ),
                )
            result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=self.steps, error=None)
            await self._put(queue, TaskEvent(event_type="TASK_COMPLETED", task_id=task_id, timestamp=_now(), result=result))
        except asyncio.CancelledError:
            if not queue.full():
                queue.put_nowait(TaskEvent(event_type="TASK_CANCELLED", task_id=task_id, timestamp=_now()))
            raise
        except Exception as error:
            await self._put(queue, TaskEvent(event_type="TASK_FAILED", task_id=task_id, timestamp=_now(), error=str(error)))
