"""Translation of the cua-agent framework's results into task events.

Two sources of input: the results the real framework yielded, captured once
from cua-agent and stored (tests/cua_capture.py), and the edge forms the
translation must accept or degrade gracefully on.
"""

import datetime as dt
import json
from types import SimpleNamespace

import pytest

import cua_capture
from mirel_computer_use.agent import cua
from mirel_computer_use.types import ActionDetail, TaskEvent

CAPTURED = cua_capture.load()
RESULTS = CAPTURED["results"]
PNG_B64 = RESULTS[1]["output"][0]["output"]["image_url"].split(",", 1)[1]


def step(result, index=7):
    return cua._parse_step("task-1", index, result)


# --- the real framework's results -------------------------------------------------

# (result index, action fields or None, message, screenshot?, no-op) for every
# result the framework yielded; the scaled positions are the framework's own
# (the model spoke in 1024x768, the screen is 1280x960).
CAPTURED_STEPS = [
    (0, {"type": "screenshot"}, "I will look at the screen first.", False, True),
    (1, None, None, True, True),
    (2, {"type": "click", "coordinate": (125, 250)}, None, False, False),
    (4, {"type": "click", "coordinate": (125, 250)}, None, False, False),  # right button
    (6, {"type": "click", "coordinate": (125, 250)}, None, False, False),  # middle ("wheel")
    (8, {"type": "double_click", "coordinate": (375, 375)}, None, False, False),
    (10, {"type": "move", "coordinate": (62, 75)}, None, False, False),
    (12, {"type": "type", "text": "hello"}, "Typing and saving.", False, False),
    (13, None, None, True, True),
    (14, None, None, True, True),
    (15, {"type": "scroll", "coordinate": (625, 500), "direction": "down", "amount": 3}, None, False, False),
    (17, {"type": "scroll", "coordinate": (625, 500), "direction": "up", "amount": 2}, None, False, False),
    # Horizontal: positive scroll_x is to the right on every sandbox.
    (19, {"type": "scroll", "coordinate": (625, 500), "direction": "right", "amount": 4}, None, False, False),
    (21, {"type": "scroll", "coordinate": (625, 500), "direction": "left", "amount": 1}, None, False, False),
    (23, {"type": "drag"}, None, False, False),
    (25, {"type": "wait"}, None, False, True),
    (27, {"type": "left_mouse_down", "coordinate": (10, 10)}, None, False, False),
    (30, {"type": "tool_call", "text": "computer"}, None, False, False),
    (31, None, "Done.", False, True),
]


@pytest.mark.parametrize("index, action, message, has_screenshot, noop", CAPTURED_STEPS, ids=[str(c[0]) for c in CAPTURED_STEPS])
def test_captured_results_become_step_events(index, action, message, has_screenshot, noop):
    result = RESULTS[index]
    event = step(result)
    assert isinstance(event, TaskEvent)
    assert (event.event_type, event.task_id, event.step_index) == ("STEP_COMPLETED", "task-1", 7)
    assert event.message == message
    assert event.reasoning is None  # the Anthropic loop yields no reasoning items
    assert event.screenshot_b64 == (PNG_B64 if has_screenshot else None)
    if action is None:
        assert event.action is None
    else:
        assert isinstance(event.action, ActionDetail)
        fields = {"coordinate": None, "text": None, "key": None, "direction": None, "amount": None, **action}
        got = {name: getattr(event.action, name) for name in fields}
        assert got == fields
        call = next(item for item in result["output"] if item["type"] in ("computer_call", "function_call"))
        assert event.action.raw == (call if call["type"] == "function_call" else call["action"])
    assert cua._is_noop(event.action) is noop
    for name in ("prompt", "result", "error", "stream_url", "reason", "tokens_in", "tokens_out", "cost"):
        assert getattr(event, name) is None


def test_keys_of_a_keypress_become_one_key_text():
    # The turn with two tool uses: "type" first, then the keypress.
    keypress = {"output": [RESULTS[12]["output"][2]]}
    assert keypress["output"][0]["action"] == {"keys": ["ctrl", "s"], "type": "keypress"}
    action = step(keypress).action
    assert (action.type, action.key, action.coordinate) == ("keypress", "ctrl+s", None)


