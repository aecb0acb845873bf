"""run_sync called from several threads at once, each thread running its own
event loop, with the real agent frameworks against the scripted model API.

State that a model library keeps for the whole process and binds to one
loop breaks the runs of the other loops; the results may still come out
right while the library's background tasks die with tracebacks.
"""

from __future__ import annotations

from pathlib import Path

import pytest

THREADS = """
import sys, threading
sys.setswitchinterval(1e-6)  # threads take turns inside the libraries' bookkeeping
sys.path.insert(0, {tests!r})
from runtime_kit import SandboxScript, ScriptedSandbox
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig
from mirel_computer_use.registry import register_sandbox

script = SandboxScript()
register_sandbox("scripted", lambda config: ScriptedSandbox(config, script))
client = MirelComputerUseClient(MirelComputerUseConfig(
    sandbox="scripted", agent={agent!r}, artifact="local", local_artifact_dir={store!r}, agents_step_delay=0,
    model="anthropic/claude-sonnet-4-6"))
THREADS, ROUNDS = 6, 6
results = []

def caller():
    for _ in range(ROUNDS):
        results.append(client.run_sync("Fill in the form", timeout=60).status)

threads = [threading.Thread(target=caller) for _ in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert results == ["COMPLETED"] * THREADS * ROUNDS, results
assert script.live() == [], "a desktop was left running"
print("all completed", flush=True)
"""


def answer(req):
    from model_server import message, text

    if req.system.startswith("You are an expert in graphical user interfaces and Python code."):
        return message(text("(Grounded Action)\n```python\nagent.done()\n```\n"))  # Agent-S's worker
    return message(text("Done."))  # the CUA agent's model: no action, the task is done


@pytest.mark.timeout(120)
@pytest.mark.parametrize("agent", ["cua", "agents"])
def test_run_sync_from_several_threads_leaves_no_broken_background_task(model_server, run_python, tmp_path, agent):
    if agent == "agents":
        pytest.importorskip("gui_agents.s3.agents.agent_s", reason="needs gui-agents (Python <= 3.12)")
    else:
        pytest.importorskip("cua_agent", reason="needs cua-agent")
    model_server.fallback = answer
    out = run_python(THREADS.format(tests=str(Path(__file__).parent), agent=agent, store=str(tmp_path / "store")))
    assert "all completed" in out.stdout
    for broken in ("Task exception was never retrieved", "bound to a different event loop", "was never awaited"):
        assert broken not in out.stdout + out.stderr


LOGGING = """
import asyncio, gc, threading
from types import SimpleNamespace
from mirel_computer_use.agent import cua

ran = []
worker = cua._LoopLoggingWorker(SimpleNamespace(timeout=0.2, max_queue_size=7))

async def log(tag):
    ran.append((tag, asyncio.get_running_loop()))

async def failing():
    raise RuntimeError("a logging callback failed")

async def main(tag):
    worker.ensure_initialized_and_enqueue(async_coroutine=log(tag))
    worker.ensure_initialized_and_enqueue(async_coroutine=failing())
    worker.ensure_initialized_and_enqueue(async_coroutine=asyncio.sleep(10))  # past the time limit
    await worker.flush()  # all three ended: run, failed, stopped at the time limit
    worker.enqueue(log("at shutdown"))  # cancelled before it ever runs
    return tag, asyncio.get_running_loop()

loops = []
threads = [threading.Thread(target=lambda t=t: loops.append(asyncio.run(main(t)))) for t in "ab"]
for t in threads:
    t.start()
for t in threads:
    t.join()
worker.ensure_initialized_and_enqueue(async_coroutine=log("without a loop"))
gc.collect()
assert sorted(ran, key=lambda r: r[0]) == sorted(loops, key=lambda r: r[0]), (ran, loops)
assert len(worker._tasks) == 0 and worker.max_queue_size == 7
print("ok", flush=True)
"""


def test_litellm_logging_runs_on_the_loop_that_queued_it(run_python):
    out = run_python(LOGGING, env={"PYTHONDEVMODE": "1"})
    assert "ok" in out.stdout
    assert out.stderr == ""
