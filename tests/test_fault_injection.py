"""A failure, and separately a cancellation, at every outside call of a run
and of a Layer 2 session.

One table (`CALLS`) lists the outside calls: the E2B SDK (the desktop-backed
fake), the OpenSandbox stand-in's lifecycle and command service, the S3
client, the model API and the recorder's Playwright calls, each with the
road that reaches it: a one-call run (`run_once` under the snapshot
disposition, with files handed in and retrieved), a Layer 2 session
(prepare, desktop actions, a screenshot upload, an explicit snapshot, a task,
a snapshot on leaving) or a run resumed from a token. Every row runs twice:
the call fails once ("error"), or it is held while the caller is cancelled
and then goes on ("cancel"). A session under strict_snapshot whose snapshot
on leaving fails still ends its desktop ("strict leave").

After each case: the caller got a result, an error of the package's own
classes or (cancel) the cancellation; no desktop is left, no task pending,
no browser process or temporary file left, no snapshot exists that no
returned token names, and no log line carries a key, a presigned signature
or a viewer password.
"""
from __future__ import annotations

import asyncio
import uuid
from dataclasses import dataclass
from typing import Any, Callable

import pytest
from e2e_kit import (
    E2B_KEY,
    S3_ACCESS_KEY,
    S3_SECRET_KEY,
    E2BDesk,
    Leftovers,
    LogWatch,
    OpenSandboxDesk,
    agent_settings,
    e2b_trap,
    model_trap,
    opensandbox_trap,
    playwright_trap,
    s3_trap,
)
from model_server import DUMMY_KEY, click, message, text

from mirel_computer_use import File, MirelComputerUseClient, MirelComputerUseConfig
from mirel_computer_use.errors import MirelComputerUseError, TaskError

PROMPT = "Click the grey area"
FILE = "/tmp/mrcu-fault-case.txt"


@dataclass
class Rig:
    desk: Any
    client: Any
    model_server: Any
    monkeypatch: Any
    tokens: list

    @property
    def sdk(self):
        return self.desk.sdk

    @property
    def server(self):
        return self.desk.server

    def script_task(self) -> None:
        self.model_server.script(message(text("Clicking."), click(120, 130)), message(text("Done.")))


@dataclass(frozen=True)
class Call:
    """One outside call: how to set a trap at it, the road that reaches it."""

    name: str
    arm: Callable[[Rig, str], Any]
    road: str = "run"  # a key of ROADS
    provider: str = "e2b"
    recorder: bool = False
    # The call ends the desktop: when it fails, the desktop stays with the
    # provider (which ends it at its lifetime); the attempt is what counts.
    ends_desktop: bool = False


def e2b(op, pattern=None):
    return lambda rig, mode: e2b_trap(rig.sdk, op, mode, pattern)


def s3(operation, key_part=""):
    return lambda rig, mode: s3_trap(rig.monkeypatch, operation, mode, key_part)


def browser(call):
    return lambda rig, mode: playwright_trap(rig.monkeypatch, call, mode)


def osb(op, pattern=None):
    return lambda rig, mode: opensandbox_trap(rig.server, op, mode, pattern)


def model(rig, mode):
    return model_trap(rig.model_server, mode)


