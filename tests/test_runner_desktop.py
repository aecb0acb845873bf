"""A whole session on the real local desktop: the E2B provider over the
desktop-backed SDK stand-in, the local artifact store, a real Chromium
recording of the noVNC view, and a test agent that takes real screenshots
and acts. Then a second session resumes from the token."""
import asyncio
import io
import json
import subprocess
import urllib.parse
from pathlib import Path

import pytest
from runtime_kit import AgentStep, run_task

pytest.importorskip("e2b_desktop")
pytest.importorskip("playwright.async_api")
from PIL import Image  # noqa: E402

from mirel_computer_use.agent.runner import AgentRunner  # noqa: E402
from mirel_computer_use.config import MirelComputerUseConfig  # noqa: E402
from mirel_computer_use.registry import get_registry  # noqa: E402
from mirel_computer_use.types import SandboxDisposition  # noqa: E402

FIRST = "3a0e4a52-9b1d-4c7e-8f00-1234567890ab"
SECOND = "4b0e4a52-9b1d-4c7e-8f00-1234567890ab"


def path_of(uri):
    assert uri.startswith("file://")
    return Path(urllib.parse.unquote(urllib.parse.urlsplit(uri).path))


def png_size(data):
    with Image.open(io.BytesIO(data)) as image:
        assert image.format == "PNG"
        return image.size


def video_frames(path):
    run = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,nb_read_frames:format=format_name", "-of", "json", str(path)],
        capture_output=True, text=True, check=True,
    )
    info = json.loads(run.stdout)
    return info["format"]["format_name"], int(info["streams"][0]["nb_read_frames"])


@pytest.fixture
def session_config(e2b_live, probe_window, browsers, tmp_root, tmp_path, scripted_agent):
    return MirelComputerUseConfig(
        sandbox="e2b", agent="scripted", e2b_api_key="e2b_test", local_artifact_dir=str(tmp_path / "artifacts")
    )


def new_runner(config, session_id):
    runner = AgentRunner(config, get_registry().resolve_artifact("local", config), session_id)
    runner.set_disposition(SandboxDisposition.SNAPSHOT)
    return runner


async def test_a_session_on_the_real_desktop_and_its_resume(session_config, scripted_agent, probe_window, desktop, e2b_live, tmp_root):
    left, top, right, bottom = probe_window.text_area
    note = "/home/user/note.txt"
    scripted_agent.steps = [
        AgentStep("click", ((left + right) // 2, (top + bottom) // 2)),
        AgentStep("type", ("hello desktop",)),
        AgentStep("write_file", (note, b"a note from the agent")),
        AgentStep(None, message="all done"),
    ]
    runner = new_runner(session_config, FIRST)
    try:
        stream_url = await runner.prepare()
        assert stream_url.startswith("http://127.0.0.1:") and "password=" in stream_url
        events, ctx, _ = await run_task(runner, "type a greeting", retrieve_files=[note])
    finally:
        first_token = await runner.finalize(SandboxDisposition.SNAPSHOT)

    # The agent's actions reached the desktop.
    assert await asyncio.to_thread(probe_window.wait_for_text, "hello desktop") == "hello desktop"
    assert [e.event_type for e in events] == ["TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "STEP_COMPLETED",
                                              "SCREENSHOT", "TASK_COMPLETED"]
    result = events[-1].result
    assert result.status == "COMPLETED"

    # Real screenshots, stored in step order in the session's directory.
    screenshots = [path_of(uri) for uri in result.screenshot_urls]
    assert [p.name for p in screenshots] == [f"screenshot_{i:04d}.png" for i in range(4)]
    assert all(p.parent.name == FIRST for p in screenshots)
    assert {png_size(p.read_bytes()) for p in screenshots} == {(desktop.width, desktop.height)}
    assert screenshots[0].read_bytes() != screenshots[1].read_bytes()  # the typed text changed the screen

    # The browser recorded the noVNC view.
    assert result.recording_status == "UPLOADED"
    recording = path_of(result.recording_url)
    assert recording.name == "recording.webm"
    fmt, frames = video_frames(recording)
    assert "webm" in fmt and frames > 0

    # The requested file, and the token with the history.
    assert path_of(result.file_urls[note]).read_bytes() == b"a note from the agent"
    assert first_token is result.resume_token and result.metadata["resume_token"] == first_token.to_json()
    assert (first_token.provider, first_token.dimensions) == ("e2b", (desktop.width, desktop.height))
    assert json.loads(path_of(first_token.history_ref).read_bytes()) == ctx._captured_history
    assert runner._sandbox is None and all(handle.killed for handle in e2b_live.created)

    # A second session resumes the desktop and the conversation.
    scripted_agent.steps = [AgentStep("type", (" again",))]
    resumed = new_runner(session_config, SECOND)
    try:
        assert await resumed.prepare(first_token)
        assert resumed._resume_history == ctx._captured_history
        events, ctx2, _ = await run_task(resumed, "once more")
    finally:
        second_token = await resumed.finalize(SandboxDisposition.SNAPSHOT)
    # The successor is in the caller's hands: the token it replaces goes.
    await asyncio.wait_for(resumed._successor_delivered(), 30)
    assert scripted_agent.seeded[-1] == ctx._captured_history
    assert ctx2._captured_history[: len(ctx._captured_history)] == ctx._captured_history
    assert await asyncio.to_thread(probe_window.wait_for_text, "hello desktop again") == "hello desktop again"

    # The predecessor is gone once the successor was handed over; the successor stays.
    assert e2b_live.deleted == [first_token.sandbox_ref]
    assert not path_of(first_token.history_ref).exists()
    assert json.loads(path_of(second_token.history_ref).read_bytes()) == ctx2._captured_history
    assert second_token.sandbox_ref != first_token.sandbox_ref
    # Nothing was left in the temporary location (the recorder's video directories).
    assert list(tmp_root.iterdir()) == []
