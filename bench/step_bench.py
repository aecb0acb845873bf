"""What the CUA agent adds to the cua-agent framework's own time per step.

    .venv/bin/python bench/step_bench.py [--check]

The same scripted task, STEPS clicks and then a closing message, is run in
turn by:
  framework  cua_agent.ComputerAgent alone, its run() iterated to the end;
  system     CUAAgent.run(ctx) with a RunContext (event queue, signals) as
             the agent runner builds it, and a reader draining the events.
Both drive the same instant in-memory desktop (a BaseSandbox subclass
whose operations return at once) and call the model through litellm over
HTTP on 127.0.0.1: the scripted model server of the tests
(tests/model_server.py, imported as is), running in a thread of this
process as in the tests. Both build the framework's agent with
screenshot_delay=0 (its default waits 0.5 s before every screenshot, which
would hide everything else). The runs alternate (framework, system, ...)
after one warm-up each, so drift in machine load hits both alike; each
figure is the median over the runs. Exits 0 unless --check is given and
the target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import gc
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

sys.path.insert(0, str(_kit.TESTS_DIR))
from model_server import DUMMY_KEY, OFFLINE_ENV, ModelServer, click, message, text  # noqa: E402

# litellm reads these when it is imported: nothing leaves the machine.
os.environ.update(OFFLINE_ENV)
os.environ["PYTHON_DOTENV_DISABLED"] = "1"

from mirel_computer_use.config import MirelComputerUseConfig  # noqa: E402
from mirel_computer_use.types import AgentSession, RunContext  # noqa: E402

TARGET = 1.05  # system time per step / framework time per step
MODEL = "anthropic/claude-sonnet-4-6"
PROMPT = "Click through the settings pages"

# litellm leaves its success-logging coroutines behind when a loop closes.
warnings.filterwarnings("ignore", message="coroutine 'Logging.async_success_handler' was never awaited")


def script(server: ModelServer, steps: int) -> None:
    server.requests.clear()
    server.script(*[message(click(10 + i % 500, 20 + i % 300)) for i in range(steps)], message(text("Done.")))


async def framework_run(server, steps):
    from cua_agent import ComputerAgent

    script(server, steps)
    computer = _kit.InstantSandbox()
    agent = ComputerAgent(
        model=MODEL, tools=[computer], telemetry_enabled=False, use_prompt_caching=True, api_key=DUMMY_KEY, screenshot_delay=0
    )
    t0 = time.perf_counter()
    async for _ in agent.run([{"role": "user", "content": PROMPT}]):
        pass
    elapsed = time.perf_counter() - t0
    if computer.actions != steps:
        raise RuntimeError(f"framework run made {computer.actions} of {steps} actions")
    return elapsed


async def system_run(server, steps):
    from cua_agent import ComputerAgent

    from mirel_computer_use.agent.cua import CUAAgent

    script(server, steps)
    computer = _kit.InstantSandbox()
    config = MirelComputerUseConfig(anthropic_api_key=DUMMY_KEY, model=MODEL, max_steps=steps + 10)
    agent = CUAAgent(config)
    agent._ComputerAgent = functools.partial(ComputerAgent, screenshot_delay=0)
    queue = asyncio.Queue(config.stream_queue_size)
    ctx = RunContext(
        session=AgentSession(session_id="bench-session", task_id="bench-task", prompt=PROMPT, model=MODEL),
        sandbox=computer,
        event_queue=queue,
        cancel_event=asyncio.Event(),
        resume_event=asyncio.Event(),
        paused_event=asyncio.Event(),
    )
    ctx.resume_event.set()
    t0 = time.perf_counter()
    task = asyncio.create_task(agent.run(ctx))
    stepped = 0
    while True:
        event = await queue.get()
        stepped += event.event_type == "STEP_COMPLETED"
        if event.event_type in _kit.TERMINAL:
            break
    await task
    elapsed = time.perf_counter() - t0
    if event.event_type != "TASK_COMPLETED" or stepped != steps or computer.actions != steps:
        raise RuntimeError(f"system run ended {event.event_type} after {stepped} steps ({event.error})")
    return elapsed


async def measure(args):
    with ModelServer() as server:
        os.environ.pop("ANTHROPIC_API_BASE", None)
        os.environ["ANTHROPIC_BASE_URL"] = server.base_url
        os.environ["ANTHROPIC_API_KEY"] = DUMMY_KEY
        times = {"framework": [], "system": []}
        runs = [("framework", framework_run), ("system", system_run)]
        for repeat in range(args.repeat + 1):  # the first round warms up
            for name, run in runs if repeat % 2 else runs[::-1]:
                gc.collect()
                elapsed = await run(server, args.steps)
                if repeat:
                    times[name].append(elapsed)
        return times


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the target is missed")
    parser.add_argument("--steps", type=int, default=100, help="steps of the scripted task")
    parser.add_argument("--repeat", type=int, default=10, help="runs of each side")
    args = parser.parse_args(argv)
    if args.steps < 1 or args.repeat < 1:
        parser.error("--steps and --repeat must be at least 1")

    # The system's log lines (two per task at the default level) go nowhere.
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        times = asyncio.run(measure(args))

    fw = _kit.median(times["framework"]) / args.steps
    sy = _kit.median(times["system"]) / args.steps
    ratio = sy / fw
    pairs = _kit.median([s / f for s, f in zip(times["system"], times["framework"])])
    print(_kit.machine_line())
    print(f"{args.steps}-step task, {args.repeat} runs of each side, median; model server in-process on 127.0.0.1")
    print(f"framework alone   {fw * 1000:8.3f} ms per step")
    print(f"system CUA loop   {sy * 1000:8.3f} ms per step   (+{(sy - fw) * 1e6:.0f} us)")
    print(f"per-step ratio    {ratio:.3f}x (median of pairwise ratios {pairs:.3f}x; target <= {TARGET:.2f}x)")
    return _kit.verdict(["step overhead"] if ratio > TARGET else [], args.check)


if __name__ == "__main__":
    sys.exit(main())
