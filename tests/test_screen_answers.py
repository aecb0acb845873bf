"""A run whose desktop gives a screenshot or a screen size no desktop can
have: the run with the CUA agent (the real cua-agent framework, against the
scripted model API), on either provider, ends failed with the DesktopError
naming what the desktop gave, and its desktop is destroyed. The providers' own refusal of
every row is in tests/test_e2b_sandbox.py and
tests/test_opensandbox_desktop.py."""

import asyncio

import pytest
from model_server import DUMMY_KEY, click, message, text
from screen_kit import HOSTILE_SCREENS, blank_png, captures_of

pytest.importorskip("e2b_desktop")
pytest.importorskip("cua_agent")

from mirel_computer_use import MirelComputerUseClient  # noqa: E402
from mirel_computer_use.config import MirelComputerUseConfig  # noqa: E402
from mirel_computer_use.errors import TaskFailedError  # noqa: E402

ROWS = {
    **HOSTILE_SCREENS,
    # Whole and decodable: decoding it would take gigabytes in this process.
    "a decodable image of 13000x13000 pixels": (blank_png(13000, 13000), None, r"screenshot of 13000x13000 pixels is larger"),
}


@pytest.fixture(autouse=True)
def stream_up(monkeypatch):
    """The fake's stream URL leads nowhere: it counts as up at once."""
    from mirel_computer_use.sandbox.e2b import E2BSandbox

    async def ready(self, poll_timeout=15.0):
        return True

    monkeypatch.setattr(E2BSandbox, "wait_for_stream_ready", ready)


@pytest.mark.parametrize(("shot", "size", "error"), ROWS.values(), ids=ROWS.keys())
async def test_a_run_on_a_desktop_with_a_hostile_screen_fails_and_destroys_it(e2b_script, memory_stores, fake_recorder, model_server,
                                                                            shot, size, error):
    model_server.script(message(text("Clicking."), click(10, 10)), message(text("Done.")))
    if size is not None:
        e2b_script.results["get_screen_size"] = size
    if shot is not None:
        e2b_script.results["screenshot"] = bytearray(shot)
    config = MirelComputerUseConfig(sandbox="e2b", agent="cua", artifact="memory", e2b_api_key="e2b_test", anthropic_api_key=DUMMY_KEY)
    with pytest.raises(TaskFailedError, match=error):
        await asyncio.wait_for(MirelComputerUseClient(config).run_once("Click the button", timeout=60), 90)
    assert [handle.killed for handle in e2b_script.handles] == [True]
    if size is not None:  # no input reached a desktop whose screen has no size
        assert [c for c in e2b_script.calls if c.name == "commands.run" and "xdotool" in c.args[0]] == []


@pytest.mark.timeout(240)
@pytest.mark.parametrize(("shot", "size", "error"), HOSTILE_SCREENS.values(), ids=HOSTILE_SCREENS.keys())
async def test_a_run_on_an_opensandbox_desktop_with_a_hostile_screen_fails_and_destroys_it(opensandbox_server, opensandbox_config, memory_stores,
                                                                                        fake_recorder, model_server, shot, size, error):
    model_server.script(message(text("Clicking."), click(10, 10)), message(text("Done.")))
    if size is not None:
        opensandbox_server.inject_command(r"xdotool getdisplaygeometry", stdout=f"{size[0]} {size[1]}")
    if shot is not None:
        opensandbox_server.desktop_profile = captures_of(shot)
    config = opensandbox_config(agent="cua", artifact="memory", anthropic_api_key=DUMMY_KEY)
    created, live = len(opensandbox_server.ops("create_sandbox")), set(opensandbox_server.sandboxes)
    with pytest.raises(TaskFailedError, match=error):
        await asyncio.wait_for(MirelComputerUseClient(config).run_once("Click the button", timeout=120), 200)
    # The run made its desktop (more than one where a busy machine made a
    # set-up outlast its bound and the provision was tried again), and none
    # is left.
    assert len(opensandbox_server.ops("create_sandbox")) > created
    assert set(opensandbox_server.sandboxes) <= live