def test_captured_usage_of_model_turns_and_of_action_results():
    tokens_in, tokens_out, cost = cua._usage_tokens_and_cost(RESULTS[0]["usage"])
    assert (tokens_in, tokens_out) == (1200, 40)
    assert isinstance(cost, float) and cost > 0
    # The result carrying an action's screenshot reports a usage object of zeros and no cost.
    assert not isinstance(RESULTS[1]["usage"], dict)
    assert cua._usage_tokens_and_cost(RESULTS[1]["usage"]) == (0, 0, None)


async def test_stored_capture_matches_the_installed_framework(model_server):
    live = await cua_capture.capture(model_server)
    stored = json.loads(cua_capture.DATA_FILE.read_text())
    assert cua_capture.shape(live) == cua_capture.shape(stored)


# --- _parse_step: precedence and defaults ------------------------------------------


def msg(*content, role="assistant"):
    item = {"type": "message", "content": list(content)}
    if role is not None:
        item["role"] = role
    return item


def part(text, kind="output_text"):
    return {"type": kind, "text": text}


def reasoning(content):
    return {"type": "reasoning", "content": content}


def call(action=None, **extra):
    item = {"type": "computer_call", **extra}
    if action is not None:
        item["action"] = action
    return item


def shot(url):
    return {"type": "computer_call_output", "output": {"type": "input_image", "image_url": url}}


@pytest.mark.parametrize("result", [{}, {"output": []}, {"output": ()}, {"usage": {"input_tokens": 3}}])
def test_empty_iteration_gives_an_empty_no_op_step(result):
    event = step(result)
    assert (event.action, event.reasoning, event.message, event.screenshot_b64) == (None, None, None, None)
    assert cua._is_noop(event.action)


def test_step_timestamp_is_aware_utc_now():
    before = dt.datetime.now(dt.timezone.utc)
    event = step({"output": []})
    after = dt.datetime.now(dt.timezone.utc)
    assert event.timestamp.tzinfo is not None and before <= event.timestamp <= after


PRECEDENCE = [
    ("blank reasoning leaves the field open", [reasoning("   "), reasoning("  second  ")], "reasoning", "second"),
    ("first assistant message wins", [msg(part("one")), msg(part("two"))], "message", "one"),
    ("a user message gives nothing", [msg(part("user text"), role="user"), msg(part("mine"))], "message", "mine"),
    ("a message without role gives nothing", [msg(part("x"), role=None)], "message", None),
    ("text parts trimmed and joined", [msg(part("  a  "), "junk", part("b", kind="refusal"), part(" c ", kind="text"))], "message", "a c"),
    ("blank parts give none", [msg(part("  "), part(""), {"type": "text"})], "message", None),
    ("string content is trimmed", [{"type": "message", "role": "assistant", "content": "  hi  "}], "message", "hi"),
    ("tuple content gives none", [{"type": "message", "role": "assistant", "content": (part("x"),)}], "message", None),
    ("number content gives none", [reasoning(5)], "reasoning", None),
    ("thinking parts only", [reasoning([part("no", kind="summary_text"), part(" think ", kind="thinking")])], "reasoning", "think"),
    ("absent reasoning content", [{"type": "reasoning"}], "reasoning", None),
    ("empty data URL still fills the screenshot", [shot("data:image/png;base64,"), shot("data:image/png;base64,QUJD")], "screenshot_b64", ""),
    ("PNG data URL is stripped", [shot("data:image/png;base64,QUJD")], "screenshot_b64", "QUJD"),
    ("other links stay whole", [shot("data:image/jpeg;base64,QUJD")], "screenshot_b64", "data:image/jpeg;base64,QUJD"),
    ("https link stays whole", [shot("https://example.invalid/s.png")], "screenshot_b64", "https://example.invalid/s.png"),
    ("empty url gives none, a later one wins", [shot(""), shot("data:image/png;base64,Wg==")], "screenshot_b64", "Wg=="),
    ("non-text url gives none", [shot(42)], "screenshot_b64", None),
    ("output of another type gives none", [{"type": "computer_call_output", "output": {"type": "input_text", "image_url": "x"}}], "screenshot_b64", None),
    ("output that is not a map gives none", [{"type": "computer_call_output", "output": "text"}], "screenshot_b64", None),
    ("unknown kinds are skipped", [{"type": "function_call_output", "output": "x"}, {"content": "no type"}], "message", None),
]


