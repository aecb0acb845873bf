"""Helpers for the session and client tests.

Sessions are driven over the runtime stand-ins of tests/runtime_kit.py: the
scripted sandbox ("scripted"), the scripted agent ("scripted") and the
in-memory store, registered as artifact store "memory" by the
`memory_stores` fixture of conftest.py.
"""
from __future__ import annotations

import asyncio
import contextlib
from typing import Any

from mirel_computer_use.agent.base import BaseAgent
from mirel_computer_use.agent._takeover import _now
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.types import SandboxDisposition, SessionState, TaskEvent

TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")


def layer2_config(**settings: Any) -> MirelComputerUseConfig:
    """A configuration over the scripted sandbox and agent and the "memory" store."""
    return MirelComputerUseConfig(**{"sandbox": "scripted", "agent": "scripted", "artifact": "memory", **settings})


def scripted_client(sandbox_script, agent_script, objects: dict, sandbox_class=None):
    """A client over the runtime stand-ins registered under their names (the
    "scripted" sandbox, of `sandbox_class` or runtime_kit.ScriptedSandbox,
    and agent; the "memory" store), every store keeping its objects in
    `objects`, as stores over one bucket do. For child scripts, which have
    no fixtures."""
    from runtime_kit import MemoryStore, ScriptedAgent, ScriptedSandbox

    from mirel_computer_use import MirelComputerUseClient
    from mirel_computer_use.registry import register_agent, register_artifact, register_sandbox

    def memory_store(config):
        store = MemoryStore(config)
        store.objects = objects
        return store

    desktop = sandbox_class or ScriptedSandbox
    register_sandbox("scripted", lambda config: desktop(config, sandbox_script))
    register_agent("scripted", lambda config: ScriptedAgent(config, agent_script))
    register_artifact("memory", memory_store)
    return MirelComputerUseClient(layer2_config())


async def first_token(client):
    """A token with a desktop snapshot and a saved conversation, made by a session."""
    async with client.session(disposition="snapshot") as session:
        await session.sandbox.prepare()
        await session.task.run("remember this", timeout=5)
    assert session.resume_token.history_ref is not None
    return session.resume_token


@contextlib.asynccontextmanager
async def opened(manager, *, prepare: bool = True, disposition=None):
    """A session of `manager`, entered and RUNNING (as the client hands it
    over), its desktop prepared unless `prepare` is false; left on exit."""
    session = await manager.create()
    if disposition is not None:
        session.disposition = SandboxDisposition.coerce(disposition)
        session.runner.set_disposition(session.disposition)
    async with session:
        if prepare:
            await session.sandbox.prepare()
        session.state = SessionState.RUNNING
        yield session


def other_tasks() -> list[asyncio.Task]:
    """The event loop's unfinished tasks other than the caller's."""
    return [t for t in asyncio.all_tasks() if t is not asyncio.current_task() and not t.done()]


async def assert_quiet(sandbox_script) -> None:
    """Nothing is left behind: no desktop running, no task pending."""
    for _ in range(5):  # done-callbacks and wake-ups run on the next turns
        await asyncio.sleep(0)
    assert sandbox_script.live() == [], "a desktop was left running"
    assert other_tasks() == [], f"tasks left pending: {other_tasks()}"


class EventsAgent(BaseAgent):
    """Puts the given events (built by `make(task_id)` callables or kept as
    given) one after another, `gap` seconds apart, then returns. Cancelled,
    it puts TASK_CANCELLED waiting while the queue is full when
    `put_on_cancel` is set: for ever when it is True, at most that many
    seconds when it is a number (as the CUA agent does, with 1 s)."""

    def __init__(self, events, gap: float = 0.0, put_on_cancel: bool | float = False, ignore_cancel: bool = False):
        self.events = events
        self.gap = gap
        self.put_on_cancel = put_on_cancel
        self.ignore_cancel = ignore_cancel
        self.release = asyncio.Event()
        self.runs = []

    def event(self, ctx, event_type, **fields):
        return TaskEvent(event_type=event_type, task_id=ctx.session.task_id, timestamp=_now(), **fields)

    async def run(self, ctx):
        self.runs.append(ctx)
        try:
            for item in self.events:
                if self.gap:
                    await asyncio.sleep(self.gap)
                if callable(item):
                    item = item(ctx)
                elif isinstance(item, str):
                    item = self.event(ctx, item)
                if item is None:  # a pause that only `release` ends
                    await self.release.wait()
                    continue
                await ctx.event_queue.put(item)
        except asyncio.CancelledError:
            if self.ignore_cancel:
                while not self.release.is_set():
                    try:
                        await self.release.wait()
                    except asyncio.CancelledError:
                        continue
                return
            if self.put_on_cancel is True:
                await ctx.event_queue.put(self.event(ctx, "TASK_CANCELLED"))
            elif self.put_on_cancel:
                with contextlib.suppress(TimeoutError):
                    await asyncio.wait_for(ctx.event_queue.put(self.event(ctx, "TASK_CANCELLED")), self.put_on_cancel)
            raise
