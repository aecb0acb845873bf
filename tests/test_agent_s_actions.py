"""Carrying out and describing Agent-S action dicts, and building the library's agent."""

import pytest
from checkout_kit import install_hint

from mirel_computer_use.agent.agent_s import _action_to_detail, _build_agent, _execute_action, _split_model
from mirel_computer_use.errors import AgentError
from mirel_computer_use.types import ActionDetail


class RecordingSandbox:
    """Records the sandbox operations awaited, with their positional arguments."""

    def __init__(self):
        self.calls = []

    async def get_dimensions(self):
        # Asked before every action with a position, whose values are
        # checked against it; not an operation the tests look for.
        return (1280, 800)

    def __getattr__(self, name):
        async def operation(*args, **kwargs):
            assert not kwargs, "actions pass their arguments by position"
            self.calls.append((name, *args))

        return operation


PATH = [{"x": 100, "y": 200}, {"x": 300, "y": 400}]

# action dict -> (awaited operation, ActionDetail fields besides type and raw)
ACTIONS = {
    "click": ({"type": "click", "x": 1, "y": 2, "button": "left"}, ("click", 1, 2, "left"), {"coordinate": (1, 2)}),
    "middle click": ({"type": "click", "x": 1, "y": 2, "button": "middle"}, ("click", 1, 2, "middle"), {"coordinate": (1, 2)}),
    "click without a button": ({"type": "click", "x": 1, "y": 2}, ("click", 1, 2, "left"), {"coordinate": (1, 2)}),
    "double click": ({"type": "double_click", "x": 3, "y": 4}, ("double_click", 3, 4), {"coordinate": (3, 4)}),
    "right click": ({"type": "right_click", "x": 5, "y": 6}, ("right_click", 5, 6), {"coordinate": (5, 6)}),
    "move": ({"type": "move", "x": 7, "y": 8}, ("move", 7, 8), {"coordinate": (7, 8)}),
    "type with a line break": ({"type": "type", "text": "hi\n"}, ("type", "hi\n"), {"text": "hi\n"}),
    "a combination": ({"type": "key", "keys": ["ctrl", "shift", "t"]}, ("keypress", ["ctrl", "shift", "t"]), {"key": "ctrl+shift+t"}),
    "one key": ({"type": "key", "keys": ["enter"]}, ("keypress", ["Return"]), {"key": "enter"}),
    "scroll up, horizontal ignored": (
        {"type": "scroll", "x": 9, "y": 10, "scroll_x": -2, "scroll_y": 3},
        ("scroll", 9, 10, -2, 3),
        {"coordinate": (9, 10), "direction": "up", "amount": 3},
    ),
    "scroll down": (
        {"type": "scroll", "x": 9, "y": 10, "scroll_x": 0, "scroll_y": -4},
        ("scroll", 9, 10, 0, -4),
        {"coordinate": (9, 10), "direction": "down", "amount": 4},
    ),
    "scroll right": (
        {"type": "scroll", "x": 9, "y": 10, "scroll_x": 5, "scroll_y": 0},
        ("scroll", 9, 10, 5, 0),
        {"coordinate": (9, 10), "direction": "right", "amount": 5},
    ),
    "scroll left": (
        {"type": "scroll", "x": 9, "y": 10, "scroll_x": -5, "scroll_y": 0},
        ("scroll", 9, 10, -5, 0),
        {"coordinate": (9, 10), "direction": "left", "amount": 5},
    ),
    "scroll of nothing": (
        {"type": "scroll", "x": 9, "y": 10, "scroll_x": 0, "scroll_y": 0},
        ("scroll", 9, 10, 0, 0),
        {"coordinate": (9, 10), "direction": "left", "amount": 0},
    ),
    "unknown type": ({"type": "hover", "x": 1}, None, {}),
}


@pytest.mark.parametrize(("action", "call", "fields"), ACTIONS.values(), ids=ACTIONS.keys())
async def test_execute_and_describe(action, call, fields):
    sandbox = RecordingSandbox()
    assert await _execute_action(sandbox, action) is None
    assert sandbox.calls == ([call] if call else [])
    detail = _action_to_detail(action)
    assert detail == ActionDetail(type=action["type"], raw=action, **fields)
    assert detail.raw is action


async def test_drag_keeps_its_path_and_describes_the_start():
    sandbox = RecordingSandbox()
    action = {"type": "drag", "path": PATH}
    await _execute_action(sandbox, action)
    assert sandbox.calls == [("drag", PATH)]
    assert _action_to_detail(action) == ActionDetail(type="drag", coordinate=(100, 200), raw={"path": PATH})
    assert _action_to_detail({"type": "drag", "path": []}) == ActionDetail(type="drag", raw={"path": []})


# pyautogui's key names (what the library and its model write) and the
# sandbox's names for them: the desktop key table's.
KEYS = [
    (["ctrl", ","], ["ctrl", "comma"]),
    (["ctrl", "+"], ["ctrl", "plus"]),
    (["shift", "-"], ["shift", "minus"]),
    (["pageup"], ["Page_Up"]),
    (["pgdn"], ["Page_Down"]),
    (["insert"], ["Insert"]),
    (["printscreen"], ["Print"]),
    (["ctrlright", "altleft", "shiftright", "c"], ["ctrl", "alt", "shift", "c"]),
    (["command", "space"], ["super", "space"]),
    (["option", "f4"], ["alt", "F4"]),
    (["winleft"], ["super"]),
    (["Return"], ["Return"]),
    (["ESC"], ["Escape"]),
    (["del"], ["Delete"]),
    (["\n"], ["Return"]),
    (["A"], ["A"]),
    (["7"], ["7"]),
]