CALLS = [
    # E2B SDK
    Call("e2b create", e2b("create")),
    Call("e2b create (session)", e2b("create"), road="session"),
    Call("e2b create from a snapshot", e2b("create"), road="resume"),
    Call("e2b stream start", e2b("stream.start")),
    Call("e2b screen size", e2b("get_screen_size")),
    Call("e2b screenshot", e2b("commands.run", r"scrot --pointer")),
    Call("e2b screenshot (session)", e2b("commands.run", r"scrot --pointer"), road="session"),
    Call("e2b click", e2b("commands.run", r"xdotool mousemove \S+ \S+ click 1")),
    Call("e2b click (session)", e2b("commands.run", r"xdotool mousemove \S+ \S+ click 1"), road="session"),
    Call("e2b file write", e2b("files.write")),
    Call("e2b file read", e2b("files.read")),
    Call("e2b snapshot", e2b("create_snapshot")),
    Call("e2b snapshot (session)", e2b("create_snapshot"), road="session"),
    Call("e2b delete snapshot", e2b("delete_snapshot"), road="resume"),
    Call("e2b snapshot on leaving (strict)", e2b("create_snapshot"), road="strict leave"),
    Call("e2b kill", e2b("kill"), ends_desktop=True),
    Call("e2b kill (session)", e2b("kill"), road="session", ends_desktop=True),
    # OpenSandbox stand-in
    Call("opensandbox create", osb("create_sandbox"), provider="opensandbox"),
    Call("opensandbox endpoint", osb("get_endpoint"), provider="opensandbox"),
    Call("opensandbox display bring-up", osb("command", r"nohup Xvfb :0"), provider="opensandbox"),
    Call("opensandbox screenshot", osb("command", r"scrot -o"), provider="opensandbox"),
    Call("opensandbox click", osb("command", r"xdotool mousemove \S+ \S+ click 1"), provider="opensandbox"),
    Call("opensandbox file upload", osb("upload"), provider="opensandbox"),
    Call("opensandbox file download", osb("download"), provider="opensandbox"),
    Call("opensandbox snapshot", osb("create_snapshot"), provider="opensandbox"),
    Call("opensandbox snapshot status", osb("get_snapshot"), provider="opensandbox"),
    Call("opensandbox delete", osb("kill_sandbox"), provider="opensandbox", ends_desktop=True),
    Call("opensandbox create from a snapshot", osb("create_sandbox"), provider="opensandbox", road="resume"),
    Call("opensandbox delete snapshot", osb("delete_snapshot"), provider="opensandbox", road="resume"),
    # S3 store
    Call("s3 bucket check", s3("HeadBucket")),
    Call("s3 bucket creation", s3("CreateBucket")),
    Call("s3 screenshot upload", s3("PutObject", "screenshot")),
    Call("s3 screenshot upload (session)", s3("PutObject", "screenshot"), road="session"),
    Call("s3 recording upload", s3("PutObject", "recording")),
    Call("s3 file upload", s3("PutObject", "files/")),
    Call("s3 history upload", s3("PutObject", "history")),
    Call("s3 history download", s3("GetObject", "history"), road="resume"),
    Call("s3 history delete", s3("DeleteObject", "history"), road="resume"),
    # model API
    Call("model", model),
    Call("model (session)", model, road="session"),
    # the recorder's browser
    *[Call(f"browser {c}", browser(c), recorder=True) for c in (
        "driver start", "launch", "new_context", "new_page", "goto", "context close", "browser close", "driver stop")],
]  # fmt: skip


# --- roads -------------------------------------------------------------------------


def keep_token(rig, error):
    if isinstance(error, TaskError) and error.resume_token is not None:
        rig.tokens.append(error.resume_token)


async def run_once(rig: Rig, prompt: str, **kwargs):
    """`run_once`, keeping the token the caller gets with its result or error."""
    try:
        result = await rig.client.run_once(prompt, timeout=60, **kwargs)
    except TaskError as error:
        keep_token(rig, error)
        raise
    except asyncio.CancelledError as cancelled:
        # Cancelled once the new token was the caller's: it carries it.
        rig.tokens.append(getattr(cancelled, "resume_token", None))
        raise
    rig.tokens.append(result.resume_token)
    return result


async def run_road(rig: Rig, arm: Callable[[], Any]):
    trap = arm()
    rig.script_task()
    result = await run_once(rig, PROMPT, disposition="snapshot", files=[File(path=FILE, data=b"in")], retrieve_files=[FILE])
    return trap, result


async def session_road(rig: Rig, arm: Callable[[], Any]):
    trap = arm()
    rig.script_task()
    session = None
    try:
        async with rig.client.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
            # Not where the model clicks: xdotool's synced move to where the
            # pointer already is waits out its time-out.
            await session.desktop.click(160, 170)
            shot = await session.desktop.screenshot()
            await session.sandbox.upload_screenshot(shot, "fault-case")
            rig.tokens.append(await session.sandbox.snapshot())
            result = await session.task.run(PROMPT, timeout=60)
    finally:
        if session is not None:
            rig.tokens.append(session.resume_token)
    return trap, result


async def resume_road(rig: Rig, arm: Callable[[], Any]):
    rig.script_task()
    first = await run_once(rig, PROMPT, disposition="snapshot")
    assert first.resume_token.history_ref is not None
    trap = arm()
    rig.model_server.script(message(text("Done again.")))
    result = await run_once(rig, "Go on", resume_from=first.resume_token.to_json())
    # The token the result replaced is deleted once the caller holds the
    # result, in a task of its own; the road waits for that as well (a
    # cancellation of the road leaves that task going).
    await asyncio.shield(replaced_tokens_deleted())
    return trap, result


async def replaced_tokens_deleted():
    import mirel_computer_use.agent.runner as runner_module

    await asyncio.gather(*list(runner_module._RELEASES), return_exceptions=True)


