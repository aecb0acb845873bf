"""Whole runs through the public client on the real local desktop.

The agents are the real frameworks (cua-agent, gui-agents) answered by the
scripted model server; the sandboxes are the E2B provider over the
desktop-backed SDK and the OpenSandbox provider over the stand-in server;
the recorder drives Debian's Chromium; the stores are the local folder and
the S3 server (moto). The probe window of the desktop reports what the
agent's actions did (tests/e2e_kit.py).
"""
from __future__ import annotations

import asyncio
import base64
import json
import uuid
from pathlib import Path

import pytest
from e2e_kit import (
    S3_ACCESS_KEY,
    S3_SECRET_KEY,
    E2BDesk,
    OpenSandboxDesk,
    agent_settings,
    fetch,
    fetch_viewer,
    ffprobe,
    on_first_request,
    presses,
    script_task,
)
from model_server import click, message, text

from mirel_computer_use import File, MirelComputerUseClient, MirelComputerUseConfig, ResumeToken

TESTS = Path(__file__).parent
PROMPT = "Click the grey area, then type into the text area"


def need_agent(agent):
    if agent == "agents":
        pytest.importorskip("gui_agents.s3.agents.agent_s", reason="needs gui-agents (Python <= 3.12)")


@pytest.fixture
def make_desk(request):
    made = []

    def make(provider):
        if provider == "e2b":
            desk = E2BDesk(request.getfixturevalue("e2b_live"), request.getfixturevalue("probe_window"))
        else:
            server = request.getfixturevalue("opensandbox_server")
            server.clear_faults()
            desk = OpenSandboxDesk(server)
        made.append(desk)
        return desk

    yield make
    for desk in made:
        desk.close()


def store_settings(store, tmp_path, s3_server=None):
    if store == "local":
        return {"artifact": "local", "local_artifact_dir": str(tmp_path / "artifacts")}
    return {
        "artifact": "minio",
        "object_store_endpoint": s3_server.endpoint,
        "object_store_access_key": S3_ACCESS_KEY,
        "object_store_secret_key": S3_SECRET_KEY,
        "object_store_bucket": f"mrcu-e2e-{uuid.uuid4().hex[:12]}",
    }


def read_uri(uri: str) -> bytes:
    if uri.startswith("file://"):
        return Path(uri.removeprefix("file://")).read_bytes()
    status, body = fetch(uri)
    assert status == 200
    return body


def live_viewer(client) -> str:
    """The viewer URL of the client's one open session (read from the model
    server's thread while the run is live)."""
    [session] = list(client._session_manager._sessions.values())
    return session.runner._stream_url


COMBINATIONS = [
    pytest.param(agent, provider, entry, "local", id=f"{agent}-{provider}-{entry}")
    for agent in ("cua", "agents")
    for provider in ("e2b", "opensandbox")
    for entry in ("run", "run_once")
] + [pytest.param("cua", "e2b", "run_once", "minio", id="cua-e2b-run_once-s3")]


