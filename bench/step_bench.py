"""What the CUA agent, and the whole public client around it, add to the
cua-agent framework's own time per step.

    .venv/bin/python bench/step_bench.py [--check] [--steps N] [--repeat N] [--screenshot WxH]

The same scripted task, STEPS clicks and then a closing message, is run in
turn by:
  framework  cua_agent.ComputerAgent alone, its run() iterated to the end;
  agent      CUAAgent.run(ctx) with a RunContext (event queue, signals) as
             the agent runner builds it, and a reader draining the events;
  client     MirelComputerUseClient.run(prompt) with the "cua" agent, the
             instant desktop registered as a sandbox and the local artifact
             store in a temporary directory, its stream iterated to the end:
             the whole one-call road (session, runner, event stream, every
             step screenshot written by the store, the task end and the
             desktop's teardown). The desktop has no stream, so there is no
             browser recording; the GIF stitched from the step screenshots
             at the task end is left out here (the stitcher is replaced by
             one that makes nothing) and measured in one more run with the
             real one afterwards.
All drive the same instant in-memory desktop (a BaseSandbox subclass whose
operations return at once; its screenshot a desktop-like PNG of the given
size) and call the model through litellm over HTTP on 127.0.0.1: the
scripted model server of the tests (tests/model_server.py, imported as is),
running in a thread of this process as in the tests. All build the
framework's agent with screenshot_delay=0 (its default waits 0.5 s before
every screenshot, which would hide everything else). The runs rotate
(framework, agent, client, ...) after one warm-up each, so drift in machine
load hits all alike; each figure is the median over the runs, for the
process's CPU time (every thread of it, the model server's included) and
for the wall time. The target applies to the client's CPU time per step
against the framework's, as the median of the ratios of neighbouring
runs. Exits 0 unless --check is given and the target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import gc
import os
import resource
import shutil
import sys
import tempfile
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

TARGET = 1.05  # client CPU time per step / framework CPU time per step
SIDES = ["framework", "agent", "client"]
MODEL = "anthropic/claude-sonnet-4-6"
PROMPT = "Click through the settings pages"

# litellm leaves its success-logging coroutines behind when a loop closes.
warnings.filterwarnings("ignore", message="coroutine 'Logging.async_success_handler' was never awaited")


class Bench:
    """What every run of one bench shares."""

    def __init__(self, server: ModelServer, steps: int, screenshot: bytes, root: str) -> None:
        self.server = server
        self.steps = steps
        self.screenshot = screenshot
        self.root = root
        self.client = None
        self.desktops: list = []

    def script(self) -> None:
        self.server.requests.clear()
        self.server.script(*[message(click(10 + i % 500, 20 + i % 300)) for i in range(self.steps)], message(text("Done.")))

    def desktop(self, config=None):
        desktop = _kit.InstantSandbox(config, screenshot=self.screenshot)
        self.desktops.append(desktop)
        return desktop

    def check(self, side: str, last: str, stepped: int) -> None:
        desktop = self.desktops.pop()
        if self.desktops or last != "TASK_COMPLETED" or stepped != self.steps or desktop.actions != self.steps:
            raise RuntimeError(f"{side} run ended {last} after {stepped} steps and {desktop.actions} actions")


def cua_agent(config):
    """The "cua" agent with the framework's screenshot delay off."""
    from cua_agent import ComputerAgent

    from mirel_computer_use.agent.cua import CUAAgent

    agent = CUAAgent(config)
    agent._ComputerAgent = functools.partial(ComputerAgent, screenshot_delay=0)
    return agent


async def framework_run(bench: Bench) -> None:
    from cua_agent import ComputerAgent

    computer = bench.desktop()
    agent = ComputerAgent(
        model=MODEL, tools=[computer], telemetry_enabled=False, use_prompt_caching=True, api_key=DUMMY_KEY, screenshot_delay=0
    )
    async for _ in agent.run([{"role": "user", "content": PROMPT}]):
        pass
    bench.check("framework", "TASK_COMPLETED", computer.actions)