async def strict_leave_road(rig: Rig, arm: Callable[[], Any]):
    """A Layer 2 session under strict_snapshot whose only snapshot is the
    one taken on leaving."""
    trap = arm()
    session = None
    try:
        async with rig.client.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
            await session.desktop.click(160, 170)
    finally:
        if session is not None:
            rig.tokens.append(session.resume_token)
    return trap, session


ROADS = {"run": run_road, "session": session_road, "resume": resume_road, "strict leave": strict_leave_road}


# --- the cases ------------------------------------------------------------------------


@pytest.fixture
def rig_for(request, model_server, monkeypatch, s3_server):
    made = []

    def make(call: Call) -> Rig:
        if call.provider == "e2b":
            desk = E2BDesk(request.getfixturevalue("e2b_live"), request.getfixturevalue("probe_window"))
        else:
            desk = OpenSandboxDesk(request.getfixturevalue("opensandbox_server"))
            desk.server.clear_faults()
        made.append(desk)
        if call.recorder:
            request.getfixturevalue("browsers")
        else:
            import mirel_computer_use.recording as recording

            monkeypatch.setattr(recording, "is_playwright_available", lambda: False)
        config = MirelComputerUseConfig(
            **desk.settings(),
            **agent_settings("cua"),
            artifact="minio",
            object_store_endpoint=s3_server.endpoint,
            object_store_access_key=S3_ACCESS_KEY,
            object_store_secret_key=S3_SECRET_KEY,
            object_store_bucket=f"mrcu-faults-{uuid.uuid4().hex[:12]}",
            strict_snapshot=call.road == "strict leave",
        )
        client = MirelComputerUseClient(config)
        return Rig(desk, client, model_server, monkeypatch, [])

    yield make
    for desk in made:
        # Desktops the provider was refused ending (an E2B kill that failed).
        if isinstance(desk, E2BDesk):
            desk.sdk.before = None
            for handle in desk.sdk.created:
                if not handle.killed:
                    handle.kill()
        desk.close()


async def settle_case(task: asyncio.Task, trap_box: list, mode: str):
    """Waits for the trap (or the road's end); in cancel mode cancels the
    road's task at the held call, then lets the call go on."""
    while not task.done() and not (trap_box and trap_box[0].was_hit()):
        await asyncio.sleep(0.01)
    if mode == "cancel" and not task.done():
        task.cancel()
        await asyncio.sleep(0.2)
    if trap_box:
        trap_box[0].release()
    done, _ = await asyncio.wait({task}, timeout=120)
    assert done, "the road did not end within 120 s"


def cases():
    for call in CALLS:
        for mode in ("error", "cancel"):
            yield pytest.param(call, mode, id=f"{call.name}-{mode}")


@pytest.mark.parametrize(("call", "mode"), list(cases()))
async def test_a_fault_at_an_outside_call(call, mode, rig_for, request):
    rig = rig_for(call)
    # The temporary location of this case, set only now: a shared server
    # that the case starts first keeps its own files there for the session.
    tmp_root = request.getfixturevalue("tmp_root")
    secrets = [E2B_KEY, S3_SECRET_KEY, DUMMY_KEY]
    if call.provider == "opensandbox":
        secrets.append(rig.server.api_key)
    trap_box: list = []

    def arm():
        trap_box.append(call.arm(rig, mode))
        return trap_box[0]

    with LogWatch() as logs:
        task = asyncio.create_task(ROADS[call.road](rig, arm))
        try:
            await settle_case(task, trap_box, mode)
        finally:
            for trap in trap_box:
                trap.release()
        assert trap_box and trap_box[0].was_hit(), f"the road never reached {call.name}"
        # What a held request left on the server is there once it was dealt with.
        await trap_box[0].far_side_done()

        # What the caller got.
        if mode == "cancel":
            assert task.cancelled(), f"the cancellation did not reach the caller: {task.exception() or task.result()!r}"
        else:
            error = task.exception()
            assert error is None or isinstance(error, MirelComputerUseError), f"an error of a foreign class: {error!r}"

        # What is left (the log check reads what the run logged).
        assert logs.events, "no log line was captured"
        leftovers = Leftovers(rig.desk, tmp_root, logs, secrets)
        if call.ends_desktop and mode == "error":
            leftovers.desk = _Excused(rig.desk)
        await leftovers.check(rig.tokens)

    for token in {t.to_json(): t for t in rig.tokens if t is not None}.values():
        await rig.client.release(token)


class _Excused:
    """A desk whose one desktop the provider refused to end."""

    def __init__(self, desk):
        self._desk = desk

    def live(self):
        return self._desk.live()[1:]

    def __getattr__(self, name):
        return getattr(self._desk, name)
