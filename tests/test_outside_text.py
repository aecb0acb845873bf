"""Text from outside (error messages, an agent's messages, view URLs, labels,
paths) that holds a lone surrogate, as text read with "surrogateescape" or
JSON with a "\\udXXX" escape does, on every path that carries such text into
the package: nothing fails on the way, what is shown keeps the text (the
surrogate written as its escape), and what must name something exactly (a
label, a path) is refused with the package's own error."""
import asyncio
import urllib.parse

import pytest
from runtime_kit import AgentStep, Script
from session_kit import EventsAgent, layer2_config, opened

from mirel_computer_use import MirelComputerUseClient, TaskFailedError
from mirel_computer_use.errors import ArtifactStoreError, DesktopError
from mirel_computer_use.session.manager import SessionManager
from mirel_computer_use.types import ResumeToken, SessionState

BAD = "caf\udce9 au lait"  # a byte that was not UTF-8, read with surrogateescape
SHOWN = "caf\\udce9 au lait"


async def cua_failure(request):
    from cua_run import Run, make_config

    from mirel_computer_use.agent.cua import CUAAgent

    class Crashing:
        def __init__(self, **kwargs):
            pass

        async def run(self, messages):
            raise RuntimeError(BAD)
            yield  # an async generator, as the framework's run is

    agent = CUAAgent(make_config())
    request.getfixturevalue("monkeypatch").setattr(agent, "_ComputerAgent", Crashing)
    run = Run(agent)
    await run.finish()
    assert run.types() == ["TASK_STARTED", "TASK_FAILED"] and run.events[-1].error == SHOWN


async def task_failed_text(request):
    request.getfixturevalue("scripted_sandbox")
    request.getfixturevalue("fake_recorder")
    request.getfixturevalue("memory_stores")

    def failed(ctx):
        return EventsAgent([]).event(ctx, "TASK_FAILED", error=BAD)

    name = request.getfixturevalue("register_test_agent")(EventsAgent(["TASK_STARTED", failed]))
    client = MirelComputerUseClient(layer2_config(agent=name))
    with pytest.raises(TaskFailedError) as raised:
        await client.run_once("go", timeout=5)
    assert str(raised.value) == SHOWN


async def release_failure(request):
    sandbox = request.getfixturevalue("scripted_sandbox")
    request.getfixturevalue("memory_stores")
    client = MirelComputerUseClient(layer2_config())
    sandbox.fail("delete_snapshot", RuntimeError(BAD))
    token = ResumeToken(provider="scripted", sandbox_ref="snap-1", ref_kind="snapshot", dimensions=(1, 1), history_ref=None,
                        model="m")
    await client.release(token)  # logs the failure, raises nothing
    assert sandbox.ops() == ["delete_snapshot", "destroy"]


async def desktop_error(request):
    sandbox = request.getfixturevalue("scripted_sandbox")
    request.getfixturevalue("fake_recorder")
    request.getfixturevalue("memory_stores")
    request.getfixturevalue("scripted_agent")
    async with opened(SessionManager(layer2_config())) as session:
        sandbox.fail("click", OSError(BAD))
        with pytest.raises(DesktopError) as raised:
            await session.desktop.click(1, 2)
        assert str(raised.value) == f"desktop.click failed: builtins.OSError: {SHOWN}"


async def takeover_text(request, where):
    sandbox = request.getfixturevalue("scripted_sandbox")
    request.getfixturevalue("fake_recorder")
    request.getfixturevalue("memory_stores")
    agent = request.getfixturevalue("scripted_agent")
    message = BAD if where == "message" else "fine"
    agent.steps = [AgentStep(message=message), AgentStep(message=message)]  # the agent pauses after the second
    agent.hold_before = 1
    sandbox.stream_url = "https://view.test/" + BAD if where == "url" else "https://view.test/"
    manager = SessionManager(layer2_config())
    async with opened(manager) as session:
        task = await session.task.create("go")
        await asyncio.wait_for(agent.hold.arrived.wait(), 5)
        starting = asyncio.create_task(manager.takeover_start(task.task_id))
        await asyncio.sleep(0.01)
        agent.hold.release()
        context = await asyncio.wait_for(starting, 5)
        assert session.state is SessionState.PAUSED
        assert (context.last_message, context.vnc_url) == (
            (BAD, "https://view.test/") if where == "message" else ("fine", "https://view.test/" + BAD)
        )
        await manager.takeover_resume(task.task_id)
        assert (await session.task.wait(task.task_id, timeout=5)).status == "COMPLETED"


async def checkpoint_label(request):
    sandbox = request.getfixturevalue("scripted_sandbox")
    request.getfixturevalue("fake_recorder")
    request.getfixturevalue("memory_stores")
    request.getfixturevalue("scripted_agent")
    async with opened(SessionManager(layer2_config())) as session:
        with pytest.warns(DeprecationWarning), pytest.raises(DesktopError, match="holds a lone surrogate"):
            await session.sandbox.checkpoint("label-\udce9")
        assert "run_command" not in sandbox.ops()


async def saved_path(request, name, stored):
    from mirel_computer_use.artifact.local import LocalArtifact
    from mirel_computer_use.config import MirelComputerUseConfig

    root = request.getfixturevalue("tmp_path") / "artifacts"
    store = LocalArtifact(MirelComputerUseConfig(local_artifact_dir=str(root)))
    if stored is None:
        with pytest.raises(ArtifactStoreError, match="holds a lone surrogate"):
            await store.save_file("s-1", "/home/user/" + name, b"x")
        return
    uri = await store.save_file("s-1", "/home/user/" + name, b"x")
    path = urllib.parse.unquote_to_bytes(uri[len("file://"):])
    assert path.endswith(b"/files/home/user/" + stored)
    with open(path, "rb") as f:
        assert f.read() == b"x"


PATHS = {
    "cua-agent-failure": cua_failure,
    "task-failed-error": task_failed_text,
    "release-failure-log": release_failure,
    "desktop-error": desktop_error,
    "takeover-last-message": lambda request: takeover_text(request, "message"),
    "takeover-view-url": lambda request: takeover_text(request, "url"),
    "checkpoint-label": checkpoint_label,
    # A name read with surrogateescape stands for the file system's own bytes.
    "saved-path-fs-bytes": lambda request: saved_path(request, "caf\udce9.txt", b"caf\xe9.txt"),
    "saved-path-no-name": lambda request: saved_path(request, "\ud800.txt", None),
}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
async def test_text_with_a_lone_surrogate(request, path):
    await asyncio.wait_for(path(request), 30)
