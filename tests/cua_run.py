"""One task of a CUAAgent, started and read the way the agent runner and the
event stream do: a RunContext with a bounded event queue, the agent's run as
an asyncio task, and a reader that resumes every takeover."""

from __future__ import annotations

import asyncio
import base64

from model_server import DUMMY_KEY
from runtime_kit import TINY_PNG, SandboxScript, ScriptedSandbox

from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.types import AgentSession, RunContext

TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")
PROMPT = "Open the settings menu"
SHOT_B64 = base64.b64encode(TINY_PNG).decode()
STREAM_URL = "https://view.invalid/vnc.html"


def make_config(**settings):
    """A configuration with a model key (the scripted server accepts any)."""
    settings.setdefault("anthropic_api_key", DUMMY_KEY)
    return MirelComputerUseConfig(**settings)


class Run:
    """One task of `agent`. The sandbox is `sandbox` when given, else a
    scripted in-memory one (`script`, a runtime_kit.SandboxScript)."""

    def __init__(self, agent, *, sandbox=None, script=None, maxsize=64, prompt=PROMPT, task_id="task-1"):
        self.agent = agent
        self.script = None
        if sandbox is None:
            self.script = script or SandboxScript(stream_url=STREAM_URL)
            sandbox = ScriptedSandbox(None, self.script)
            sandbox.up = True
        self.sandbox = sandbox
        self.queue = asyncio.Queue(maxsize)
        self.ctx = RunContext(
            session=AgentSession(session_id="session-1", task_id=task_id, prompt=prompt, model=agent._config.model),
            sandbox=sandbox,
            event_queue=self.queue,
            cancel_event=asyncio.Event(),
            resume_event=asyncio.Event(),
            paused_event=asyncio.Event(),
        )
        self.ctx.resume_event.set()
        self.events = []
        self.task = None

    def start(self):
        self.task = asyncio.create_task(self.agent.run(self.ctx))
        return self

    async def next_event(self, timeout=20):
        event = await asyncio.wait_for(self.queue.get(), timeout)
        self.events.append(event)
        return event

    def drain(self):
        """The events queued now, without waiting."""
        while not self.queue.empty():
            self.events.append(self.queue.get_nowait())
        return self.events

    async def finish(self, handoffs=(), timeout=30):
        """Reads events up to the terminal one, resuming every takeover with
        the next of `handoffs` (None once they run out), then awaits the
        task; returns the events."""
        handoffs = list(handoffs)
        if self.task is None:
            self.start()
        while True:
            event = await self.next_event(timeout)
            if event.event_type == "TAKEOVER_STARTED":
                assert self.ctx.paused_event.is_set()
                self.ctx.handoff_message = handoffs.pop(0) if handoffs else None
                self.ctx.resume_event.set()
            if event.event_type in TERMINAL:
                break
        await asyncio.wait_for(self.task, timeout)
        return self.events

    def types(self):
        return [e.event_type for e in self.events]

    def of(self, event_type):
        return [e for e in self.events if e.event_type == event_type]
