"""The Agent-S agent's run loop on the real gui-agents library.

Every prediction goes through the library's AgentS3 and grounding agent to
the scripted model API (tests/model_server.py): the worker is answered with
the fenced `agent.<action>(...)` code the library asks for, the grounding
model with a point. The desktop is either a small recording sandbox or the
real X desktop behind the E2B provider (tests/e2b_fakes.py, tests/desktop.py).
"""

from __future__ import annotations

import asyncio
import base64
import contextvars
import re
import sys
import threading
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest
from checkout_kit import install_hint

pytest.importorskip("gui_agents.s3.agents.agent_s", reason="needs gui-agents (Python <= 3.12)")

from model_server import NEVER, Answer, error, message, text
from screen_kit import HOSTILE_SCREENS

from mirel_computer_use.agent import _model_calls as usage
from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS, AgentSAgent
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.sandbox.base import _MAX_TYPED_CHARS as TYPED_LIMIT
from mirel_computer_use.types import ActionDetail, AgentSession, RunContext

MODEL = "anthropic/claude-sonnet-4-6"
TERMINAL = {"TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED"}
TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
)


def is_worker(req):
    return req.system.startswith("You are an expert in graphical user interfaces and Python code.")


def is_grounding(req):
    return req.system.startswith("You are a helpful assistant.")


def plan(call: str, note: str = "Go on with the task.") -> str:
    return (
        "(Previous action verification)\nThe screen changed as expected.\n"
        "(Screenshot Analysis)\nA desktop with a window.\n"
        f"(Next Action)\n{note}\n"
        f"(Grounded Action)\n```python\n{call}\n```\n"
    )


class Step:
    """One prediction: the worker's action call, the points the grounding
    model answers for it (each asked twice: the library's format check and
    its final grounding), and the usage of each answer."""

    def __init__(self, call, *points, note="Go on with the task.", usage=(100, 20), grounding_usage=(10, 2)):
        self.call, self.points, self.note = call, points, note
        self.usage, self.grounding_usage = usage, grounding_usage

    @property
    def tokens(self):
        n = 2 * len(self.points)
        return (self.usage[0] + n * self.grounding_usage[0], self.usage[1] + n * self.grounding_usage[1])


def script(server, *steps: Step) -> None:
    for step in steps:
        server.script(message(text(plan(step.call, step.note)), usage=step.usage), when=is_worker)
        for x, y in step.points:
            answer = message(text(f"({x}, {y})"), usage=step.grounding_usage)
            server.script(answer, answer, when=is_grounding)


def worker_requests(server):
    return [r for r in server.requests if is_worker(r)]


class Desk:
    """A sandbox that answers screenshots with a tiny PNG and records actions."""

    def __init__(self):
        self.calls = []
        self.screenshot_error = None
        self.shot = TINY_PNG
        self.size = (1920, 1080)
        self.stream_url = "http://127.0.0.1:1/vnc.html"

    async def screenshot(self, text=None):
        if self.screenshot_error is not None:
            raise self.screenshot_error
        self.calls.append(("screenshot",))
        return base64.b64encode(self.shot).decode()

    async def get_dimensions(self):
        # What positions and screenshots are checked against; not an action.
        return self.size

    def __getattr__(self, name):
        async def operation(*args):
            self.calls.append((name, *args))

        return operation

    def actions(self):
        return [c for c in self.calls if c[0] != "screenshot"]


def config(**fields):
    fields.setdefault("agents_step_delay", 0)
    fields.setdefault("model", MODEL)
    return MirelComputerUseConfig(agent="agents", **fields)


def run_context(sandbox, prompt="Fill in the form", queue_size=64):
    session = AgentSession(session_id=str(uuid.uuid4()), task_id=str(uuid.uuid4()), prompt=prompt, model=MODEL)
    resume = asyncio.Event()
    resume.set()
    return RunContext(
        session=session,
        sandbox=sandbox,
        event_queue=asyncio.Queue(queue_size),
        cancel_event=asyncio.Event(),
        resume_event=resume,
        paused_event=asyncio.Event(),
    )


async def drain(ctx, task, *, on_takeover=None):
    """Every event of the run, resuming takeovers (with `on_takeover`'s
    hand-off message), until the terminal event; then the run must end."""
    events = []
    while True:
        # A hang guard only: a worker's first run imports the agent library,
        # which takes a busy machine under the sanitizers most of a minute.
        event = await asyncio.wait_for(ctx.event_queue.get(), 120)
        events.append(event)
        if event.event_type == "TAKEOVER_STARTED":
            ctx.handoff_message = on_takeover(event) if on_takeover else None
            ctx.resume_event.set()
        if event.event_type in TERMINAL:
            break
    await asyncio.wait_for(task, 60)
    return events


async def run_agent(agent, ctx, **kw):
    task = asyncio.create_task(agent.run(ctx))
    return await drain(ctx, task, **kw)


def types(events):
    return [e.event_type for e in events]


@pytest.fixture
def agent_config():
    return config()


@pytest.fixture
def agent(model_server, agent_config):
    return AgentSAgent(agent_config)


# --- the whole loop on the real desktop ---------------------------------------------


@pytest.fixture
async def desktop_sandbox(e2b_live, probe_window):
    from mirel_computer_use.sandbox.e2b import E2BSandbox

    s = E2BSandbox(SimpleNamespace(e2b_api_key="e2b_test", sandbox_timeout=600, sandbox_image=None))
    await s.provision()
    yield s
    await s.destroy()


