"""Scriptable stand-ins for the parties around the agent runtime.

Everything here is an ordinary user-side subclass of the package's
interfaces, so the runtime drives it exactly as it drives a built-in
provider:

- `ScriptedSandbox` (a `BaseSandbox`): an in-memory desktop whose operations
  can be made to fail or to block (for cancellation at a chosen await). All
  objects made by one factory share one `SandboxScript`, which records every
  call.
- `MemoryStore` / `HistoryOnlyStore` / `SavesOnlyStore` (`BaseArtifact`s):
  artifact stores in memory, with conversation histories and their owners,
  with histories through the three documented history operations alone,
  and without histories, scriptable the same way.
- `FakeRecorder`: stands in for `recording.PlaywrightRecorder`.
- `ScriptedAgent` (a `BaseAgent`): a test agent that follows the agent
  contract: it takes real screenshots of its sandbox and acts on it step by
  step, reports every step, honours cancel and takeover signals, and
  captures a conversation history.
- `consume(runner, queue)`: drains a run's event queue the way the one-call
  stream does (step screenshots stored, task end processed).

The fixtures that register these under provider names live in conftest.py:
`scripted_sandbox` (sandbox "scripted"), `scripted_agent` (agent
"scripted"), `fake_recorder`, and `make_runner`, which builds an
`AgentRunner` on all three.
"""
from __future__ import annotations

import asyncio
import base64
import itertools
from dataclasses import dataclass, field
from typing import Any

from mirel_computer_use.agent._takeover import _now, handle_takeover
from mirel_computer_use.agent.base import BaseAgent
from mirel_computer_use.artifact.base import BaseArtifact
from mirel_computer_use.sandbox.base import BaseSandbox
from mirel_computer_use.types import ActionDetail, TaskEvent, TaskResult

# A 1x1 PNG image.
TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
)
TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")
# The session id of the runners the `make_runner` fixture builds.
SESSION_ID = "0b7c1a52-9b1d-4c7e-8f00-1234567890ab"


class Hold:
    """Blocks the calls of one operation until `release()`; `arrived` is set
    once a call waits."""

    def __init__(self) -> None:
        self.arrived = asyncio.Event()
        self.count = 0
        self._go = asyncio.Event()

    async def wait(self) -> None:
        self.count += 1
        self.arrived.set()
        await self._go.wait()

    def release(self) -> None:
        self._go.set()


@dataclass
class Script:
    """Calls seen, failures and holds of a group of scripted objects."""

    calls: list[tuple[str, tuple]] = field(default_factory=list)
    failures: dict[str, list[BaseException | None]] = field(default_factory=dict)
    holds: dict[str, Hold] = field(default_factory=dict)
    delays: dict[str, float] = field(default_factory=dict)

    def fail(self, operation: str, *errors: BaseException | None) -> None:
        """The next calls of `operation` raise these errors in turn (None: succeed)."""
        self.failures.setdefault(operation, []).extend(errors)

    def hold(self, operation: str) -> Hold:
        """Calls of `operation` block (after being recorded) until released."""
        return self.holds.setdefault(operation, Hold())

    def slow(self, operation: str, seconds: float) -> None:
        """Calls of `operation` take `seconds` (after being recorded), as a slow service's do."""
        self.delays[operation] = seconds

    def ops(self) -> list[str]:
        return [name for name, _ in self.calls]

    def args_of(self, operation: str) -> list[tuple]:
        return [args for name, args in self.calls if name == operation]

    async def enter(self, operation: str, *args: Any) -> None:
        self.calls.append((operation, args))
        hold = self.holds.get(operation)
        if hold is not None:
            await hold.wait()
        if operation in self.delays:
            await asyncio.sleep(self.delays[operation])
        pending = self.failures.get(operation)
        error = pending.pop(0) if pending else None
        if error is not None:
            raise error


# --- sandbox -------------------------------------------------------------------


@dataclass
class SandboxScript(Script):
    stream_url: str | None = None
    stream_ready: bool = True
    dimensions: Any = (1280, 800)
    deletes_snapshots: bool = True
    screenshot_png: bytes = TINY_PNG
    sandboxes: list["ScriptedSandbox"] = field(default_factory=list)
    snapshots: dict[str, "ScriptedSandbox"] = field(default_factory=dict)
    files: dict[str, bytes] = field(default_factory=dict)
    _refs: Any = field(default_factory=lambda: itertools.count(1))

    def live(self) -> list["ScriptedSandbox"]:
        """Objects with a running desktop (provisioned or restored, not destroyed)."""
        return [s for s in self.sandboxes if s.up and not s.destroyed]

    def made(self) -> int:
        return len(self.sandboxes)