@pytest.mark.parametrize(("agent", "provider", "entry", "store"), COMBINATIONS)
async def test_a_task_end_to_end(agent, provider, entry, store, make_desk, model_server, browsers, tmp_root, tmp_path, request):
    need_agent(agent)
    desk = make_desk(provider)
    s3 = request.getfixturevalue("s3_server") if store == "minio" else None
    config = MirelComputerUseConfig(**desk.settings(), **agent_settings(agent), **store_settings(store, tmp_path, s3))
    client = MirelComputerUseClient(config)

    seen = {}

    def observe():
        # While the desktop is up, before the model's last answer: what
        # reached the probe window.
        probe = desk.probe()
        seen["text"] = probe.wait_for_text("e2e works", 20)
        seen["presses"] = presses(probe.wait_for_events(lambda ev: len(presses(ev)) >= 1, 20))

    if provider == "opensandbox":
        on_first_request(model_server, desk.start_probe)
    if entry == "run_once":
        on_first_request(model_server, lambda: seen.update(viewer=fetch_viewer(live_viewer(client))))
    pointer = script_task(model_server, agent, desk, typed="e2e works", output="All done.", before_end=observe)

    if entry == "run":
        stream = await client.run(PROMPT, timeout=120)
        events = []
        async for event in stream:
            if event.event_type == "SANDBOX_READY":
                seen["viewer"] = await asyncio.to_thread(fetch_viewer, event.stream_url)
            events.append(event)
        kinds = [e.event_type for e in events]
        assert kinds[:2] == ["SANDBOX_READY", "TASK_STARTED"] and kinds[-1] == "TASK_COMPLETED", kinds
        assert events[0].stream_url == stream.stream_url and events[0].task_id == stream.task_id
        assert kinds.count("STEP_COMPLETED") >= 2
        # Every step reaches the consumer with its screenshot.
        steps = [e for e in events if e.event_type == "STEP_COMPLETED"]
        assert all(base64.b64decode(e.screenshot_b64 or "").startswith(b"\x89PNG") for e in steps)
        result = events[-1].result
    else:
        result = await client.run_once(PROMPT, timeout=120)

    # The live view answered with the noVNC viewer.
    status, page = seen["viewer"]
    assert status == 200 and b"noVNC" in page
    # The actions landed in the probe window.
    assert seen["text"] == "e2e works"
    [(button, x, y)] = seen["presses"]
    assert button == 1 and abs(x - pointer[0]) <= 1 and abs(y - pointer[1]) <= 1
    # The result, its step screenshots and the recording of the live view.
    assert result.status == "COMPLETED" and "All done." in result.output
    assert len(result.screenshot_urls) == 3  # one per action (and, for Agent-S, the finishing step)
    assert all(read_uri(u).startswith(b"\x89PNG") for u in result.screenshot_urls)
    assert result.recording_status == "UPLOADED"
    video = tmp_path / "recording.webm"
    video.write_bytes(read_uri(result.recording_url))
    probe = ffprobe(video)
    assert "webm" in probe["format"]["format_name"]
    assert probe["streams"][0]["codec_type"] == "video" and probe["streams"][0]["codec_name"] in ("vp8", "vp9")
    assert float(probe["format"]["duration"]) > 0
    # Nothing is left running.
    assert desk.live() == [] and desk.snapshots() == set()
    assert client._session_manager._sessions == {}


# --- resume in another process ---------------------------------------------------------

CHILD = """
import asyncio, json, sys
sys.path.insert(0, INFO["tests"])
from pathlib import Path

import mirel_computer_use.recording as recording
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig

if INFO["provider"] == "e2b":
    import e2b_desktop
    from desktop import Desktop
    from e2b_fakes import live_sdk

    # The parent's desktop, attached to (never closed here).
    desktop = Desktop(width=INFO["width"], height=INFO["height"], display=INFO["display"], workdir=Path(INFO["workdir"]))
    desktop._x0_dir = Path(INFO["x0_dir"])
    e2b_desktop.Sandbox = live_sdk(desktop, Path(INFO["files"]))
recording.is_playwright_available = lambda: False

async def main():
    client = MirelComputerUseClient(MirelComputerUseConfig(**INFO["settings"]))
    result = await client.run_once("Now add to it", resume_from=INFO["token"], timeout=120, retrieve_files=INFO["retrieve"])
    print(json.dumps({"token": result.resume_token.to_json(), "files": result.file_urls, "output": result.output}))

asyncio.run(main())
"""

LEFT_FILE = "/tmp/left-by-the-first-run.txt"