async def test_predicted_actions_land_on_the_desktop(agent, model_server, desktop_sandbox, probe_window):
    left, top, right, bottom = probe_window.pointer_area
    px, py = (left + right) // 2 - 41, (top + bottom) // 2 + 17
    tl, tt, tr, tb = probe_window.text_area
    tx, ty = (tl + tr) // 2, (tt + tb) // 3
    sx, sy = px + 60, py - 90
    steps = [
        Step('agent.click("The grey area on the left", 1, "left")', (px, py), usage=(1200, 80)),
        Step('agent.scroll("The grey area on the left", -2)', (sx, sy), usage=(1250, 85)),
        Step('agent.type("The text area on the right", "hello", False, True)', (tx, ty), usage=(1300, 90)),
        Step('agent.hotkey(["shift", ","])', usage=(1400, 30)),
        Step('agent.type(text="wörld=SUM(A1:A3)")', usage=(1500, 40)),
        Step("agent.done()", note="The task is complete.", usage=(1600, 10)),
    ]
    script(model_server, *steps)
    ctx = run_context(desktop_sandbox, prompt="Click the left area, then type into the right one")
    events = await run_agent(agent, ctx)

    assert types(events) == ["TASK_STARTED"] + ["STEP_COMPLETED"] * 6 + ["TASK_COMPLETED"]
    assert model_server.unanswered == []
    # The click and the scroll landed where the grounding model pointed (the
    # focus click on the text area is not recorded there), then the typed and
    # pressed text arrived.
    def pressed(ev):
        return [(e.button, e.x, e.y) for e in ev if e.kind == "press"]

    pointer = await asyncio.to_thread(probe_window.wait_for_events, lambda ev: len(pressed(ev)) >= 3)
    assert pressed(pointer) == [(1, px, py), (5, sx, sy), (5, sx, sy)]
    assert await asyncio.to_thread(probe_window.wait_for_text, "hello\n<wörld=SUM(A1:A3)") == "hello\n<wörld=SUM(A1:A3)"

    steps_events = events[1:7]
    assert [e.step_index for e in steps_events] == [1, 2, 3, 4, 5, 6]
    assert [e.action.type if e.action else None for e in steps_events] == ["click", "scroll", "type", "key", "type", None]
    assert steps_events[0].action == ActionDetail(
        type="click", coordinate=(px, py), raw={"type": "click", "x": px, "y": py, "button": "left"}
    )
    assert (steps_events[1].action.direction, steps_events[1].action.amount) == ("down", 2)
    assert steps_events[2].action.raw == {"type": "type", "text": "hello\n"}, "the focus point is not part of the action"
    assert steps_events[3].action.key == "shift+,"
    # Each step's screenshot is the desktop as the model saw it.
    for event, request in zip(steps_events, worker_requests(model_server)):
        images = request.images()
        assert images[-1]["source"]["data"] == event.screenshot_b64
        assert base64.b64decode(event.screenshot_b64).startswith(b"\x89PNG")
    # Usage: each step carries what its own model calls reported.
    for event, step in zip(steps_events, steps):
        assert (event.tokens_in, event.tokens_out) == step.tokens
    result = events[-1].result
    total_in, total_out = sum(s.tokens[0] for s in steps), sum(s.tokens[1] for s in steps)
    assert result.status == "COMPLETED"
    assert result.metadata["tokens_in"] == total_in and result.metadata["tokens_out"] == total_out
    assert result.metadata["tokens_total"] == total_in + total_out
    assert result.metadata["steps"] == 6
    assert result.metadata["model"] == MODEL
    assert result.metadata["cost_total"] == pytest.approx(sum(e.cost for e in steps_events))
    assert result.output == steps_events[-1].message


# --- events, results and usage ------------------------------------------------------


async def test_done_first(agent, model_server):
    script(model_server, Step("agent.done()", note="Nothing to do.", usage=(500, 7)))
    ctx = run_context(Desk())
    events = await run_agent(agent, ctx)
    started, step, completed = events
    assert (started.event_type, started.prompt) == ("TASK_STARTED", "Fill in the form")
    assert (step.event_type, step.step_index, step.action, step.reasoning) == ("STEP_COMPLETED", 1, None, None)
    assert "Nothing to do." in step.message and step.screenshot_b64 == base64.b64encode(TINY_PNG).decode()
    assert (step.tokens_in, step.tokens_out) == (500, 7)
    assert step.cost == pytest.approx(usage._compute_cost("claude-sonnet-4-6", 500, 7, 0, 0))
    result = completed.result
    assert (result.task_id, result.status, result.output, result.steps, result.error) == (ctx.session.task_id, "COMPLETED", step.message, [], None)
    assert list(result.metadata) == ["model", "steps", "tokens_in", "tokens_out", "tokens_total", "cost_total"]
    assert result.metadata["steps"] == 1
    assert all(e.task_id == ctx.session.task_id for e in events)
    assert usage._current.get() is None


async def test_steps_without_an_action(agent, model_server):
    script(
        model_server,
        Step("agent.wait(0.5)", usage=(100, 1)),
        Step('agent.click("OK", 1, "left")', (10, 20)),
        Step("agent.wait(0.5)", usage=(300, 3)),
        Step("agent.done()"),
    )
    desk = Desk()
    ctx = run_context(desk)
    events = await run_agent(agent, ctx)
    assert types(events) == [
        "TASK_STARTED",
        "SCREENSHOT", "STEP_COMPLETED",
        "STEP_COMPLETED",
        "SCREENSHOT", "STEP_COMPLETED",
        "STEP_COMPLETED", "TASK_COMPLETED",
    ]  # fmt: skip
    shot, reasoning = events[1], events[2]
    assert (shot.step_index, reasoning.step_index) == (0, 1)
    assert reasoning.screenshot_b64 is None and reasoning.action is None and "Go on" in reasoning.reasoning
    assert (reasoning.tokens_in, reasoning.tokens_out) == (100, 1)
    assert events[3].step_index == 1 and events[3].action.type == "click"
    assert (events[4].step_index, events[5].step_index) == (2, 2)  # screenshots count action steps too
    assert events[6].step_index == 2
    assert desk.actions() == [("click", 10, 20, "left")]
    assert ctx.noop_count == 1 and "Go on" in ctx._last_message


@pytest.mark.parametrize(
    ("call", "typed"),
    [
        ('agent.type("The name field", "Ada", False, False)', "Ada"),
        ('agent.type("The name field", "Ada", False, True)', "Ada\n"),
        # Pasted by the library (beyond ASCII): the same field and Enter.
        ('agent.type("The name field", "Ådä", False, False)', "Ådä"),
        ('agent.type("The name field", "Ådä", False, True)', "Ådä\n"),
    ],
    ids=["ascii", "ascii-enter", "pasted", "pasted-enter"],
)
async def test_a_typing_action_clicks_its_field_first(agent, model_server, call, typed):
    script(model_server, Step(call, (300, 40)), Step("agent.done()"))
    desk = Desk()
    await run_agent(agent, run_context(desk))
    assert desk.actions() == [("click", 300, 40), ("type", typed)]