async def agent_run(bench: Bench) -> None:
    config = MirelComputerUseConfig(anthropic_api_key=DUMMY_KEY, model=MODEL, max_steps=bench.steps + 10)
    agent = cua_agent(config)
    queue = asyncio.Queue(config.stream_queue_size)
    ctx = RunContext(
        session=AgentSession(session_id="bench-session", task_id="bench-task", prompt=PROMPT, model=MODEL),
        sandbox=bench.desktop(),
        event_queue=queue,
        cancel_event=asyncio.Event(),
        resume_event=asyncio.Event(),
        paused_event=asyncio.Event(),
    )
    ctx.resume_event.set()
    task = asyncio.create_task(agent.run(ctx))
    stepped = 0
    while True:
        event = await queue.get()
        stepped += event.event_type == "STEP_COMPLETED"
        if event.event_type in _kit.TERMINAL:
            break
    await task
    bench.check("agent", event.event_type, stepped)


async def client_run(bench: Bench) -> None:
    stream = await bench.client.run(PROMPT)
    stepped = 0
    async for event in stream:
        stepped += event.event_type == "STEP_COMPLETED"
    bench.check("client", event.event_type, stepped)


class NoStitch:
    """Stands in for the screenshot stitcher: makes no GIF."""

    @staticmethod
    def stitch(screenshots, frame_duration_ms=500):
        return None


def make_client(bench: Bench):
    from mirel_computer_use import MirelComputerUseClient
    from mirel_computer_use.registry import register_agent, register_sandbox

    register_sandbox("bench-instant", bench.desktop)
    register_agent("bench-cua", cua_agent)
    config = MirelComputerUseConfig(
        sandbox="bench-instant", agent="bench-cua", artifact="local", local_artifact_dir=bench.root, anthropic_api_key=DUMMY_KEY,
        model=MODEL, max_steps=bench.steps + 10,
    )
    return MirelComputerUseClient(config)


def clocks() -> tuple[float, float]:
    return time.process_time(), time.perf_counter()


async def timed(run, bench: Bench) -> tuple[float, float]:
    """(CPU seconds, wall seconds) of one run."""
    bench.script()
    gc.collect()
    cpu, wall = clocks()
    await run(bench)
    cpu_end, wall_end = clocks()
    return cpu_end - cpu, wall_end - wall


async def stitch_cost(bench: Bench) -> dict:
    """One client run with the real stitcher: what the task end's GIF costs,
    in this process (the CPU time of the thread that drives the stitch) and
    in child processes."""
    import mirel_computer_use.recording as recording

    driving: list[float] = []
    real = recording._StitchProcess

    class Timed(real):
        def run(self):
            start = time.thread_time()
            try:
                return super().run()
            finally:
                driving.append(time.thread_time() - start)

    saved = recording.ScreenshotStitcher
    recording.ScreenshotStitcher, recording._StitchProcess = bench.stitcher, Timed
    try:
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        await timed(client_run, bench)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        recording.ScreenshotStitcher, recording._StitchProcess = saved, real
    gifs = [name for _, _, names in os.walk(bench.root) for name in names if name.endswith(".gif")]
    if not gifs or not driving:
        raise RuntimeError("the client run with the stitcher stored no GIF")
    return {"host_cpu": sum(driving), "children_cpu": after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime}