@pytest.mark.parametrize("provider", ["e2b", "opensandbox"])
async def test_a_resume_token_continues_the_run_in_another_process(provider, make_desk, model_server, tmp_path, run_python, request):
    desk = make_desk(provider)
    artifacts = tmp_path / "artifacts"
    settings = {**desk.settings(), **agent_settings("cua"), "artifact": "local", "local_artifact_dir": str(artifacts)}
    import mirel_computer_use.recording as recording

    monkeypatch = request.getfixturevalue("monkeypatch")
    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    client = MirelComputerUseClient(MirelComputerUseConfig(**settings))

    pointer = (200, 300)
    model_server.script(message(text("Opening the menu."), click(*pointer)), message(text("The menu is open.")))
    first = await client.run_once(
        "Open the menu", disposition="snapshot", timeout=120, files=[File(path=LEFT_FILE, data=b"left by the first run")]
    )
    token = first.resume_token
    assert token.provider == provider and token.history_ref.startswith("file://")
    first_history = Path(token.history_ref.removeprefix("file://"))
    assert first_history.is_file() and desk.snapshots() == {token.sandbox_ref}
    if provider == "e2b":
        # The first run left its click on the desktop.
        assert (1, *pointer) in presses(desk.probe().events())

    model_server.script(message(text("Continued.")))
    info = {"tests": str(TESTS), "provider": provider, "settings": settings, "token": token.to_json(), "retrieve": [LEFT_FILE]}
    if provider == "e2b":
        d = request.getfixturevalue("desktop")
        info.update(width=d.width, height=d.height, display=d.display, workdir=str(d.workdir), x0_dir=str(d._x0_dir),
                    files=str(tmp_path / "sandbox-files"))
    before = len(model_server.requests)
    child = run_python(CHILD, setup=f"INFO = {info!r}\n")
    report = json.loads(child.stdout.strip().splitlines()[-1])

    # The restored desktop still held what the first run left.
    assert read_uri(report["files"][LEFT_FILE]) == b"left by the first run"
    if provider == "e2b":
        assert (1, *pointer) in presses(desk.probe().events())
    # The model's first request of the resumed run carried the earlier conversation.
    resumed = model_server.requests[before]
    assert resumed.texts(role="user")[0] == "Open the menu" and resumed.texts(role="user")[-1] == "Now add to it"
    assert "The menu is open." in resumed.texts(role="assistant")
    assert report["output"] == "Continued."
    # The successor replaced its predecessor.
    successor = ResumeToken.from_json(report["token"])
    assert not first_history.exists()
    if provider == "opensandbox":
        assert desk.snapshots() == {successor.sandbox_ref}
    successor_history = Path(successor.history_ref.removeprefix("file://"))
    assert successor_history.is_file()

    await client.release(report["token"])
    assert not successor_history.exists()
    assert desk.snapshots() == set() and desk.live() == []


# --- takeover --------------------------------------------------------------------------


def takeover_script(server, agent):
    if agent == "cua":
        server.script(message(text("I am stuck on this dialog, please help")), message(text("Saved it, done.")))
        return lambda requests: requests[1].texts(role="user")[-1]
    from test_agent_s_run import Step, is_worker, script

    script(server, Step('agent.hotkey(["ctrl", "a"])', note="I'm stuck."), Step("agent.done()", note="Saved it, done."))
    return lambda requests: [r for r in requests if is_worker(r)][1].system


@pytest.mark.parametrize("agent", ["cua", "agents"])
async def test_a_takeover_in_a_streamed_run(agent, make_desk, model_server, tmp_path, monkeypatch):
    need_agent(agent)
    import mirel_computer_use.recording as recording

    monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
    desk = make_desk("e2b")
    config = MirelComputerUseConfig(**desk.settings(), **agent_settings(agent), **store_settings("local", tmp_path))
    client = MirelComputerUseClient(config)
    after_handoff = takeover_script(model_server, agent)
    handoff = "Use the blue Save button"

    stream = await client.run("Save the document", timeout=60)
    events = []
    async for event in stream:
        events.append(event)
        if event.event_type == "TAKEOVER_STARTED":
            assert event.reason == "AGENT_REQUESTED" and event.stream_url == stream.stream_url
            await client.takeover_resume(stream.task_id, handoff)
    kinds = [e.event_type for e in events]
    at = kinds.index("TAKEOVER_STARTED")
    assert kinds[at + 1] == "TAKEOVER_RESUMED" and events[at + 1].message == handoff
    assert kinds[-1] == "TASK_COMPLETED"
    # The hand-off reached the model with its next request.
    assert handoff in after_handoff(model_server.requests)
    assert desk.live() == []