@pytest.mark.parametrize(("keys", "sent"), KEYS, ids=["+".join(k) for k, _ in KEYS])
async def test_key_names_reach_the_sandbox_in_its_vocabulary(keys, sent):
    sandbox = RecordingSandbox()
    action = {"type": "key", "keys": keys}
    await _execute_action(sandbox, action)
    assert sandbox.calls == [("keypress", sent)]
    assert action["keys"] == keys, "the action keeps the predicted names"


@pytest.mark.parametrize("keys", [["ctrl", "hyperdrive"], ["é"], ["hanja"], ["ctrl", ""], ["ctrl", 3], ["Terminate_Server"], ["0xfed5"]])
async def test_an_unknown_key_is_refused_before_anything_is_pressed(keys):
    sandbox = RecordingSandbox()
    with pytest.raises(AgentError, match="no sandbox key name; none of the keys .* was pressed"):
        await _execute_action(sandbox, {"type": "key", "keys": keys})
    assert sandbox.calls == []


@pytest.mark.parametrize(
    "action",
    [{"terminal": "DONE"}, {"type": "click", "x": 1}, {"type": "type"}, {"type": "key"}, {"type": "scroll", "x": 1, "y": 2, "scroll_x": 0}],
)
async def test_missing_fields_fail_before_any_operation(action):
    sandbox = RecordingSandbox()
    with pytest.raises(KeyError):
        await _execute_action(sandbox, action)
    assert sandbox.calls == []


async def test_sandbox_errors_pass_unchanged():
    class Failing(RecordingSandbox):
        async def click(self, *args):
            raise RuntimeError("display gone")

    with pytest.raises(RuntimeError, match="display gone"):
        await _execute_action(Failing(), {"type": "click", "x": 1, "y": 2})


@pytest.mark.parametrize(
    ("model", "parts"),
    [
        ("anthropic/claude-sonnet-4-6", ("anthropic", "claude-sonnet-4-6")),
        ("claude-sonnet-4-6", ("anthropic", "claude-sonnet-4-6")),
        ("openai/org/model", ("openai", "org/model")),
        ("/model", ("", "model")),
        ("openai/", ("openai", "")),
    ],
)
def test_split_model(model, parts):
    assert _split_model(model) == parts


class Config:
    def __init__(self, **fields):
        self.agents_grounding_model = ""
        self.agents_platform = "ubuntu"
        self.agents_enable_reflection = False
        self.__dict__.update(fields)


@pytest.mark.parametrize(
    ("platform", "library_platform"),
    [("ubuntu", "linux"), ("macos", "darwin"), ("windows", "windows")],
)
def test_build_agent_hands_the_library_its_platform_names(platform, library_platform):
    pytest.importorskip("gui_agents.s3.agents.agent_s", reason="needs gui-agents (Python <= 3.12)")
    agent = _build_agent("anthropic/claude-sonnet-4-6", Config(agents_platform=platform, agents_enable_reflection=True))
    aci = agent.grounding_agent
    assert agent.platform == aci.platform == library_platform
    assert agent.enable_reflection is True and agent.max_trajectory_length == 8
    assert agent.worker_engine_params == {"engine_type": "anthropic", "model": "claude-sonnet-4-6"}
    assert aci.engine_params_for_grounding == {
        "engine_type": "anthropic",
        "model": "claude-sonnet-4-6",
        "grounding_width": 1920,
        "grounding_height": 1080,
    }
    assert (aci.width, aci.height) == (1920, 1080)
    assert aci.env is None
    # The worker's prompt tells the model the platform the library knows.
    assert f"You are working in {library_platform}." in agent.executor.generator_agent.system_prompt


def test_build_agent_with_a_grounding_model_of_its_own():
    pytest.importorskip("gui_agents.s3.agents.agent_s", reason="needs gui-agents (Python <= 3.12)")
    first = _build_agent("openai/gpt-test", Config(agents_grounding_model="ui-tars-test"))
    second = _build_agent("openai/gpt-test", Config(agents_grounding_model="ui-tars-test"))
    assert first.grounding_agent.engine_params_for_grounding == {
        "engine_type": "anthropic",
        "model": "ui-tars-test",
        "grounding_width": 1920,
        "grounding_height": 1080,
    }
    assert first.worker_engine_params == {"engine_type": "openai", "model": "gpt-test"}
    assert first is not second and first.executor is not second.executor


@pytest.mark.parametrize("blocked", ["gui_agents.s3.agents.agent_s", "gui_agents.s3.agents.grounding"])
def test_build_agent_without_the_agent_modules(run_python, blocked):
    pytest.importorskip("gui_agents")
    expected = "AgentS3 (gui-agents>=0.3.0) is required for agent='agents'. " + install_hint("agents")
    run_python(
        f"""
        from types import SimpleNamespace
        from mirel_computer_use.agent.agent_s import _build_agent
        config = SimpleNamespace(agents_grounding_model="", agents_platform="ubuntu", agents_enable_reflection=False)
        try:
            _build_agent("anthropic/m", config)
        except ImportError as e:
            assert str(e) == {expected!r}, str(e)
            assert isinstance(e.__cause__, ImportError)
        else:
            raise SystemExit("expected ImportError")
        """,
        block=[blocked],
    )