class ScriptedSandbox(BaseSandbox):
    """A desktop held in memory; `script` scripts and records it."""

    def __init__(self, config: Any, script: SandboxScript) -> None:
        self.config = config
        self.script = script
        self.number = len(script.sandboxes) + 1
        self.up = False
        self.destroyed = False
        self.restored_from: str | None = None
        self.deletes_snapshots = script.deletes_snapshots
        script.sandboxes.append(self)

    async def _op(self, operation: str, *args: Any) -> None:
        await self.script.enter(operation, *args)

    # lifecycle
    async def provision(self):
        await self._op("provision")
        self.up = True

    async def resume_from(self, ref, kind="snapshot"):
        await self._op("resume_from", ref, kind)
        self.restored_from = ref
        self.up = True

    async def destroy(self):
        await self._op("destroy")
        self.up = False
        self.destroyed = True

    @property
    def stream_url(self):
        return self.script.stream_url if self.up else None

    async def wait_for_stream_ready(self, poll_timeout=15.0):
        await self._op("wait_for_stream_ready", poll_timeout)
        return self.script.stream_ready

    # snapshots
    async def snapshot(self):
        await self._op("snapshot")
        ref = f"snap-{next(self.script._refs)}"
        self.script.snapshots[ref] = self
        return ref

    async def delete_snapshot(self, ref):
        await self._op("delete_snapshot", ref)
        self.script.snapshots.pop(ref, None)

    async def get_dimensions(self):
        await self._op("get_dimensions")
        return self.script.dimensions

    # screen, input, files
    async def get_environment(self):
        return "linux"

    async def screenshot(self, text=None):
        await self._op("screenshot")
        return base64.b64encode(self.script.screenshot_png).decode()

    async def click(self, x, y, button="left"):
        await self._op("click", x, y, button)

    async def double_click(self, x, y):
        await self._op("double_click", x, y)

    async def right_click(self, x, y):
        await self._op("right_click", x, y)

    async def scroll(self, x, y, scroll_x, scroll_y):
        await self._op("scroll", x, y, scroll_x, scroll_y)

    async def type(self, text):
        await self._op("type", text)

    async def keypress(self, keys):
        await self._op("keypress", keys)

    async def move(self, x, y):
        await self._op("move", x, y)

    async def drag(self, path):
        await self._op("drag", path)

    async def wait(self, ms=1000):
        await self._op("wait", ms)

    async def left_mouse_down(self, x=None, y=None):
        await self._op("left_mouse_down", x, y)

    async def left_mouse_up(self, x=None, y=None):
        await self._op("left_mouse_up", x, y)

    async def get_current_url(self):
        return ""

    async def read_file(self, path):
        await self._op("read_file", path)
        if path not in self.script.files:
            raise FileNotFoundError(path)
        return self.script.files[path]

    async def write_file(self, path, data):
        await self._op("write_file", path, data)
        self.script.files[path] = bytes(data)


# --- artifact stores ---------------------------------------------------------------


class _MemoryObjects:
    """In-memory storage under "mem://" URIs, scripted by a `Script`."""

    def __init__(self, config: Any = None, script: Script | None = None) -> None:
        self.config = config
        self.script = script or Script()
        self.objects: dict[str, bytes] = {}
        self._histories = itertools.count(1)

    async def _put(self, operation: str, uri: str, data: Any, *args: Any) -> str:
        await self.script.enter(operation, *args)
        self.objects[uri] = bytes(data)
        return uri

    async def save_screenshot(self, session_id, seq, data):
        return await self._put("save_screenshot", f"mem://{session_id}/screenshot_{seq:04d}.png", data, session_id, seq)

    async def save_file(self, session_id, path, data):
        return await self._put("save_file", f"mem://{session_id}/files/{path.lstrip('/')}", data, session_id, path)

    async def save_recording(self, session_id, data, ext):
        return await self._put("save_recording", f"mem://{session_id}/recording.{ext}", data, session_id, ext)

    def uris(self, kind: str) -> list[str]:
        return [uri for uri in self.objects if uri.rsplit("/", 1)[-1].startswith(kind)]


