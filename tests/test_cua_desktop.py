"""The CUA agent carrying out a scripted task on a real desktop.

The framework is the real cua-agent, its model the scripted server; the
sandbox is the E2B provider over the desktop-backed SDK (tests/e2b_fakes.py)
on a 1280x960 desktop, larger than the 1024x768 screen the framework shows
the model. The probe window (tests/desktop.py) reports where each click and
scroll landed and what was typed.
"""

import asyncio
import base64
import io
from types import SimpleNamespace

import pytest

pytest.importorskip("e2b_desktop")

from cua_run import Run, make_config
from model_server import click, key, message, screenshot, scroll, text, type_text

from mirel_computer_use.agent.cua import CUAAgent
from mirel_computer_use.sandbox.e2b import E2BSandbox

# The model speaks in the 1024x768 screen it is shown; the desktop is 1.25
# times larger each way, and the framework scales the model's positions up
# once a screenshot is in the conversation.
SCALE = 1.25


def on_desktop(x, y):
    return round(x * SCALE), round(y * SCALE)


@pytest.fixture
async def sandbox(e2b_live_large, large_probe_window):
    s = E2BSandbox(SimpleNamespace(e2b_api_key="e2b_test", sandbox_timeout=600, sandbox_image=None))
    await s.provision()
    yield s
    await s.destroy()


def presses(events):
    return [(e.button, e.x, e.y) for e in events if e.kind == "press"]


async def test_scripted_task_lands_on_the_desktop(model_server, sandbox, large_probe_window):
    probe = large_probe_window
    pointer_spot, text_spot, down_spot, up_spot = (200, 300), (700, 300), (160, 420), (240, 200)
    model_server.script(
        message(text("Let me look at the screen."), screenshot()),
        message(click(*pointer_spot)),
        message(click(*text_spot)),
        message(type_text("hello desktop")),
        message(key("Return")),
        message(scroll(*down_spot, "down", 3)),
        message(scroll(*up_spot, "up", 2)),
        message(text("All done.")),
    )
    run = Run(CUAAgent(make_config()), sandbox=sandbox)
    await run.finish(timeout=60)
    assert run.types()[-1] == "TASK_COMPLETED", run.events[-1].error

    # What reached the desktop, where the model asked for it.
    assert await asyncio.to_thread(probe.wait_for_text, "hello desktop\n") == "hello desktop\n"
    events = await asyncio.to_thread(probe.wait_for_events, lambda ev: len(presses(ev)) >= 6)
    assert presses(events) == [
        (1, *on_desktop(*pointer_spot)),
        *[(5, *on_desktop(*down_spot))] * 3,  # wheel down
        *[(4, *on_desktop(*up_spot))] * 2,  # wheel up
    ]

    # The events describe the same actions.
    actions = [e.action for e in run.of("STEP_COMPLETED")]
    assert [(a.type, a.coordinate, a.text, a.key, a.direction, a.amount) for a in actions] == [
        ("click", on_desktop(*pointer_spot), None, None, None, None),
        ("click", on_desktop(*text_spot), None, None, None, None),
        ("type", None, "hello desktop", None, None, None),
        ("keypress", None, None, "Return", None, None),
        ("scroll", on_desktop(*down_spot), None, None, "down", 3),
        ("scroll", on_desktop(*up_spot), None, None, "up", 2),
    ]
    assert [e.step_index for e in run.of("STEP_COMPLETED")] == [1, 2, 3, 4, 5, 6]
    assert run.events[-1].result.output == "All done."

    # Each step carries the desktop as it was after its action: the text
    # area holds no text up to the click into it, the typed text from the
    # typing step on. The capture draws the pointer too, as E2B's own does:
    # after the click it sits in the text area, a few dozen dark pixels.
    from PIL import Image

    def text_ink(event):
        png = base64.b64decode(event.screenshot_b64)
        assert png.startswith(b"\x89PNG")
        image = Image.open(io.BytesIO(png)).convert("L")
        assert image.size == (1280, 960)
        left, top, right, bottom = probe.text_area
        return sum(image.crop((left, top, right, bottom)).histogram()[:100])

    ink = [text_ink(e) for e in run.of("STEP_COMPLETED")]
    assert max(ink[:2]) < 120 < 200 < min(ink[2:]), ink

    # The model was shown the screen at 1024x768, in screenshots of the real desktop.
    last = model_server.requests[-1]
    assert last.body["tools"][0]["display_width_px"] == 1024 and last.body["tools"][0]["display_height_px"] == 768
    images = [Image.open(io.BytesIO(base64.b64decode(i["source"]["data"]))) for i in last.images()]
    assert images and {im.size for im in images} == {(1024, 768)}
    shots = run.of("SCREENSHOT")
    full = Image.open(io.BytesIO(base64.b64decode(shots[-1].screenshot_b64)))
    assert full.size == (1280, 960)
