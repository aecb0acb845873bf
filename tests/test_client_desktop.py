"""The public client end to end on the real desktop of tests/desktop.py: the
E2B provider over the desktop-backed E2B fake, the local artifact store and
the scripted test agent acting on the desktop. A resume token goes as JSON
text to a new client in a second process."""
import asyncio
import json
from pathlib import Path

import pytest
from runtime_kit import AgentStep

from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig, ResumeToken
from mirel_computer_use.types import SessionState as S

TESTS = Path(__file__).parent


@pytest.fixture
def artifacts(tmp_path):
    return tmp_path / "artifacts"


@pytest.fixture
def client(e2b_live, probe_window, scripted_agent, fake_recorder, artifacts):
    config = MirelComputerUseConfig(
        sandbox="e2b", e2b_api_key="e2b_test", agent="scripted", artifact="local", local_artifact_dir=str(artifacts)
    )
    return MirelComputerUseClient(config)


def presses(events):
    return [(e.button, e.x, e.y) for e in events if e.kind == "press"]


async def test_run_streams_a_task_on_the_desktop(client, e2b_live, probe_window, scripted_agent, artifacts):
    scripted_agent.steps = [AgentStep(action="click", args=(120, 130)), AgentStep(action="click", args=(140, 150))]
    stream = await client.run("click twice")
    events = [event async for event in stream]
    assert [e.event_type for e in events] == [
        "SANDBOX_READY",
        "TASK_STARTED",
        "STEP_COMPLETED",
        "STEP_COMPLETED",
        "TASK_COMPLETED",
    ], events[-1].error
    assert events[0].stream_url == stream.stream_url and stream.stream_url.startswith("http://127.0.0.1:")
    clicks = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= 2)
    assert presses(clicks) == [(1, 120, 130), (1, 140, 150)]
    result = events[-1].result
    stored = sorted((artifacts).rglob("screenshot_*.png"))
    assert [Path(u.removeprefix("file://")).name for u in result.screenshot_urls] == [p.name for p in stored]
    assert all(p.read_bytes().startswith(b"\x89PNG") for p in stored)
    assert e2b_live.created and all(h.killed for h in e2b_live.created)


@pytest.mark.parametrize("ending", ["normal", "error", "cancelled"])
async def test_a_session_leases_the_desktop(client, e2b_live, probe_window, ending):
    async def block():
        async with client.session() as session:
            await session.sandbox.prepare()
            await session.desktop.click(222, 111)
            if ending == "error":
                raise LookupError("inside the block")
            if ending == "cancelled":
                await asyncio.sleep(30)
        return session

    runner = asyncio.create_task(block())
    if ending == "cancelled":
        await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(presses(ev)) >= 1)
        await asyncio.sleep(0.05)
        runner.cancel()
    [outcome] = await asyncio.gather(runner, return_exceptions=True)
    if ending == "normal":
        assert outcome.state is S.COMPLETED
    else:
        assert isinstance(outcome, {"error": LookupError, "cancelled": asyncio.CancelledError}[ending])
    assert len(e2b_live.created) == 1 and e2b_live.created[0].killed
    assert client._session_manager._sessions == {}


CHILD = """
import asyncio, json, sys
sys.path.insert(0, INFO["tests"])
from pathlib import Path

import e2b_desktop
from desktop import Desktop
from e2b_fakes import live_sdk
from runtime_kit import AgentScript, AgentStep, ScriptedAgent

import mirel_computer_use.recording as recording
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
from mirel_computer_use.registry import register_agent

# The parent's desktop, attached to (never closed here).
desktop = Desktop(width=INFO["width"], height=INFO["height"], display=INFO["display"], workdir=Path(INFO["workdir"]))
desktop._x0_dir = Path(INFO["x0_dir"])
sdk = live_sdk(desktop, Path(INFO["files"]))
templates = []
plain_create = sdk.create.__func__

def create(cls, template=None, **kwargs):
    templates.append(template)
    return plain_create(cls, template, **kwargs)

sdk.create = classmethod(create)
e2b_desktop.Sandbox = sdk
recording.is_playwright_available = lambda: False
script = AgentScript(steps=[AgentStep(action="click", args=(260, 270))])
register_agent("scripted", lambda config: ScriptedAgent(config, script))

async def main():
    config = MirelComputerUseConfig(sandbox="e2b", e2b_api_key="e2b_test", agent="scripted", artifact="local",
                                    local_artifact_dir=INFO["artifacts"])
    client = MirelComputerUseClient(config)
    result = await client.run_once("continue where you left off", resume_from=INFO["token"], timeout=30)
    print(json.dumps({"templates": templates, "seeded": script.seeded[0], "token": result.resume_token.to_json(),
                      "killed": all(h.killed for h in sdk.created)}))

asyncio.run(main())
"""


async def test_a_resume_token_carries_a_run_into_another_process(
    client, e2b_live, desktop, probe_window, scripted_agent, artifacts, tmp_path, run_python
):
    scripted_agent.steps = [AgentStep(action="click", args=(120, 130), message="opened it")]
    first = await client.run_once("open it", disposition="snapshot", timeout=30)
    token = first.resume_token
    assert token.provider == "e2b" and token.history_ref.startswith("file://")
    history_file = Path(token.history_ref.removeprefix("file://"))
    assert history_file.is_file()
    captured = scripted_agent.runs[0]._captured_history
    text = token.to_json()
    assert "\n" not in text and ResumeToken.from_json(text) == token

    info = {
        "tests": str(TESTS), "width": desktop.width, "height": desktop.height, "display": desktop.display,
        "workdir": str(desktop.workdir), "x0_dir": str(desktop._x0_dir), "files": str(tmp_path / "child-files"),
        "artifacts": str(artifacts), "token": text,
    }
    child = run_python(CHILD, setup=f"INFO = {info!r}\n")
    report = json.loads(child.stdout.strip().splitlines()[-1])

    assert report["templates"] == [token.sandbox_ref]  # restored from the snapshot
    assert report["seeded"] == captured  # with the first run's conversation
    assert report["killed"] is True
    clicks = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: (1, 260, 270) in presses(ev))
    assert (1, 260, 270) in presses(clicks)
    assert not history_file.exists()  # the successor replaced its predecessor

    successor = ResumeToken.from_json(report["token"])
    successor_history = Path(successor.history_ref.removeprefix("file://"))
    assert successor_history.is_file()
    await client.release(report["token"])
    assert not successor_history.exists()
    assert all(h.killed for h in e2b_live.created)