@pytest.mark.parametrize("items, field, expected", [c[1:] for c in PRECEDENCE], ids=[c[0] for c in PRECEDENCE])
def test_first_value_of_each_kind_wins(items, field, expected):
    assert getattr(step({"output": items}), field) == expected


def test_fields_fill_independently_of_kind_order():
    event = step({"output": [shot("data:image/png;base64,AA=="), call({"type": "click", "x": 1, "y": 2}), msg(part("m")), reasoning("r")]})
    assert (event.screenshot_b64, event.action.type, event.message, event.reasoning) == ("AA==", "click", "m", "r")


def test_function_call_before_computer_call_decides_the_action():
    function_call = {"type": "function_call", "name": "open_browser", "arguments": "{}", "call_id": "c1"}
    event = step({"output": [function_call, call({"type": "click", "coordinate": [1, 2]})]})
    action = event.action
    assert (action.type, action.text, action.raw) == ("tool_call", "open_browser", function_call)
    assert (action.coordinate, action.key, action.direction, action.amount) == (None, None, None, None)
    assert not cua._is_noop(action)
    assert step({"output": [{"type": "function_call"}]}).action.text is None


# --- _extract_action: both naming schemes -----------------------------------------

ACTIONS = [
    ("no action at all", None, dict(type="unknown")),
    ("no type", {"coordinate": [3, 4]}, dict(type="unknown", coordinate=(3, 4))),
    ("Part names", {"type": "scroll", "coordinate": [1, 2], "text": "t", "key": "k", "direction": "d", "amount": 9},
     dict(type="scroll", coordinate=(1, 2), text="t", key="k", direction="d", amount=9)),
    ("coordinate truncated, extra element ignored", {"type": "click", "coordinate": [10.9, -3.7, 99]}, dict(type="click", coordinate=(10, -3))),
    ("coordinate as a tuple", {"type": "click", "coordinate": (5, "6")}, dict(type="click", coordinate=(5, 6))),
    ("coordinate of one element", {"type": "click", "coordinate": [5]}, dict(type="click")),
    ("coordinate as a map", {"type": "click", "coordinate": {"x": 1, "y": 2}}, dict(type="click")),
    # A position int() cannot read shows none: the desktop refuses the action
    # back to the model, and reporting it must not end the task.
    ("coordinate not numeric", {"type": "click", "coordinate": ["a", 2]}, dict(type="click")),
    ("coordinate nan", {"type": "click", "coordinate": [float("nan"), 2]}, dict(type="click")),
    ("coordinate -inf", {"type": "click", "coordinate": [3, float("-inf")]}, dict(type="click")),
    ("coordinate of lists", {"type": "click", "coordinate": [[1], {}]}, dict(type="click")),
    ("framework x inf", {"type": "click", "x": float("inf"), "y": 8}, dict(type="click")),
    ("framework y a map", {"type": "move", "x": 7, "y": {}}, dict(type="move")),
    ("numeric text and bool still read", {"type": "click", "x": "10", "y": True}, dict(type="click", coordinate=(10, 1))),
    ("framework x/y", {"type": "click", "x": 7, "y": 8, "button": "left"}, dict(type="click", coordinate=(7, 8))),
    ("Part coordinate wins over x/y", {"type": "click", "coordinate": [1, 2], "x": 7, "y": 8}, dict(type="click", coordinate=(1, 2))),
    ("x without y", {"type": "left_mouse_up", "x": 7}, dict(type="left_mouse_up")),
    ("framework keys", {"type": "keypress", "keys": ["ctrl", "alt", "t"]}, dict(type="keypress", key="ctrl+alt+t")),
    ("one key in a list", {"type": "keypress", "keys": ["Return"]}, dict(type="keypress", key="Return")),
    ("Part key wins over keys", {"type": "keypress", "key": "a", "keys": ["b"]}, dict(type="keypress", key="a")),
    ("scroll down", {"type": "scroll", "x": 1, "y": 2, "scroll_x": 0, "scroll_y": -5}, dict(type="scroll", coordinate=(1, 2), direction="down", amount=5)),
    ("scroll up", {"type": "scroll", "scroll_x": 0, "scroll_y": 2}, dict(type="scroll", direction="up", amount=2)),
    ("scroll right", {"type": "scroll", "scroll_x": 3, "scroll_y": 0}, dict(type="scroll", direction="right", amount=3)),
    ("scroll left", {"type": "scroll", "scroll_x": -1, "scroll_y": 0}, dict(type="scroll", direction="left", amount=1)),
    ("no scroll at all", {"type": "scroll", "scroll_x": 0, "scroll_y": 0}, dict(type="scroll")),
    ("Part direction and amount win", {"type": "scroll", "direction": "up", "amount": 1, "scroll_y": -4}, dict(type="scroll", direction="up", amount=1)),
]


