"""What the real cua-agent framework yields, captured for the translation tests.

`capture(server)` runs the framework's `ComputerAgent` (the default
"anthropic/claude-sonnet-4-6" model, through litellm) against the scripted
model server with a small in-memory computer of 1280x960 pixels, and returns
every result its `run()` yielded, plus the computer calls it made. The script
covers each computer action the Anthropic loop knows, two actions in one
turn, an action the framework refuses (triple_click, which becomes a failed
function call) and a text-only end turn.

`python tests/cua_capture.py` rewrites tests/data/cua_framework_results.json
from the installed framework; the test suite checks that the stored file
still has the shape the installed framework yields.
"""

from __future__ import annotations

import base64
import io
import json
import os
import sys
from pathlib import Path
from types import SimpleNamespace
from typing import Any

DATA_FILE = Path(__file__).parent / "data" / "cua_framework_results.json"
MODEL = "anthropic/claude-sonnet-4-6"
SIZE = (1280, 960)  # larger than the 1024x768 the framework sends the model


def _png(width: int, height: int) -> str:
    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (width, height), (40, 80, 120)).save(buf, "PNG")
    return base64.b64encode(buf.getvalue()).decode()


class MemoryComputer:
    """The framework's computer-handler protocol, recording every call."""

    def __init__(self, width: int, height: int) -> None:
        self.size = (width, height)
        self.calls: list[list[Any]] = []
        self._png = _png(width, height)

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return self.size

    async def screenshot(self, text=None):
        self.calls.append(["screenshot"])
        return self._png

    async def click(self, x, y, button="left"):
        self.calls.append(["click", x, y, button])

    async def double_click(self, x, y):
        self.calls.append(["double_click", x, y])

    async def scroll(self, x, y, scroll_x, scroll_y):
        self.calls.append(["scroll", x, y, scroll_x, scroll_y])

    async def type(self, text):
        self.calls.append(["type", text])

    async def wait(self, ms=1000):
        self.calls.append(["wait", ms])

    async def move(self, x, y):
        self.calls.append(["move", x, y])

    async def keypress(self, keys):
        self.calls.append(["keypress", keys])

    async def drag(self, path):
        self.calls.append(["drag", path])

    async def get_current_url(self):
        return ""

    async def left_mouse_down(self, x=None, y=None):
        self.calls.append(["left_mouse_down", x, y])

    async def left_mouse_up(self, x=None, y=None):
        self.calls.append(["left_mouse_up", x, y])


def script() -> list:
    from model_server import click, double_click, drag, key, message, move, screenshot, scroll, text, tool_use
    from model_server import type_text, wait

    return [
        message(text("I will look at the screen first."), screenshot(), usage=(1200, 40)),
        message(click(100, 200), usage=(1300, 20)),
        message(click(100, 200, button="right")),
        message(click(100, 200, button="middle")),
        message(double_click(300, 300)),
        message(move(50, 60)),
        message(text("Typing and saving."), type_text("hello"), key("ctrl+s")),
        message(scroll(500, 400, "down", 3)),
        message(scroll(500, 400, "up", 2)),
        message(scroll(500, 400, "left", 4)),
        message(scroll(500, 400, "right", 1)),
        message(drag((10, 20), (30, 40))),
        message(wait()),
        message(tool_use({"action": "left_mouse_down", "coordinate": [8, 8]}), tool_use({"action": "left_mouse_up"})),
        message(tool_use({"action": "triple_click", "coordinate": [5, 5]})),
        message({"type": "thinking", "thinking": "All steps are done.", "signature": "c2ln"}, text("Done.")),
    ]


def _plain(value: Any) -> Any:
    """JSON form of a result; usage objects become {"__object__": {attributes}}."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    attrs = value.model_dump() if hasattr(value, "model_dump") else vars(value)
    return {"__object__": _plain(attrs)}


def _revive(value: Any) -> Any:
    if isinstance(value, dict):
        if set(value) == {"__object__"}:
            return SimpleNamespace(**{k: _revive(v) for k, v in value["__object__"].items()})
        return {k: _revive(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_revive(v) for v in value]
    return value


async def capture(server) -> dict:
    from cua_agent import ComputerAgent

    server.script(*script())
    computer = MemoryComputer(*SIZE)
    agent = ComputerAgent(
        model=MODEL,
        tools=[computer],
        telemetry_enabled=False,
        use_prompt_caching=True,
        max_retries=0,
        screenshot_delay=0,
    )
    results = [_plain(r) async for r in agent.run([{"role": "user", "content": "Exercise every action."}])]
    return {"model": MODEL, "screen": list(SIZE), "results": results, "computer_calls": computer.calls}


def load() -> dict:
    """The stored capture; usage objects come back as attribute objects."""
    return _revive(json.loads(DATA_FILE.read_text()))


def shape(value: Any, key: str | None = None) -> Any:
    """`value` with the parts that differ between runs (ids, image data) masked."""
    if isinstance(value, dict):
        return {k: shape(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [shape(v) for v in value]
    if key in ("id", "call_id") and isinstance(value, str):
        return "<id>"
    if key == "image_url" and isinstance(value, str) and "," in value:
        return value.split(",", 1)[0] + ",<data>"
    return value


def main() -> None:
    import asyncio

    sys.path.insert(0, str(Path(__file__).parent))
    from model_server import DUMMY_KEY, OFFLINE_ENV, ModelServer

    os.environ.update(OFFLINE_ENV)
    with ModelServer() as server:
        os.environ.pop("ANTHROPIC_API_BASE", None)
        os.environ["ANTHROPIC_BASE_URL"] = server.base_url
        os.environ["ANTHROPIC_API_KEY"] = DUMMY_KEY
        data = asyncio.run(capture(server))
    DATA_FILE.parent.mkdir(exist_ok=True)
    DATA_FILE.write_text(json.dumps(data, indent=1) + "\n")
    print(f"{len(data['results'])} results written to {DATA_FILE}")


if __name__ == "__main__":
    main()