async def test_text_too_long_to_type_is_refused_back_to_the_model_and_the_run_goes_on(agent, model_server):
    # The library tells the model its action was not valid and asks again.
    long_text, short_text = "x" * (TYPED_LIMIT + 1), "y" * TYPED_LIMIT
    model_server.script(message(text(plan(f"agent.type(text={long_text!r})"))), when=is_worker)
    script(model_server, Step(f"agent.type(text={short_text!r})"), Step("agent.done()"))
    desk = Desk()
    events = await run_agent(agent, run_context(desk))
    assert types(events) == ["TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert desk.actions() == [("type", short_text)]
    asked_again = worker_requests(model_server)[1]
    assert "Incorrect code" in asked_again.texts(role="user")[-1]


async def test_action_code_that_is_not_text_fails_the_task_before_any_action(model_server, monkeypatch):
    from mirel_computer_use.agent import agent_s

    class Library:
        def predict(self, instruction, observation):
            return {"plan": "Click OK."}, [b"import pyautogui; pyautogui.click(10, 20)"]

    monkeypatch.setattr(agent_s, "_build_agent", lambda model, config: Library())
    desk = Desk()
    events = await run_agent(AgentSAgent(config()), run_context(desk))
    assert types(events) == ["TASK_STARTED", "TASK_FAILED"]
    assert "action code must be text, got bytes" in events[-1].error
    assert desk.actions() == []


@pytest.mark.parametrize(
    ("steps", "fields", "expected", "error"),
    [
        (
            [Step("agent.fail()", note="This cannot be done.")],
            {},
            ["TASK_STARTED", "TASK_FAILED"],
            r"(?s)^Agent-S reported FAIL at step 1: \(Previous action verification\)\n.*This cannot be done\.\n.*agent\.fail\(\)",
        ),
        (
            [Step("agent.wait(1)")] * 10,
            {"agents_max_steps": 1, "repeated_noop_threshold": 0},
            ["TASK_STARTED"] + ["SCREENSHOT", "STEP_COMPLETED"] * 10 + ["TASK_FAILED"],
            "^step budget exhausted after 10 predictions$",
        ),
    ],
    ids=["fail", "budget"],
)
async def test_failed_runs(model_server, steps, fields, expected, error):
    script(model_server, *steps)
    agent = AgentSAgent(config(**fields))
    events = await run_agent(agent, run_context(Desk()))
    assert types(events) == expected
    assert re.search(error, events[-1].error)
    assert usage._current.get() is None


# --- model text is read, never run ---------------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [
        "agent.wait(__import__('os').system('id > {path}') or 1)",
        "open({path!r}, 'w').write('ran')",
    ],
    ids=["inside an action", "without an action"],
)
async def test_action_code_is_never_evaluated(agent, model_server, tmp_path, payload):
    # The library checks and translates every answer with eval: each of its
    # three format attempts, and its final translation, met this code.
    target = tmp_path / "ran"
    hostile = message(text(plan(payload.format(path=str(target)))))
    model_server.script(hostile, hostile, hostile, when=is_worker)
    script(model_server, Step("agent.done()"))
    desk = Desk()
    events = await asyncio.wait_for(run_agent(agent, run_context(desk)), 60)
    assert not target.exists()
    assert types(events) == ["TASK_STARTED", "SCREENSHOT", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert desk.actions() == [] and len(worker_requests(model_server)) == 4


@pytest.fixture
def grounding_agent(model_server):
    from mirel_computer_use.agent.agent_s import _build_agent

    AgentSAgent(config())
    return _build_agent(MODEL, config()).grounding_agent


@pytest.mark.parametrize(
    ("code", "translated"),
    [
        ('agent.hotkey(["ctrl", "s"])', "import pyautogui; pyautogui.hotkey('ctrl', 's')"),
        ("agent.wait(time=-2.5)", "import time; time.sleep(-2.5)"),
        ('agent.type(text="a\\nb)", enter=True)', "pyautogui.write('a\\nb)'); pyautogui.press('enter'); "),
        ("  agent.done()\n", "DONE"),
        (f"agent.type(text={'a' * TYPED_LIMIT!r})", f"pyautogui.write({'a' * TYPED_LIMIT!r}); "),
    ],
    ids=["positional", "keyword", "text", "blanks", "the longest text one action types"],
)
def test_the_library_translates_action_calls_without_eval(grounding_agent, code, translated):
    from gui_agents.s3.utils import common_utils

    obs = {"screenshot": TINY_PNG}
    assert common_utils.create_pyautogui_code(grounding_agent, code, obs).endswith(translated)
    assert grounding_agent.obs is obs


@pytest.mark.parametrize(
    ("code", "why"),
    [
        ("agent.wait(__import__('os').getpid())", "not a literal"),
        ("agent.wait((lambda: 1)())", "not a literal"),
        ("agent.wait(*[1])", "unpacked with \\*"),
        ("agent.wait(**{'time': 1})", "unpacked with \\*\\*"),
        ("agent.resize_coordinates([3, 4])", "agent.resize_coordinates is not one of the agent's actions"),
        ("agent.assign_screenshot({})", "not one of the agent's actions"),
        ("agent.__init__(None, 'linux', {}, {})", "not one of the agent's actions"),
        ("agent.notes.append('x')", "does not call an action of agent"),
        ("os.system('id')", "does not call an action of agent"),
        ("print(1)", "does not call an action of agent"),
        ("agent.wait", "not a call"),
        ("agent.wait(1); agent.wait(2)", "not one Python expression"),
        ("import os", "not one Python expression"),
        (b"agent.wait(1)", "not text"),
        # Text beyond what one action types, typed or pasted, whatever the action.
        (f"agent.type(text={'a' * (TYPED_LIMIT + 1)!r})", f"text is {TYPED_LIMIT + 1} characters long, and one type action types at most {TYPED_LIMIT}; nothing was typed"),
        (f"agent.type(text={'é' * TYPED_LIMIT!r}, enter=True)", f"text is {TYPED_LIMIT + 1} characters long"),
        (f"agent.open({'b' * (TYPED_LIMIT + 1)!r})", f"text is {TYPED_LIMIT + 1} characters long"),
        # Code longer than any action's is not read at all.
        (f"agent.type(text={'é' * 10**6!r}, enter=True)", f"action code of 1000031 characters, more than the {_MAX_ACTION_CODE_CHARS} that are read"),
    ],
)
def test_the_library_refuses_other_code(grounding_agent, code, why):
    from gui_agents.s3.utils import common_utils

    with pytest.raises(ValueError, match=f"^Agent-S action code refused \\(it is read, never run\\): .*{why}"):
        common_utils.create_pyautogui_code(grounding_agent, code, {"screenshot": TINY_PNG})


# Python 3.11 converts syntax trees with one depth counter for the whole
# interpreter: two threads converting at once make either fail ("AST
# constructor recursion depth mismatch"), a host's own parse included. The
# library's check runs in the prediction thread; its code is parsed on the
# run's loop thread. Python's compile() announces each parse to audit hooks.
PARSED_IN: list[tuple[str, int]] = []
AUDITING: list[bool] = []


def _note_parse(event, args):
    if event == "compile" and isinstance(args[0], (str, bytes)) and "mrcu-parse-probe" in str(args[0]):
        PARSED_IN.append((str(args[0]), threading.get_ident()))


async def test_action_code_of_a_run_is_parsed_on_its_loop_thread(grounding_agent):
    from gui_agents.s3.utils import common_utils

    from mirel_computer_use.agent._model_calls import _calls, _ModelCalls

    if not AUDITING:  # an audit hook stays for the life of the process
        sys.addaudithook(_note_parse)
        AUDITING.append(True)
    PARSED_IN.clear()
    loop = asyncio.get_running_loop()
    token = _calls.set(_ModelCalls(loop))
    try:
        context = contextvars.copy_context()
    finally:
        _calls.reset(token)
    code = 'agent.type(text="mrcu-parse-probe")'
    translated = await loop.run_in_executor(
        None, context.run, common_utils.create_pyautogui_code, grounding_agent, code, {"screenshot": TINY_PNG}
    )
    assert "mrcu-parse-probe" in translated
    assert PARSED_IN and {thread for _, thread in PARSED_IN} == {threading.get_ident()}


# The prediction thread's wait for that parse, on a loop driven by hand: a
# loop that stops (run_until_complete returned) or closes with the parse
# still queued never answers, and a thread left waiting keeps the
# interpreter from exiting. The run's end wakes the wait with the run's end;
# a loop that no longer runs has the code parsed in the thread. The loop
# tells when the thread has queued its parse, and blocks meanwhile, so the
# parse is still queued when the scenario goes on.
PARSE_WAIT = """
import asyncio, concurrent.futures, contextvars, os, sys, threading
sys.path.insert(0, {tests!r})
from test_agent_s_run import MODEL, TINY_PNG, config
from gui_agents.s3.utils import common_utils
from mirel_computer_use.agent._model_calls import _RunEnded, _calls, _ModelCalls
from mirel_computer_use.agent.agent_s import AgentSAgent, _build_agent

watchdog = threading.Timer(60, lambda: (print("still running", flush=True), os._exit(3)))
watchdog.daemon = True
watchdog.start()
queued = threading.Event()

class Loop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        queued.set()
        return handle

AgentSAgent(config())
agent = _build_agent(MODEL, config()).grounding_agent
loop = Loop()
calls = _ModelCalls(loop)
token = _calls.set(calls)
context = contextvars.copy_context()
_calls.reset(token)
predict = concurrent.futures.ThreadPoolExecutor(1)  # joined at exit, as the run's own

def translate():
    try:
        code = common_utils.create_pyautogui_code(agent, 'agent.type(text="hello")', {{"screenshot": TINY_PNG}})
        return "parsed" if "hello" in code else code
    except _RunEnded:
        return "run ended"

def start():
    return predict.submit(context.run, translate)

async def main(then):
    prediction = start()
    assert queued.wait(10), "the thread queued no parse"
    then()
    return prediction

{scenario}
try:
    print(prediction.result(timeout=10), flush=True)
except concurrent.futures.TimeoutError:
    print("waiting", flush=True)
"""

PARSE_WAIT_SCENARIOS = {
    "run ended before": ("run ended", "calls.close()\nprediction = start()"),
    "run ended during": ("run ended", "prediction = loop.run_until_complete(main(calls.close))"),
    "loop stopped": ("parsed", "prediction = loop.run_until_complete(main(lambda: None))"),
    "loop closed": ("parsed", "prediction = loop.run_until_complete(main(lambda: None))\nloop.close()"),
}


@pytest.mark.parametrize("scenario", PARSE_WAIT_SCENARIOS)
def test_a_parse_for_a_run_that_ended_or_a_loop_that_stopped_never_waits(model_server, run_python, scenario):
    expected, steps = PARSE_WAIT_SCENARIOS[scenario]
    out = run_python(PARSE_WAIT.format(tests=str(Path(__file__).parent), scenario=steps)).stdout
    assert out.splitlines()[-1] == expected


def test_every_library_module_holds_the_reading_translation(grounding_agent):
    import sys

    from mirel_computer_use.agent.agent_s import _create_pyautogui_code

    holders = {
        name: module.create_pyautogui_code
        for name, module in list(sys.modules.items())
        if name.startswith("gui_agents.") and hasattr(module, "create_pyautogui_code")
    }
    assert {"gui_agents.s3.utils.common_utils", "gui_agents.s3.utils.formatters", "gui_agents.s3.agents.worker"} <= set(holders)
    assert all(fn is _create_pyautogui_code for fn in holders.values())


# --- a model that answers but never acts --------------------------------------------


@pytest.fixture
def no_library_pauses(monkeypatch):
    # The library sleeps a second after each failed attempt of its own.
    from gui_agents.s3.utils import common_utils

    monkeypatch.setattr(common_utils, "time", SimpleNamespace(sleep=lambda seconds: None))


def answer_body(content):
    return {
        "id": "msg_x", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6", "content": content,
        "stop_reason": "end_turn", "stop_sequence": None, "usage": {"input_tokens": 50, "output_tokens": 0},
    }  # fmt: skip


@pytest.mark.parametrize(
    ("answer", "error"),
    [
        (Answer(200, answer_body([])), "the model's answer held no content"),
        (Answer(200, answer_body([text("  ")])), "the model's answer held no text"),
        (
            Answer(200, b"<html><body><h1>502 Bad Gateway</h1></body></html>", {"content-type": "text/html"}),
            "the model's answer is not a model's answer: '<html><body><h1>502 Bad Gateway",
        ),
    ],
    ids=["no content", "blank text", "html page"],
)
async def test_an_answer_that_is_no_answer_is_a_failed_call(agent, model_server, no_library_pauses, answer, error):
    model_server.fallback = answer
    ctx = run_context(Desk())
    ctx._auto_resume = True
    events = await asyncio.wait_for(run_agent(agent, ctx), 60)
    assert types(events) == ["TASK_STARTED"] + ["SCREENSHOT"] * 2 + ["TASK_FAILED"]
    assert events[-1].error.startswith("Every model call of 3 predictions in a row failed. Last error: " + error)
    assert len(model_server.requests) == 3  # one call per prediction, not the library's nine


# Hostile model text of a megabyte, each shape seconds of parsing on the
# run's loop: refused unparsed as an answer that is no answer, so each
# prediction ends and the model is asked again, and three in a row end the
# run. A ticker on the same loop shows the loop never stalled for long.
HOSTILE_CODE = {
    "a literal of 250000 items": "pyautogui.write({" + "1:1," * 250_000 + "})",
    "a chain of comparisons": "pyautogui.write(1" + "<1" * 500_000 + ")",
    "a list of 500000 items": "agent.type([" + "1," * 500_000 + "])",
}
LONGEST_TYPED = "\\U000e0001" * TYPED_LIMIT  # each character written as a ten-character escape


async def tick(ticks):
    """Sleeps 10 ms at a time until cancelled, appending to `ticks` the time
    between each two wake-ups."""
    last = time.monotonic()
    while True:
        await asyncio.sleep(0.01)
        now = time.monotonic()
        ticks.append(now - last)
        last = now


async def test_action_code_too_long_to_read_is_refused_unparsed_and_the_loop_keeps_running(agent, model_server, no_library_pauses):
    # What holds the loop in any run is done before the ticks count: the
    # first priced call imports litellm (building its pydantic classes holds
    # the interpreter for tenths of a second), and the first answer waits
    # until the run's first call has made its client (loading the CA store).
    usage._compute_cost("claude-sonnet-4-6", 1, 1, 0, 0)
    release = threading.Event()
    first, *rest = (message(text(plan(code))) for code in HOSTILE_CODE.values())
    model_server.script(lambda req: (release.wait(10), first)[1], *rest, when=is_worker)
    desk = Desk()
    ctx = run_context(desk)
    task = asyncio.create_task(agent.run(ctx))
    ticks = []
    ticker = asyncio.create_task(tick(ticks))
    try:
        await model_server.arrived(1)
        ticks.clear()
        release.set()
        events = await asyncio.wait_for(drain(ctx, task), 120)
    finally:
        release.set()
        ticker.cancel()
    assert ticks and max(ticks) < 1.0, f"the loop stalled for {max(ticks):.2f} s"
    assert types(events) == ["TASK_STARTED"] + ["SCREENSHOT"] * 2 + ["TASK_FAILED"]
    last = list(HOSTILE_CODE.values())[-1]
    assert events[-1].error == (
        "Every model call of 3 predictions in a row failed. Last error: the model's answer held action code of "
        f"{len(last)} characters, more than the {_MAX_ACTION_CODE_CHARS} that are read"
    )
    assert len(worker_requests(model_server)) == 3 and model_server.unanswered == []
    assert desk.actions() == []


async def test_the_longest_honest_typing_is_read_after_a_refused_answer(agent, model_server, no_library_pauses):
    model_server.script(message(text(plan(HOSTILE_CODE["a list of 500000 items"]))), when=is_worker)
    script(
        model_server,
        Step(f'agent.type("The text area", "{LONGEST_TYPED}", True, False)', (400, 300)),
        Step("agent.done()"),
    )
    desk = Desk()
    events = await asyncio.wait_for(run_agent(agent, run_context(desk)), 60)
    assert types(events) == ["TASK_STARTED", "SCREENSHOT", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    typed = "\U000e0001" * TYPED_LIMIT
    assert desk.actions() == [("type", typed)]  # cleared first: no focus click
    assert events[2].action.text == typed


async def test_a_model_that_answers_without_acting_fails_the_task(agent, model_server, no_library_pauses):
    # Prose without code, under the default settings, with every takeover
    # resumed at once as run_once does.
    model_server.fallback = message(text("I can see the desktop. Let me think about what to do next."))
    ctx = run_context(Desk())
    ctx._auto_resume = True
    events = await asyncio.wait_for(run_agent(agent, ctx), 60)
    kinds = types(events)
    assert kinds[-1] == "TASK_FAILED" and kinds.count("TAKEOVER_STARTED") == 1
    assert kinds.count("SCREENSHOT") == 12 <= 20 and len(model_server.requests) <= 60
    assert events[-1].error == (
        "Agent-S gave no usable action in 12 predictions in a row (repeated_noop_threshold of 6 reached twice) "
        "with nobody to take over; the task ends here"
    )


@pytest.mark.parametrize(
    ("steps", "auto_resume", "takeovers", "ends"),
    [
        (["agent.wait(1)"] * 2 + ['agent.hotkey(["ctrl", "s"])'] + ["agent.wait(1)"] * 2, True, 2, "TASK_COMPLETED"),
        (["agent.wait(1)"] * 4, False, 2, "TASK_COMPLETED"),
        (["agent.wait(1)"] * 4, True, 1, "TASK_FAILED"),
    ],
    ids=["an action between", "attended", "in a row, unattended"],
)
async def test_a_second_noop_takeover_ends_only_an_unattended_run_without_progress(model_server, steps, auto_resume, takeovers, ends):
    script(model_server, *[Step(call) for call in steps], Step("agent.done()"))
    ctx = run_context(Desk())
    ctx._auto_resume = auto_resume
    events = await asyncio.wait_for(run_agent(AgentSAgent(config(repeated_noop_threshold=2)), ctx), 30)
    assert types(events).count("TAKEOVER_STARTED") == takeovers
    assert types(events)[-1] == ends


async def test_screenshot_error_fails_the_task(agent, model_server):
    desk = Desk()
    desk.screenshot_error = RuntimeError("display is gone")
    events = await run_agent(agent, run_context(desk))
    assert types(events) == ["TASK_STARTED", "TASK_FAILED"]
    assert events[-1].error == "display is gone"
    assert model_server.requests == []


@pytest.mark.parametrize(("shot", "size", "error"), HOSTILE_SCREENS.values(), ids=HOSTILE_SCREENS.keys())
async def test_a_screenshot_or_screen_no_desktop_has_fails_the_task_before_the_model_sees_it(agent, model_server, shot, size, error):
    desk = Desk()
    desk.shot = TINY_PNG if shot is None else shot
    desk.size = size or desk.size
    events = await run_agent(agent, run_context(desk))
    assert types(events) == ["TASK_STARTED", "TASK_FAILED"]
    assert re.search(error, events[-1].error)
    assert model_server.requests == []


async def test_cancel_signal_before_a_step(agent, model_server):
    ctx = run_context(Desk())
    ctx.cancel_event.set()
    events = await run_agent(agent, ctx)
    assert types(events) == ["TASK_STARTED", "TASK_CANCELLED"]
    assert model_server.requests == []


@pytest.mark.parametrize("signal", ["given", "made when first read"])
async def test_cancel_signal_during_a_prediction_lets_the_step_finish(agent, model_server, signal):
    ctx = run_context(Desk())
    if signal != "given":
        del ctx.cancel_event  # as the runner builds a context
    release = threading.Event()

    def held(req):
        release.wait(10)
        return message(text(plan('agent.hotkey(["ctrl", "s"])')))

    model_server.script(held, when=is_worker)
    task = asyncio.create_task(agent.run(ctx))
    await model_server.arrived(1)
    # The agent's checks of the signal make none.
    assert ("cancel_event" in vars(ctx)) is (signal == "given")
    ctx.cancel_event.set()
    release.set()
    events = await drain(ctx, task)
    assert types(events) == ["TASK_STARTED", "STEP_COMPLETED", "TASK_CANCELLED"]
    assert ctx.sandbox.actions() == [("keypress", ["ctrl", "s"])]


@pytest.mark.parametrize("consumer", ["reading", "gone"])
async def test_cancelling_the_task_puts_the_terminal_event_without_blocking(agent, model_server, consumer):
    release = threading.Event()
    model_server.script(lambda req: (release.wait(10), message(text(plan("agent.done()"))))[1], when=is_worker)
    ctx = run_context(Desk(), queue_size=1)
    task = asyncio.create_task(agent.run(ctx))
    await model_server.arrived(1)  # TASK_STARTED fills the queue; the run waits in the prediction
    task.cancel()
    started = time.monotonic()
    if consumer == "reading":
        first = await ctx.event_queue.get()
        last = await asyncio.wait_for(ctx.event_queue.get(), 5)
        assert (first.event_type, last.event_type) == ("TASK_STARTED", "TASK_CANCELLED")
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    assert time.monotonic() - started < 5
    if consumer == "gone":
        assert [ctx.event_queue.get_nowait().event_type] == ["TASK_STARTED"] and ctx.event_queue.empty()
    assert usage._current.get() is None


async def test_interrupts_pass_without_a_terminal_event(agent, model_server):
    desk = Desk()
    desk.screenshot_error = KeyboardInterrupt()
    ctx = run_context(desk)
    with pytest.raises(KeyboardInterrupt):
        await agent.run(ctx)
    assert [ctx.event_queue.get_nowait().event_type] == ["TASK_STARTED"] and ctx.event_queue.empty()


async def test_usage_of_overlapping_runs_stays_apart(model_server):
    # Two runs at once on two desks, answered by model id.
    for model_id, tokens in (("claude-sonnet-4-6", (1000, 100)), ("claude-haiku-4-5", (7, 1))):
        server_step = message(text(plan("agent.hotkey(['ctrl', 's'])")), usage=tokens)
        done = message(text(plan("agent.done()")), usage=tokens)
        model_server.script(server_step, done, when=lambda r, m=model_id: r.model == m)
    a = AgentSAgent(config(model="anthropic/claude-sonnet-4-6"))
    b = AgentSAgent(config(model="anthropic/claude-haiku-4-5"))
    ca, cb = run_context(Desk()), run_context(Desk())
    cb.session.model = "anthropic/claude-haiku-4-5"
    ea, eb = await asyncio.gather(run_agent(a, ca), run_agent(b, cb))
    assert ea[-1].result.metadata["tokens_in"] == 2000
    assert eb[-1].result.metadata["tokens_in"] == 14


async def test_spans_of_the_task_its_predictions_and_actions(agent, model_server, trace_spans):
    script(model_server, Step("agent.wait(1)"), Step('agent.hotkey(["ctrl", "s"])'), Step("agent.done()"))
    ctx = run_context(Desk())
    await run_agent(agent, ctx)
    spans = trace_spans.get_finished_spans()
    [task] = [s for s in spans if s.name == "mrcu.task"]
    assert dict(task.attributes) == {"task_id": ctx.session.task_id}
    steps = [s for s in spans if s.name == "mrcu.agent.step"]
    assert [s.attributes["step_index"] for s in steps] == [1, 1, 2]
    [action] = [s for s in spans if s.name == "mrcu.sandbox.action"]
    assert dict(action.attributes) == {"action": "key"}
    assert all(s.parent.span_id == task.context.span_id for s in steps + [action])


# --- a model that fails, or never answers ----------------------------------------------


def predict_threads():
    return [t for t in threading.enumerate() if t.name.startswith("mrcu-agents-predict")]


@pytest.mark.parametrize(
    ("answer", "says"),
    [
        (error(401, "invalid x-api-key", kind="authentication_error"), "invalid x-api-key"),
        (error(403, "no access to this model", kind="permission_error"), "no access to this model"),
        (None, "ANTHROPIC_API_KEY must be provided"),
    ],
    ids=["401", "403", "no key"],
)
async def test_a_refused_key_fails_the_task_at_once(agent, model_server, monkeypatch, answer, says):
    # The library turns a failed call into an empty answer: without a look
    # at the calls, a wrong key gave endless steps without an action.
    if answer is None:
        monkeypatch.delenv("ANTHROPIC_API_KEY")
    else:
        model_server.fallback = answer
    started = time.monotonic()
    events = await asyncio.wait_for(run_agent(agent, run_context(Desk())), 20)
    assert types(events) == ["TASK_STARTED", "TASK_FAILED"]
    assert says in events[-1].error
    assert len(model_server.requests) == (0 if answer is None else 1)
    assert time.monotonic() - started < 10
    assert usage._current.get() is None and usage._calls.get() is None


@pytest.mark.parametrize(
    "answer",
    [error(429, "slow down", kind="rate_limit_error"), error(500, "boom")],
    ids=["429", "500"],
)
async def test_a_model_that_keeps_failing_fails_the_task(agent, model_server, answer):
    # Each failed prediction takes the library ~12 s of its own retries.
    model_server.fallback = answer
    events = await asyncio.wait_for(run_agent(agent, run_context(Desk())), 90)
    assert types(events)[-1] == "TASK_FAILED" and types(events).count("SCREENSHOT") == 2
    assert events[-1].error.startswith("Every model call of 3 predictions in a row failed. Last error: Error code: ")
    assert answer.body["error"]["message"] in events[-1].error
    assert len(model_server.requests) == 3 * 9  # three predictions of the library's 3 x 3 attempts


async def test_a_prediction_that_recovers_is_no_failure(agent, model_server):
    # One failed call that the library's next attempt mends.
    model_server.script(error(500, "blip"), when=is_worker)
    script(model_server, Step('agent.hotkey(["ctrl", "s"])'), Step("agent.done()"))
    events = await asyncio.wait_for(run_agent(agent, run_context(Desk())), 30)
    assert types(events) == ["TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]


async def test_cancelling_a_run_ends_its_prediction_and_thread(agent, model_server):
    # A model that fails slowly: the library would retry it for a while.
    model_server.fallback = lambda req: (time.sleep(0.5), error(500, "slow boom"))[1]
    task = asyncio.create_task(agent.run(run_context(Desk())))
    await model_server.arrived(1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    deadline = time.monotonic() + 3
    while predict_threads() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert predict_threads() == []
    await asyncio.sleep(2.5)  # the library would have tried again after 1 s
    assert len(model_server.requests) == 1, "no model call after the run was cancelled"


RUN_SYNC = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from runtime_kit import SandboxScript, ScriptedSandbox
from mirel_computer_use import MirelComputerUseClient, MirelComputerUseConfig, MirelTimeoutError
from mirel_computer_use.registry import register_sandbox

watchdog = threading.Timer(60, lambda: (print("run_sync still running", flush=True), __import__("os")._exit(3)))
watchdog.daemon = True
watchdog.start()
script = SandboxScript()
register_sandbox("scripted", lambda config: ScriptedSandbox(config, script))
client = MirelComputerUseClient(MirelComputerUseConfig(sandbox="scripted", agent="agents", artifact="local",
                                                       local_artifact_dir={store!r}, agents_step_delay=0))
started = time.monotonic()
try:
    client.run_sync("Fill in the form", timeout=3)
except MirelTimeoutError:
    pass
took = time.monotonic() - started  # the watchdog above bounds it: a busy machine is slow to import the agent
assert script.live() == [], "the desktop was left running"
print("returned", round(took, 1), flush=True)
"""


def test_run_sync_returns_within_its_time_out_when_the_model_never_answers(model_server, run_python, tmp_path):
    # The prediction waited in the loop's default executor, so asyncio.run
    # (inside run_sync) waited for a thread blocked on the model for good.
    model_server.fallback = NEVER
    out = run_python(RUN_SYNC.format(tests=str(Path(__file__).parent), store=str(tmp_path / "store")))
    assert "returned" in out.stdout
    assert len(model_server.requests) == 1


# A run on a loop driven by hand (run_until_complete) that stops during a
# model call, by a Ctrl-C, by loop.stop() or by loop.stop() and close(): the
# request stays queued on a loop that never runs again, and the prediction
# thread waiting for it is one that the interpreter's exit joins. The script
# ends there, and the interpreter has to exit.
LOOP_LEFT = """
import asyncio, signal, sys
sys.path.insert(0, {tests!r})
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C as in a terminal
{imports}
from test_agent_s_run import Desk, config, run_context
from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS, AgentSAgent

agent = AgentSAgent(config())
loop = {new_loop}

def command():
    line = sys.stdin.readline()
    if not line:
        loop.remove_reader(sys.stdin.fileno())
    elif line.strip() == "stop":
        loop.stop()

async def main():
    loop.add_reader(sys.stdin.fileno(), command)
    await agent.run(run_context(Desk()))

try:
    loop.run_until_complete(main())
except KeyboardInterrupt:
    print("interrupted", flush=True)
except RuntimeError as error:
    print("stopped:", error, flush=True)
{after}
print("script ended", flush=True)
"""

LOOP_ENDS = {
    "ctrl-c": ("interrupted", ""),
    "loop stopped": ("stopped: Event loop stopped before Future completed.", ""),
    "loop closed": ("stopped: Event loop stopped before Future completed.", "loop.remove_reader(sys.stdin.fileno())\nloop.close()"),
}


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("end", LOOP_ENDS)
def test_the_interpreter_exits_after_a_loop_left_during_a_model_call(model_server, start_python, end, loop):
    import signal
    import subprocess

    if loop == "uvloop":
        pytest.importorskip("uvloop")
    model_server.fallback = NEVER
    said, after = LOOP_ENDS[end]
    child = start_python(
        LOOP_LEFT.format(
            tests=str(Path(__file__).parent),
            imports="import uvloop" if loop == "uvloop" else "",
            new_loop="uvloop.new_event_loop()" if loop == "uvloop" else "asyncio.new_event_loop()",
            after=after,
        )
    )
    model_server.wait_for(1, timeout=60)  # the prediction's model call is under way
    if end == "ctrl-c":
        from conftest import wait_until_waiting

        wait_until_waiting(child)  # its loop waits for the answer
        child.send_signal(signal.SIGINT)
    else:
        child.stdin.write("stop\n")
        child.stdin.flush()
    try:
        out, err = child.communicate(timeout=60)  # a hang guard: the test waits for the exit itself
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the interpreter never exited after {out!r}:\n{err[-3000:]}")
    assert (child.returncode, out.splitlines(), err) == (0, [said, "script ended"], "")


# --- takeovers ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fields", "steps", "reason", "before"),
    [
        ({"agents_max_steps": 2}, [Step('agent.hotkey(["ctrl", "a"])'), Step('agent.hotkey(["ctrl", "c"])')], "POLICY_TRIGGERED", 2),
        ({"repeated_noop_threshold": 2}, [Step("agent.wait(1)"), Step("agent.wait(1)")], "POLICY_TRIGGERED", 4),
        ({}, [Step('agent.hotkey(["ctrl", "a"])', note="I am STUCK on this dialog.")], "AGENT_REQUESTED", 1),
    ],
    ids=["max steps", "repeated no-ops", "stuck phrase"],
)
async def test_policy_takeovers(model_server, fields, steps, reason, before):
    script(model_server, *steps, Step("agent.done()"))
    agent = AgentSAgent(config(**fields))
    ctx = run_context(Desk())
    events = await run_agent(agent, ctx)
    kinds = types(events)
    at = kinds.index("TAKEOVER_STARTED")
    assert at == 1 + before
    assert events[at].reason == reason and events[at].stream_url == "http://127.0.0.1:1/vnc.html"
    assert kinds[at + 1] == "TAKEOVER_RESUMED"
    assert kinds.count("TAKEOVER_STARTED") == 1
    assert kinds[-1] == "TASK_COMPLETED"
    assert ctx.session.prompt == "Fill in the form", "a takeover without a message changes nothing"


async def test_max_steps_takeover_repeats_per_epoch(model_server):
    script(model_server, *[Step(f'agent.hotkey(["ctrl", "{k}"])') for k in "abcde"], Step("agent.done()"))
    agent = AgentSAgent(config(agents_max_steps=2))
    events = await run_agent(agent, run_context(Desk()))
    kinds = types(events)
    assert kinds.count("TAKEOVER_STARTED") == 2
    assert [e.step_index for e in events if e.event_type == "STEP_COMPLETED"] == [1, 2, 3, 4, 5, 6]
    assert events[-1].result.metadata["steps"] == 6


async def test_caller_takeover_after_the_current_step(agent, model_server):
    script(model_server, Step('agent.hotkey(["ctrl", "s"])'), Step("agent.done()"))
    ctx = run_context(Desk())
    ctx.resume_event.clear()
    events = await run_agent(agent, ctx)
    assert types(events)[:4] == ["TASK_STARTED", "STEP_COMPLETED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED"]
    assert events[2].reason == "CALLER_INITIATED"


async def test_takeover_started_carries_the_last_message_of_a_step_without_action(model_server):
    script(
        model_server,
        Step("agent.wait(1)", note="Waiting for the page."),
        Step('agent.hotkey(["ctrl", "a"])', note="please help me here"),
        Step("agent.done()"),
    )
    agent = AgentSAgent(config())
    events = await run_agent(agent, run_context(Desk()))
    started = next(e for e in events if e.event_type == "TAKEOVER_STARTED")
    assert started.reason == "AGENT_REQUESTED"
    assert "Waiting for the page." in started.message and "please help" not in started.message


async def test_cancel_during_a_takeover_ends_the_run(agent, model_server):
    script(model_server, Step('agent.hotkey(["ctrl", "a"])', note="I need help with this."))
    ctx = run_context(Desk())
    task = asyncio.create_task(agent.run(ctx))
    seen = []
    while not seen or seen[-1] != "TAKEOVER_STARTED":
        seen.append((await asyncio.wait_for(ctx.event_queue.get(), 30)).event_type)
    ctx.cancel_event.set()
    last = await asyncio.wait_for(ctx.event_queue.get(), 10)
    await asyncio.wait_for(task, 10)
    assert seen + [last.event_type] == ["TASK_STARTED", "STEP_COMPLETED", "TAKEOVER_STARTED", "TASK_CANCELLED"]
    assert ctx.event_queue.empty() and len(worker_requests(model_server)) == 1


async def test_hand_off_reaches_the_model(agent, model_server, captured_logs):
    script(model_server, Step('agent.hotkey(["ctrl", "a"])', note="I'm stuck."), Step('agent.hotkey(["ctrl", "b"])', note="I am stuck again."), Step("agent.done()"))
    ctx = run_context(Desk())
    messages = iter(["Use the blue Save button", "Then close the dialog"])
    events = await run_agent(agent, ctx, on_takeover=lambda event: next(messages))
    resumed = [e for e in events if e.event_type == "TAKEOVER_RESUMED"]
    assert [e.message for e in resumed] == ["Use the blue Save button", "Then close the dialog"]
    expected = "Fill in the form\n\n[HUMAN GUIDANCE]: Use the blue Save button\n\n[HUMAN GUIDANCE]: Then close the dialog"
    assert ctx.session.prompt == expected and ctx.handoff_message is None
    first, second, third = worker_requests(model_server)
    assert "[HUMAN GUIDANCE]" not in first.system
    assert "[HUMAN GUIDANCE]: Use the blue Save button" in second.system
    assert expected in third.system
    # One task: steps go on counting, usage adds up over the whole run.
    assert [e.step_index for e in events if e.event_type == "STEP_COMPLETED"] == [1, 2, 3]
    assert events[-1].result.metadata["tokens_in"] == 300
    assert [l for l in captured_logs if l["event"] == "handoff_not_delivered"] == []


async def test_a_hand_off_that_cannot_be_encoded_reaches_the_model_escaped(agent, model_server):
    # A lone surrogate made every later request fail before it was sent.
    script(model_server, Step('agent.hotkey(["ctrl", "a"])', note="I'm stuck."), Step("agent.done()"))
    ctx = run_context(Desk())
    events = await asyncio.wait_for(run_agent(agent, ctx, on_takeover=lambda event: "Use the \ud800 key"), 30)
    assert types(events)[-1] == "TASK_COMPLETED"
    assert "[HUMAN GUIDANCE]: Use the \\ud800 key" in worker_requests(model_server)[1].system


async def test_a_handoff_the_task_ended_before_delivering_is_logged(agent, model_server, captured_logs):
    script(model_server, Step('agent.hotkey(["ctrl", "a"])', note="I'm stuck."), Step("agent.done()"))
    desk = Desk()

    def hand_off(event):
        desk.screenshot_error = RuntimeError("display is gone")  # the next step fails before its prediction
        return "Use the blue Save button"

    events = await asyncio.wait_for(run_agent(agent, run_context(desk), on_takeover=hand_off), 30)
    assert types(events)[-1] == "TASK_FAILED" and len(worker_requests(model_server)) == 1
    lost = [l for l in captured_logs if l["event"] == "handoff_not_delivered"]
    assert [(l["messages"], l["log_level"]) for l in lost] == [(1, "warning")]


@pytest.mark.parametrize(("auto_resume", "ends"), [(True, "TASK_FAILED"), (False, "TASK_COMPLETED")], ids=["auto-resumed", "attended"])
async def test_step_budget_reached_again_with_nobody_to_take_over(model_server, auto_resume, ends):
    script(model_server, *[Step(f'agent.hotkey(["ctrl", "{k}"])') for k in "abcde"], Step("agent.done()"))
    ctx = run_context(Desk())
    ctx._auto_resume = auto_resume
    events = await asyncio.wait_for(run_agent(AgentSAgent(config(agents_max_steps=2)), ctx), 30)
    kinds = types(events)
    assert kinds.count("TAKEOVER_STARTED") == (1 if auto_resume else 2)
    assert kinds[-1] == ends
    if auto_resume:
        assert kinds.count("STEP_COMPLETED") == 4
        assert events[-1].error == "step budget of 2 steps (agents_max_steps) reached a second time with nobody to take over; the task ends here"


# --- construction ---------------------------------------------------------------------


def test_the_registry_builds_a_new_agent_per_resolution():
    from mirel_computer_use.registry import get_registry

    cfg = config()
    first, second = (get_registry().resolve_agent("agents", cfg) for _ in range(2))
    assert type(first) is type(second) is AgentSAgent and first is not second
    assert first._config is cfg


def test_construction_installs_the_usage_engine_once(model_server):
    import gui_agents.s3.core.mllm as mllm

    AgentSAgent(config())
    engine = mllm.LMMEngineAnthropic
    assert engine is usage._TrackingAnthropicEngine
    second = AgentSAgent(config(agents_platform="windows"))
    assert mllm.LMMEngineAnthropic is engine
    assert second._config.agents_platform == "windows"


@pytest.mark.parametrize(
    ("blocked", "message"),
    [
        ("gui_agents", "gui-agents package is required for agent='agents'. " + install_hint("agents")),
        ("anthropic", "(needed by agent='agents'). " + install_hint("agents")),
        ("backoff", "(needed by agent='agents'). " + install_hint("agents")),
    ],
)
def test_construction_without_a_package(run_python, blocked, message):
    run_python(
        f"""
        from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS, AgentSAgent
        from mirel_computer_use.agent import _model_calls as usage
        from mirel_computer_use.config import MirelComputerUseConfig
        try:
            AgentSAgent(MirelComputerUseConfig(agent="agents"))
        except ImportError as e:
            assert {message!r} in str(e), str(e)
            assert isinstance(e.__cause__, ImportError)
        else:
            raise SystemExit("expected ImportError")
        assert usage._INSTALLED is False
        """,
        block=[blocked],
    )


def test_library_without_agent_modules_fails_the_task(run_python):
    run_python(
        """
        import asyncio, base64
        from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS, AgentSAgent
        from mirel_computer_use.config import MirelComputerUseConfig
        from mirel_computer_use.types import AgentSession, RunContext

        class Desk:
            shots = 0
            async def screenshot(self, text=None):
                Desk.shots += 1

        async def main():
            resume = asyncio.Event(); resume.set()
            ctx = RunContext(session=AgentSession("s", "t", "p", "anthropic/m"), sandbox=Desk(), event_queue=asyncio.Queue(),
                             cancel_event=asyncio.Event(), resume_event=resume, paused_event=asyncio.Event())
            await AgentSAgent(MirelComputerUseConfig(agent="agents")).run(ctx)
            events = [ctx.event_queue.get_nowait() for _ in range(ctx.event_queue.qsize())]
            assert [e.event_type for e in events] == ["TASK_STARTED", "TASK_FAILED"], events
            assert events[1].error.startswith("AgentS3 (gui-agents>=0.3.0) is required"), events[1].error
            assert Desk.shots == 0

        asyncio.run(main())
        """,
        block=["gui_agents.s3.agents.agent_s"],
    )


# --- through the agent runtime ----------------------------------------------------------


async def test_a_task_through_the_runner_on_the_real_desktop(model_server, e2b_live, probe_window, fake_recorder, tmp_path):
    from runtime_kit import run_task

    from mirel_computer_use.agent.runner import AgentRunner
    from mirel_computer_use.registry import get_registry
    from mirel_computer_use.types import SandboxDisposition

    tl, tt, tr, tb = probe_window.text_area
    script(
        model_server,
        Step('agent.type("The text area", "from the runner", False, False)', ((tl + tr) // 2, (tt + tb) // 2)),
        Step("agent.done()", note="Typed it."),
    )
    cfg = config(sandbox="e2b", e2b_api_key="e2b_test", local_artifact_dir=str(tmp_path / "artifacts"))
    runner = AgentRunner(cfg, get_registry().resolve_artifact("local", cfg), str(uuid.uuid4()))
    runner.set_disposition(SandboxDisposition.SNAPSHOT)
    try:
        await runner.prepare()
        events, ctx, _ = await run_task(runner, "Type a greeting")
    finally:
        token = await runner.finalize(SandboxDisposition.SNAPSHOT)
    assert await asyncio.to_thread(probe_window.wait_for_text, "from the runner") == "from the runner"
    assert types(events) == ["TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    result = events[-1].result
    assert result.status == "COMPLETED" and len(result.screenshot_urls) == 2
    assert result.metadata["tokens_in"] == (100 + 2 * 10) + 100  # worker and two groundings, then the worker
    # The agent captures no conversation: the token names a snapshot only.
    assert token is result.resume_token and token.history_ref is None
    assert ctx._captured_history is None