class HistoryOnlyStore(_MemoryObjects, BaseArtifact):
    """A store that keeps histories through the three documented history
    operations alone, without recording their owners."""

    supports_history = True

    async def save_history(self, session_id, data):
        uri = f"mem://{session_id}/history-{next(self._histories)}.json"
        return await self._put("save_history", uri, data, session_id, bytes(data))

    async def load_history(self, uri):
        await self.script.enter("load_history", uri)
        if uri not in self.objects:
            raise FileNotFoundError(uri)
        return self.objects[uri]

    async def delete_history(self, uri):
        await self.script.enter("delete_history", uri)
        self.objects.pop(uri, None)


class MemoryStore(HistoryOnlyStore):
    """A store that keeps everything, histories and their owners included,
    in memory. `owners` maps a history URI to the snapshot recorded as its
    owner."""

    def __init__(self, config: Any = None, script: Script | None = None) -> None:
        super().__init__(config, script)
        self.owners: dict[str, str] = {}

    async def save_history_owner(self, uri, ref):
        await self.script.enter("save_history_owner", uri, ref)
        self.owners[uri] = ref

    async def load_history_owner(self, uri):
        await self.script.enter("load_history_owner", uri)
        if uri not in self.owners and uri not in self.objects:
            raise FileNotFoundError(uri)
        return self.owners.get(uri)

    async def delete_history(self, uri):
        await super().delete_history(uri)
        self.owners.pop(uri, None)


class SavesOnlyStore(_MemoryObjects, BaseArtifact):
    """A store without conversation histories (the interface's refusing defaults)."""


# --- recorder -----------------------------------------------------------------------


@dataclass
class RecorderScript:
    """What the fake recorders do: `start_error` makes start raise, `result`
    is what a stop returns (None: no video), `cut_short` what the recorder
    says cut its video short (None: nothing did)."""

    start_error: BaseException | None = None
    result: Any = (b"\x1aE\xdf\xa3webm-bytes", "webm")
    cut_short: str | None = None
    recorders: list["FakeRecorder"] = field(default_factory=list)
    start_hold: Hold | None = None
    stop_hold: Hold | None = None  # a stop waits on it, as a browser slow to close does

    def running(self) -> list["FakeRecorder"]:
        return [r for r in self.recorders if r.started and not r.stopped]


class FakeRecorder:
    """Stands in for `PlaywrightRecorder`: same calls, no browser."""

    script: RecorderScript  # set on the class the fixture makes

    def __init__(self) -> None:
        self.url: str | None = None
        self.started = False
        self.stopped = False
        self.stops = 0
        self.script.recorders.append(self)

    async def start(self, novnc_url, width=1280, height=800):
        self.url = novnc_url
        if self.script.start_hold is not None:
            await self.script.start_hold.wait()
        if self.script.start_error is not None:
            raise self.script.start_error
        self.started = True

    async def stop(self):
        self.stops += 1
        if not self.started or self.stopped:
            return None
        self.stopped = True
        return self.script.result

    async def stop_best_effort(self):
        if self.script.stop_hold is not None:
            await self.script.stop_hold.wait()
        return await self.stop()

    @property
    def cut_short(self):
        return self.script.cut_short


# --- agent ---------------------------------------------------------------------------


@dataclass
class AgentStep:
    """One step: a sandbox operation (None for a step without a real action),
    an optional message, and an optional takeover asked for after it."""

    action: str | None = "click"
    args: tuple = (10, 10)
    message: str | None = None
    screenshot: bool = True
    takeover: str | None = None


@dataclass
class AgentScript:
    """What `ScriptedAgent` runs do, and what they saw."""

    steps: list[AgentStep] = field(default_factory=lambda: [AgentStep()])
    output: str = "done"
    fail: BaseException | None = None  # raised after the steps: the run reports TASK_FAILED
    hold_before: int | None = None  # step index before which the run waits on `hold`
    hold: Hold = field(default_factory=Hold)
    agents: list["ScriptedAgent"] = field(default_factory=list)
    runs: list[Any] = field(default_factory=list)  # RunContexts, in run order
    guidance: list[str] = field(default_factory=list)  # hand-off messages received
    seeded: list[Any] = field(default_factory=list)  # _resume_history of each run
    capture: bool = True  # a completed run captures its conversation (False: an agent that keeps none)