@pytest.mark.parametrize("action, expected", [c[1:] for c in ACTIONS], ids=[c[0] for c in ACTIONS])
def test_action_detail_from_either_naming(action, expected):
    item = call(action)
    detail = cua._extract_action(item)
    want = {"coordinate": None, "text": None, "key": None, "direction": None, "amount": None, **expected}
    assert {name: getattr(detail, name) for name in want} == want
    assert detail.raw == ({} if action is None else action)
    assert detail.raw is not None


NOOPS = [(None, True), ("cursor_position", True), ("screenshot", True), ("wait", True), ("tool_call", False), ("unknown", False), ("click", False)]


@pytest.mark.parametrize("kind, noop", NOOPS)
def test_noop_action_types(kind, noop):
    assert cua._is_noop(None if kind is None else ActionDetail(type=kind)) is noop


# --- usage --------------------------------------------------------------------------

USAGE = [
    ("none", None, (0, 0, None)),
    ("empty map", {}, (0, 0, None)),
    ("input zero falls through", {"input_tokens": 0, "prompt_tokens": 12, "output_tokens": 3}, (12, 3, None)),
    ("completion fallback", {"completion_tokens": "4", "input_tokens": 2.0}, (2, 4, None)),
    ("cost none", {"input_tokens": 1, "response_cost": None}, (1, 0, None)),
    ("cost zero is known", {"response_cost": 0}, (0, 0, 0.0)),
    ("cost as text", {"response_cost": "0.25"}, (0, 0, 0.25)),
    ("object", SimpleNamespace(prompt_tokens=5, completion_tokens=6, response_cost=0.5), (5, 6, 0.5)),
    ("object without cost", SimpleNamespace(input_tokens=5, output_tokens=None), (5, 0, None)),
]


@pytest.mark.parametrize("usage, expected", [c[1:] for c in USAGE], ids=[c[0] for c in USAGE])
def test_usage_tokens_and_cost(usage, expected):
    got = cua._usage_tokens_and_cost(usage)
    assert got == expected
    assert all(type(v) is int for v in got[:2])
    assert got[2] is None or type(got[2]) is float


# --- input outside the accepted forms raises ----------------------------------------

BAD = [
    ("result not a map", ["output"]),
    ("item not a map", {"output": ["text"]}),
    ("output not a sequence of maps", {"output": 5}),
    ("kept part's text not text", {"output": [msg({"type": "text", "text": 5})]}),
    ("action not a map", {"output": [{"type": "computer_call", "action": "click"}]}),
]


@pytest.mark.parametrize("result", [c[1] for c in BAD], ids=[c[0] for c in BAD])
def test_malformed_results_raise(result):
    with pytest.raises(Exception):
        step(result)


@pytest.mark.parametrize("usage", [{"input_tokens": "many"}, {"response_cost": "free"}])
def test_malformed_usage_raises(usage):
    with pytest.raises(ValueError):
        cua._usage_tokens_and_cost(usage)


def test_module_constants():
    assert (cua._TYPE_REASONING, cua._TYPE_MESSAGE, cua._TYPE_COMPUTER_CALL, cua._TYPE_FUNCTION_CALL) == (
        "reasoning",
        "message",
        "computer_call",
        "function_call",
    )
    assert (cua._TYPE_COMPUTER_CALL_OUTPUT, cua._STEP_COMPLETED) == ("computer_call_output", "STEP_COMPLETED")
    assert set(cua._NOOP_ACTION_TYPES) == {"cursor_position", "screenshot", "wait"}