async def measure(args, screenshot: bytes, root: str) -> tuple[dict, dict]:
    import mirel_computer_use.recording as recording

    with ModelServer() as server:
        os.environ.pop("ANTHROPIC_API_BASE", None)
        os.environ["ANTHROPIC_BASE_URL"] = server.base_url
        os.environ["ANTHROPIC_API_KEY"] = DUMMY_KEY
        bench = Bench(server, args.steps, screenshot, root)
        bench.client = make_client(bench)
        bench.stitcher = recording.ScreenshotStitcher
        recording.ScreenshotStitcher = NoStitch
        times = {name: [] for name in args.sides}
        runs = [(name, run) for name, run in (("framework", framework_run), ("agent", agent_run), ("client", client_run)) if name in args.sides]
        try:
            for repeat in range(args.repeat + 1):  # the first round warms up
                for name, run in runs[repeat % len(runs):] + runs[: repeat % len(runs)]:
                    figures = await timed(run, bench)
                    if repeat:
                        times[name].append(figures)
        finally:
            recording.ScreenshotStitcher = bench.stitcher
        stitched = await stitch_cost(bench) if set(args.sides) == set(SIDES) else None
        return times, stitched


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when the target is missed")
    parser.add_argument("--steps", type=int, default=100, help="steps of the scripted task")
    parser.add_argument("--repeat", type=int, default=10, help="runs of each side")
    parser.add_argument("--screenshot", default="320x200", help="size of the desktop's screenshot, WxH (1x1: the smallest PNG)")
    parser.add_argument("--sides", nargs="+", choices=SIDES, default=SIDES,
                        help="run only these sides (to time one side's whole process from outside); the ratios need all")
    args = parser.parse_args(argv)
    if args.steps < 1 or args.repeat < 1:
        parser.error("--steps and --repeat must be at least 1")
    try:
        size = tuple(int(n) for n in args.screenshot.lower().split("x"))
        if len(size) != 2 or min(size) < 1:
            raise ValueError
    except ValueError:
        parser.error("--screenshot takes WxH, for example 320x200")
    screenshot = _kit.TINY_PNG if size == (1, 1) else _kit.desktop_png(size)

    root = tempfile.mkdtemp(prefix="mrcu-step-bench-")
    try:
        # The system's log lines (a few per task at the default level) go nowhere.
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            times, stitched = asyncio.run(measure(args, screenshot, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    steps = args.steps
    if set(args.sides) != set(SIDES):
        for side, runs in times.items():
            print(f"{side}: {_kit.median([run[0] for run in runs]) / steps * 1000:.3f} ms CPU per step")
        return 0
    per_step = {side: {kind: _kit.median([run[i] for run in runs]) / steps for i, kind in enumerate(("cpu", "wall"))}
                for side, runs in times.items()}
    fw = per_step["framework"]

    def pairs(side: str, i: int) -> float:
        return _kit.median([s[i] / f[i] for s, f in zip(times[side], times["framework"])])

    print(_kit.machine_line())
    print(f"{steps}-step task, {args.repeat} runs of each side, median; {size[0]}x{size[1]} screenshots of {len(screenshot)} bytes; "
          "model server in-process on 127.0.0.1")
    print("                   CPU per step                      wall per step")
    for side, label in (("framework", "framework alone"), ("agent", "CUA agent"), ("client", "public client")):
        cpu, wall = per_step[side]["cpu"], per_step[side]["wall"]
        extra = "" if side == "framework" else f"  {cpu / fw['cpu']:.3f}x (pairs {pairs(side, 0):.3f}x)"
        extra_wall = "" if side == "framework" else f"  {wall / fw['wall']:.3f}x (pairs {pairs(side, 1):.3f}x)"
        print(f"{label:<17} {cpu * 1000:8.3f} ms{extra:<28} {wall * 1000:8.3f} ms{extra_wall}")
    # Judged pair by pair (each client run against the framework run next to
    # it), which holds when the machine's speed drifts.
    ratio = pairs("client", 0)
    print(f"stitched GIF at the task end (one run): {stitched['host_cpu'] / steps * 1000:.3f} ms CPU per step in this process "
          f"(the thread driving it), {stitched['children_cpu'] / steps * 1000:.3f} ms in child processes")
    print(f"per-step ratio    {ratio:.3f}x CPU, client against framework, median of pairwise ratios "
          f"(of the medians {per_step['client']['cpu'] / fw['cpu']:.3f}x; target <= {TARGET:.2f}x)")
    return _kit.verdict(["step overhead"] if ratio > TARGET else [], args.check)


if __name__ == "__main__":
    sys.exit(main())