class ScriptedAgent(BaseAgent):
    """A test agent keeping the agent contract with real sandbox calls."""

    def __init__(self, config: Any, script: AgentScript) -> None:
        self.config = config
        self.script = script
        script.agents.append(self)

    async def run(self, ctx):
        script = self.script
        script.runs.append(ctx)
        script.seeded.append(ctx._resume_history)
        task_id = ctx.session.task_id
        queue = ctx.event_queue

        def event(event_type, **fields):
            return TaskEvent(event_type=event_type, task_id=task_id, timestamp=_now(), **fields)

        history = list(ctx._resume_history or [])
        steps = 0
        try:
            await queue.put(event("TASK_STARTED", prompt=ctx.session.prompt))
            for index, step in enumerate(script.steps):
                if ctx.cancel_event.is_set():
                    await queue.put(event("TASK_CANCELLED"))
                    return
                if script.hold_before == index:
                    await script.hold.wait()
                if step.action is not None:
                    await getattr(ctx.sandbox, step.action)(*step.args)
                    ctx.noop_count = 0
                    steps += 1
                else:
                    ctx.noop_count += 1
                shot = await ctx.sandbox.screenshot() if step.screenshot else None
                ctx._last_message = step.message
                history.append({"role": "assistant", "step": index, "action": step.action, "message": step.message})
                await queue.put(
                    event(
                        "STEP_COMPLETED" if step.action is not None else "SCREENSHOT",
                        step_index=index,
                        action=ActionDetail(type=step.action or "screenshot"),
                        message=step.message,
                        screenshot_b64=shot,
                    )
                )
                reason = step.takeover or (None if ctx.resume_event.is_set() else "CALLER_INITIATED")
                if reason is not None:
                    await handle_takeover(ctx, reason)
                    if ctx.cancel_event.is_set():
                        await queue.put(event("TASK_CANCELLED"))
                        return
                    if ctx.handoff_message:
                        script.guidance.append(ctx.handoff_message)
                        ctx.handoff_message = None
            if script.fail is not None:
                raise script.fail
            if script.capture:
                ctx._captured_history = history
            result = TaskResult(task_id=task_id, status="COMPLETED", output=script.output, steps=steps, error=None)
            await queue.put(event("TASK_COMPLETED", result=result))
        except asyncio.CancelledError:
            # Whoever cancelled may no longer read the queue: never wait here.
            if not queue.full():
                queue.put_nowait(event("TASK_CANCELLED"))
            raise
        except Exception as error:
            result = TaskResult(task_id=task_id, status="FAILED", output=None, steps=steps, error=str(error))
            await queue.put(event("TASK_FAILED", error=str(error), result=result))


# --- driving a run -------------------------------------------------------------------


async def consume(runner, queue, retrieve_files=None, *, guard: float = 30.0):
    """Reads a run's events as the one-call stream does: every step event's
    screenshot is stored through the runner, the terminal event goes through
    `on_task_ending`. Returns all events (the terminal one as returned)."""
    events = []
    async with asyncio.timeout(guard):
        while True:
            ev = await queue.get()
            if ev.event_type in ("STEP_COMPLETED", "SCREENSHOT"):
                await runner._save_screenshot(ev)
            if ev.event_type in TERMINAL:
                events.append(await runner.on_task_ending(ev, retrieve_files))
                return events
            events.append(ev)


async def run_task(runner, prompt="do it", *, retrieve_files=None, queue_size=64):
    """One task on a prepared runner, start to terminal event: (events, run context, agent task)."""
    queue = asyncio.Queue(queue_size)
    task_id = runner.new_task_id()
    ctx = runner.create_run_context(runner.create_agent_session(task_id, prompt), queue, retrieve_files)
    agent_task = runner.start_agent_task(ctx)
    events = await consume(runner, queue, retrieve_files)
    await agent_task
    return events, ctx, agent_task


def child_report(stdout: str) -> dict:
    """The report a child script printed as a JSON line of its own: the last
    such line that is not one of the package's log lines (which the
    interpreter's exit may still write after it)."""
    import json

    for line in reversed(stdout.splitlines()):
        try:
            report = json.loads(line)
        except ValueError:
            continue
        if isinstance(report, dict) and "event" not in report:
            return report
    raise AssertionError(f"no report in the child's output:\n{stdout[-4000:]}")
