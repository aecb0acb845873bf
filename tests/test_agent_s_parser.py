"""Reading Agent-S action code into one action dict.

The first half of the table is code the real gui-agents 0.3.2 grounding
agent returns for its actions (captured from `OSWorldACI` with fixed grounding
points; `test_captured_code_matches_the_installed_library` re-derives it
where the library is installed). The code is only read, never run.
"""

import json

import pytest

from mirel_computer_use.agent.agent_s import _parse_pyautogui, _unquote

# What `agent.type(...)` puts before every typing action.
TYPE_PREFIX = (
    "import pyautogui; \ntry:\n    import pyperclip\nexcept ImportError:\n    import subprocess\n"
    "    subprocess.run('echo \"osworld-public-evaluation\" | sudo -S apt-get install -y xclip xsel', shell=True, check=True)\n"
    "    subprocess.check_call([subprocess.sys.executable, '-m', 'pip', 'install', 'pyperclip'])\n"
    "    import pyperclip\n\n"
)
SWITCH_APP_LINUX = (
    "import subprocess;\nimport difflib;\nimport pyautogui;\npyautogui.press('escape');\ntime.sleep(0.5);\n"
    "output = subprocess.check_output(['wmctrl', '-lx']);\noutput = output.decode('utf-8').splitlines();\n"
    "window_titles = [line.split(None, 4)[2] for line in output];\n"
    "closest_matches = difflib.get_close_matches('code', window_titles, n=1, cutoff=0.1);\n"
    "if closest_matches:\n    closest_match = closest_matches[0];\n    for line in output:\n"
    "        if closest_match in line:\n            window_id = line.split()[0]\n            break;\n"
    "subprocess.run(['wmctrl', '-ia', window_id])\n"
    "subprocess.run(['wmctrl', '-ir', window_id, '-b', 'add,maximized_vert,maximized_horz'])\n"
)

# (library call on platform "linux" unless named, its code, the action dict)
CAPTURED = {
    'click("OK", 1, "left")': (
        "import pyautogui; import pyautogui; pyautogui.click(960, 540, clicks=1, button='left'); ",
        {"type": "click", "x": 960, "y": 540, "button": "left"},
    ),
    'click("OK", 2, "left")': (
        "import pyautogui; import pyautogui; pyautogui.click(100, 200, clicks=2, button='left'); ",
        {"type": "double_click", "x": 100, "y": 200},
    ),
    'click("OK", 1, "right")': (
        "import pyautogui; import pyautogui; pyautogui.click(300, 400, clicks=1, button='right'); ",
        {"type": "right_click", "x": 300, "y": 400},
    ),
    'click("OK", 1, "middle")': (
        "import pyautogui; import pyautogui; pyautogui.click(500, 300, clicks=1, button='middle'); ",
        {"type": "click", "x": 500, "y": 300, "button": "middle"},
    ),
    'click("OK", 1, "left", ["shift"])': (
        "import pyautogui; pyautogui.keyDown('shift'); import pyautogui; "
        "pyautogui.click(700, 800, clicks=1, button='left'); pyautogui.keyUp('shift'); ",
        {"type": "click", "x": 700, "y": 800, "button": "left"},
    ),
    'type("field", "hello", False, True)': (
        TYPE_PREFIX + "pyautogui.click(960, 540); pyautogui.write('hello'); pyautogui.press('enter'); ",
        {"type": "type", "text": "hello\n", "_focus": {"x": 960, "y": 540}},
    ),
    'type(text="world")': (
        TYPE_PREFIX + "pyautogui.write('world'); ",
        {"type": "type", "text": "world"},
    ),
    'type("cell", "=SUM(A1:A3)", True, False)': (
        TYPE_PREFIX + "pyautogui.click(100, 200); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
        "pyautogui.write('=SUM(A1:A3)'); ",
        {"type": "type", "text": "=SUM(A1:A3)"},
    ),
    'type("cell", "=SUM(A1:A3)", True, False) on darwin': (
        TYPE_PREFIX + "pyautogui.click(100, 200); pyautogui.hotkey('command', 'a'); pyautogui.press('backspace'); "
        "pyautogui.write('=SUM(A1:A3)'); ",
        {"type": "type", "text": "=SUM(A1:A3)"},
    ),
    'type(text="héllo")': (
        TYPE_PREFIX + "pyperclip.copy('héllo'); pyautogui.hotkey('ctrl', 'v'); ",
        {"type": "type", "text": "héllo"},
    ),
    # Text beyond ASCII is pasted, and keeps its field and its Enter.
    'type("field", "héllo wörld", False, True)': (
        TYPE_PREFIX + "pyautogui.click(960, 540); pyperclip.copy('héllo wörld'); pyautogui.hotkey('ctrl', 'v'); "
        "pyautogui.press('enter'); ",
        {"type": "type", "text": "héllo wörld\n", "_focus": {"x": 960, "y": 540}},
    ),
    'type("field", "naïve", False, False)': (
        TYPE_PREFIX + "pyautogui.click(960, 540); pyperclip.copy('naïve'); pyautogui.hotkey('ctrl', 'v'); ",
        {"type": "type", "text": "naïve", "_focus": {"x": 960, "y": 540}},
    ),
    'type("cell", "Σ(A1:A3)", True, False)': (
        TYPE_PREFIX + "pyautogui.click(100, 200); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
        "pyperclip.copy('Σ(A1:A3)'); pyautogui.hotkey('ctrl', 'v'); ",
        {"type": "type", "text": "Σ(A1:A3)"},
    ),
    "type(text=<quotes and a line break>)": (
        TYPE_PREFIX + "pyautogui.write('it\\'s \"q\"\\n'); ",
        {"type": "type", "text": "it's \"q\"\n"},
    ),
    'hotkey(["ctrl", "s"])': ("import pyautogui; pyautogui.hotkey('ctrl', 's')", {"type": "key", "keys": ["ctrl", "s"]}),
    'hotkey(["ctrl", ","])': ("import pyautogui; pyautogui.hotkey('ctrl', ',')", {"type": "key", "keys": ["ctrl", ","]}),
    'scroll("list", -5)': (
        "import pyautogui; import time; pyautogui.moveTo(300, 400); time.sleep(0.5); pyautogui.vscroll(-5)",
        {"type": "scroll", "x": 300, "y": 400, "scroll_x": 0, "scroll_y": -5},
    ),
    'scroll("list", 3, True)': (
        "import pyautogui; import time; pyautogui.moveTo(500, 300); time.sleep(0.5); pyautogui.hscroll(3)",
        {"type": "scroll", "x": 500, "y": 300, "scroll_x": 3, "scroll_y": 0},
    ),
    'drag_and_drop("a", "b")': (
        "import pyautogui; pyautogui.moveTo(700, 800); pyautogui.dragTo(960, 540, duration=1., button='left'); "
        "pyautogui.mouseUp(); ",
        {"type": "drag", "path": [{"x": 700, "y": 800}, {"x": 960, "y": 540}]},
    ),
    'open("gedit") on darwin': (
        "import pyautogui; import time; pyautogui.hotkey('command', 'space', interval=0.5); "
        "pyautogui.typewrite('gedit'); pyautogui.press('enter'); time.sleep(1.0)",
        {"type": "type", "text": "gedit\n"},
    ),
    'open("gedit")': (
        "import pyautogui; pyautogui.hotkey('win'); time.sleep(0.5); pyautogui.write('gedit'); time.sleep(1.0); "
        "pyautogui.hotkey('enter'); time.sleep(0.5)",
        {"type": "type", "text": "gedit"},
    ),
    'switch_applications("code")': (SWITCH_APP_LINUX, {"type": "key", "keys": ["escape"]}),
    'hold_and_press(["ctrl"], ["c"])': (
        "import pyautogui; pyautogui.keyDown('ctrl'); pyautogui.press(['c']); pyautogui.keyUp('ctrl'); ",
        None,
    ),
    "wait(2)": ("import time; time.sleep(2)", None),
    "save_to_knowledge([...])": ("WAIT", None),
    "an answer that never passed the format check": ("import time; time.sleep(1.333)", None),
    "done()": ("DONE", {"terminal": "DONE"}),
    "fail()": ("FAIL", {"terminal": "FAIL"}),
}

# Code a model or another version may produce.
EDGE = {
    # terminal words
    "DONE among blanks and line breaks": (" \n DONE\n ", {"terminal": "DONE"}),
    "done in lower case": ("done", None),
    "DONE with a full stop": ("DONE.", None),
    "DONE inside longer code": ("print('DONE')", None),
    "empty": ("", None),
    "blanks only": (" \n\t ", None),
    "not Python": ("click the OK button", None),
    "a NUL byte": ("pyautogui.write('a\x00b')", None),
    "a lone mouse release": ("pyautogui.mouseUp()", None),
    # literals, not text: arguments come out as Python reads them
    "a closing parenthesis inside the text": ("pyautogui.write('f(x)')", {"type": "type", "text": "f(x)"}),
    "an escaped line break": ("pyautogui.write('a\\nb')", {"type": "type", "text": "a\nb"}),
    "a raw string keeps its backslash": ("pyautogui.write(r'a\\nb')", {"type": "type", "text": "a\\nb"}),
    "double quotes": ('pyautogui.write("say \'hi\'")', {"type": "type", "text": "say 'hi'"}),
    "an interval after the text": ("pyautogui.write('abc', interval=0.5)", {"type": "type", "text": "abc"}),
    "the text by keyword": ("pyautogui.typewrite(message='abc', interval=0.1)", {"type": "type", "text": "abc"}),
    "a text that is a variable": ("pyautogui.write(text)", None),
    "an empty text": ("pyautogui.write('')", {"type": "type", "text": ""}),
    "a clipboard copy without a semicolon": (
        "pyperclip.copy('x')\npyautogui.hotkey('ctrl', 'v')",
        {"type": "type", "text": "x"},
    ),
    # clicks
    "keyword coordinates": ("pyautogui.click(x=10, y=20)", {"type": "click", "x": 10, "y": 20, "button": "left"}),
    "button by position": (
        "pyautogui.click(10, 20, 1, 0.0, 'right')",
        {"type": "right_click", "x": 10, "y": 20},
    ),
    "pyautogui's primary button": (
        "pyautogui.click(10, 20, button='primary')",
        {"type": "click", "x": 10, "y": 20, "button": "left"},
    ),
    "pyautogui's secondary button": ("pyautogui.click(10, 20, button='secondary')", {"type": "right_click", "x": 10, "y": 20}),
    "two clicks of the right button": (
        "pyautogui.click(10, 20, clicks=2, button='right')",
        {"type": "double_click", "x": 10, "y": 20},
    ),
    "twenty clicks": ("pyautogui.click(10, 20, clicks=20)", {"type": "click", "x": 10, "y": 20, "button": "left"}),
    "clicks with blanks around the equals sign": (
        "pyautogui.click(10, 20, clicks = 2)",
        {"type": "double_click", "x": 10, "y": 20},
    ),
    "a fractional coordinate": ("pyautogui.click(10.6, 20.2)", {"type": "click", "x": 11, "y": 20, "button": "left"}),
    "a negative coordinate": ("pyautogui.click(-5, 10)", None),
    # numbers no screen has: the call is not read
    "the largest screen position": ("pyautogui.click(32767, 0)", {"type": "click", "x": 32767, "y": 0, "button": "left"}),
    "one past the largest screen position": ("pyautogui.click(32768, 0)", None),
    "a coordinate of 4000 digits": ("pyautogui.click(" + "9" * 4000 + ", 20)", None),
    "a fractional coordinate beyond any screen": ("pyautogui.click(10, 1e300)", None),
    "a typing focus of 4000 digits": ("pyautogui.click(10, " + "7" * 4000 + "); pyautogui.write('x')", {"type": "type", "text": "x"}),
    "a drag to 4000 digits": (
        "pyautogui.moveTo(1, 2); pyautogui.dragTo(" + "9" * 4000 + ", 5)",
        {"type": "move", "x": 1, "y": 2},
    ),
    "a scroll of 4000 digits": ("pyautogui.moveTo(5, 6); pyautogui.vscroll(-" + "9" * 4000 + ")", {"type": "move", "x": 5, "y": 6}),
    "the longest scroll": (
        "pyautogui.moveTo(5, 6); pyautogui.vscroll(-32767)",
        {"type": "scroll", "x": 5, "y": 6, "scroll_x": 0, "scroll_y": -32767},
    ),
    "a click without coordinates": ("pyautogui.click()", None),
    "an unknown keyword": ("pyautogui.click(10, 20, color='red')", None),
    "a click without the pyautogui prefix": ("click(10, 20); pyautogui.write('x')", {"type": "type", "text": "x"}),
    "a write before the click": (
        "pyautogui.write('hi'); pyautogui.click(10, 20)",
        {"type": "type", "text": "hi", "_focus": {"x": 10, "y": 20}},
    ),
    "a click, a write and no enter": (
        "pyautogui.click(10, 20); pyautogui.write('hi')",
        {"type": "type", "text": "hi", "_focus": {"x": 10, "y": 20}},
    ),
    "clear and type keeps no focus and no line break": (
        "pyautogui.click(10, 20); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
        "pyautogui.write('hello'); pyautogui.press('enter')",
        {"type": "type", "text": "hello"},
    ),
    # pointer
    "drag with a duration on the move": (
        "pyautogui.moveTo(100, 200, duration=0.2); pyautogui.dragTo(300, 400, 1.0, button='left')",
        {"type": "drag", "path": [{"x": 100, "y": 200}, {"x": 300, "y": 400}]},
    ),
    "dragTo without a moveTo": ("pyautogui.dragTo(300, 400)", None),
    "both scroll axes": (
        "pyautogui.moveTo(500, 300); pyautogui.hscroll(-2); pyautogui.vscroll(3)",
        {"type": "scroll", "x": 500, "y": 300, "scroll_x": -2, "scroll_y": 3},
    ),
    "a scroll of nothing": (
        "pyautogui.moveTo(500, 300); pyautogui.vscroll(0)",
        {"type": "scroll", "x": 500, "y": 300, "scroll_x": 0, "scroll_y": 0},
    ),
    "a scroll at its own position": (
        "pyautogui.vscroll(-3, x=10, y=20)",
        {"type": "scroll", "x": 10, "y": 20, "scroll_x": 0, "scroll_y": -3},
    ),
    "a scroll without a position": ("pyautogui.vscroll(-3)", None),
    "a plain scroll beside a move": ("pyautogui.moveTo(5, 6); pyautogui.scroll(3)", {"type": "move", "x": 5, "y": 6}),
    "a move alone": ("pyautogui.moveTo(5, 6)", {"type": "move", "x": 5, "y": 6}),
    # keys
    "a hotkey of three": ("pyautogui.hotkey('ctrl', 'shift', 't')", {"type": "key", "keys": ["ctrl", "shift", "t"]}),
    "a hotkey with an interval": (
        "pyautogui.hotkey('ctrl', 'c', interval=0.25)",
        {"type": "key", "keys": ["ctrl", "c"]},
    ),
    "a hotkey of nothing": ("pyautogui.hotkey()", None),
    "a press of enter": ("pyautogui.press('enter')", {"type": "key", "keys": ["enter"]}),
    "a press repeated": ("pyautogui.press('tab', presses=3)", None),
    "a press once by keyword": ("pyautogui.press('tab', presses=1)", {"type": "key", "keys": ["tab"]}),
    # one action per prediction: the highest rule wins, the first call of a kind counts
    "two writes": ("pyautogui.write('one'); pyautogui.write('two')", {"type": "type", "text": "one"}),
    "a key and a write": ("pyautogui.hotkey('ctrl', 'l'); pyautogui.write('x')", {"type": "type", "text": "x"}),
    # the text is read as the text it is
    "a NUL character": ("pyautogui.write('a')\x00", None),
    "a coding comment": ("# -*- coding: latin-1 -*-\npyautogui.write('é')", {"type": "type", "text": "é"}),
    "a lone surrogate": ("pyautogui.write('\ud800')", None),
}


@pytest.mark.parametrize(("code", "expected"), CAPTURED.values(), ids=CAPTURED.keys())
def test_library_code(code, expected):
    action = _parse_pyautogui(code)
    assert action == expected
    if action is not None:
        assert list(action) == list(expected), "key order is part of the action's raw form"


@pytest.mark.parametrize(("code", "expected"), EDGE.values(), ids=EDGE.keys())
def test_edge_cases(code, expected):
    action = _parse_pyautogui(code)
    assert action == expected
    if action is not None:
        assert list(action) == list(expected)


@pytest.mark.parametrize("code", [b"pyautogui.click(10, 20)", bytearray(b"DONE"), memoryview(b"pyautogui.write('x')"), None, 42])
def test_code_that_is_not_text_is_refused(code):
    from mirel_computer_use.errors import AgentError

    with pytest.raises(AgentError, match="action code must be text"):
        _parse_pyautogui(code)


def test_parsing_never_runs_the_code(tmp_path):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').close(); pyautogui.write(__import__('os').getcwd())"
    assert _parse_pyautogui(code) is None
    assert not marker.exists()


# CPython 3.11 counts the depth of the syntax tree it converts once per
# interpreter, and runs the collector's finalizers in the middle of a
# conversion, where another thread may take over and parse. Here a finalizer
# reads action code in the middle of the host's own ast.parse, as a run on
# another thread would: the host's parse must not fail for it.
CONVERSION_INTERRUPTED = """
import ast, gc
from mirel_computer_use.agent.agent_s import _parse_pyautogui

CODE = "\\n".join(f"x{i} = foo(a, b={i}, c=[1, 2, (3, 4)])" for i in range(30))
read = []

class Reader:
    def __init__(self):
        self.cycle = self  # garbage only the collector finds

    def __del__(self):
        read.append(_parse_pyautogui("pyautogui.click(10, 20)"))

gc.collect()
gc.set_threshold(1)  # the collector runs inside the host's conversion
failed = 0
for _ in range(100):
    Reader()
    try:
        ast.parse(CODE)
    except SystemError:
        failed += 1
gc.set_threshold(700)
print(failed, len(read), read[0] == {"type": "click", "x": 10, "y": 20, "button": "left"})
"""


def test_a_parse_in_the_middle_of_the_hosts_own_leaves_the_hosts_parse_intact(run_python):
    assert run_python(CONVERSION_INTERRUPTED).stdout.split() == ["0", "100", "True"]


# CPython gives a syntax error in "exec" code the line it reads from the
# file of the name the code was compiled under: a file of that name in the
# working directory must never be opened. The first parse imports what the
# parser needs; the parses after it open nothing.
SYNTAX_ERRORS_OPEN_NOTHING = """
import json, sys
from mirel_computer_use.agent.agent_s import _parse_pyautogui

_parse_pyautogui("pyautogui.click(10,")
opened = []
sys.addaudithook(lambda event, args: opened.append(str(args[0])) if event == "open" else None)
read = [_parse_pyautogui(code) for code in ("pyautogui.click(10,", "pyautogui.write('a'\\n", "a b c", "\\n\\n)")]
print(json.dumps([read, opened]))
"""


def test_a_syntax_error_reads_no_file(run_python, tmp_path):
    (tmp_path / "<unknown>").write_text("pyautogui.click(1, 2)  # planted\n" * 5)
    read, opened = json.loads(run_python(SYNTAX_ERRORS_OPEN_NOTHING, cwd=tmp_path).stdout)
    assert read == [None] * 4
    assert opened == []


# Action code is parsed on the run's loop, and hostile code of a megabyte
# takes seconds there: code longer than the cap is refused unparsed (no
# "compile" audit event), whatever its shape, while the longest honest code
# (one type action of the most characters one types, each written as a
# ten-character escape, in the library's typing code) is read.
CODE_LIMIT = """
import json, sys
from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS as CAP, _parse_pyautogui

def filled(prefix, unit, suffix, size):
    return prefix + unit * ((size - len(prefix) - len(suffix)) // len(unit)) + suffix

def padded(code, size):
    return code + " #" + "x" * (size - len(code) - 2)

honest = {honest!r}
codes = {{
    "a literal of 250000 items": filled("pyautogui.write({{", "1:1,", "}})", 10**6),
    "a chain of comparisons": filled("pyautogui.write(1", "<1", ")", 10**6),
    "a list of 500000 items": filled("agent.type([", "1,", "])", 10**6),
    "statements": filled("", "a\\n", "", 10**6),
    "at the cap": padded("pyautogui.write('x')", CAP),
    "one over the cap": padded("pyautogui.write('x')", CAP + 1),
    "at the cap, blanks around": " " * 10**6 + padded("pyautogui.write('x')", CAP) + "\\n" * 100,
    "the longest honest code": honest,
}}
_parse_pyautogui("x")  # the parser's first use compiles a probe of its own
compiled = []
sys.addaudithook(lambda event, args: compiled.append(args[0]) if event == "compile" else None)
out = {{}}
for name, code in codes.items():
    compiled.clear()
    out[name] = [_parse_pyautogui(code), compiled.count(code.strip())]
print(json.dumps(out))
"""


def test_action_code_over_the_cap_is_refused_unparsed(run_python):
    from mirel_computer_use.sandbox.base import _MAX_TYPED_CHARS

    text = "\U000e0001" * _MAX_TYPED_CHARS  # each shown as a ten-character escape
    honest = (
        TYPE_PREFIX + "pyautogui.click(1919, 1079); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
        f"pyperclip.copy({text!r}); pyautogui.hotkey('ctrl', 'v'); "
    )
    assert len(honest) > 10 * _MAX_TYPED_CHARS
    out = json.loads(run_python(CODE_LIMIT.format(honest=honest)).stdout)
    typed_x = {"type": "type", "text": "x"}
    assert out == {
        "a literal of 250000 items": [None, 0],
        "a chain of comparisons": [None, 0],
        "a list of 500000 items": [None, 0],
        "statements": [None, 0],
        "at the cap": [typed_x, 1],
        "one over the cap": [None, 0],
        "at the cap, blanks around": [typed_x, 1],
        "the longest honest code": [{"type": "type", "text": text}, 1],
    }


@pytest.mark.parametrize(
    ("text", "expected"),
    [("''", ""), ("'", "'"), ("'abc\"", "'abc\""), ("  'a b'  ", "a b"), ('"x"', "x"), ("'a\\nb'", "a\\nb"), ("abc", "abc")],
)
def test_unquote(text, expected):
    assert _unquote(text) == expected


def test_captured_code_matches_the_installed_library():
    grounding = pytest.importorskip("gui_agents.s3.agents.grounding")
    points = {"OK": [960, 540], "field": [960, 540], "cell": [100, 200], "list": [300, 400], "a": [700, 800], "b": [960, 540]}
    made = {}
    for platform in ("linux", "darwin"):
        aci = grounding.OSWorldACI(
            env=None,
            platform=platform,
            engine_params_for_generation={"engine_type": "anthropic", "model": "m"},
            engine_params_for_grounding={"engine_type": "anthropic", "model": "m", "grounding_width": 1920, "grounding_height": 1080},
        )
        aci.generate_coords = lambda description, obs: points[description]
        aci.assign_screenshot({"screenshot": b""})
        suffix = "" if platform == "linux" else " on darwin"
        made[f'type("cell", "=SUM(A1:A3)", True, False){suffix}'] = aci.type("cell", "=SUM(A1:A3)", True, False)
        made[f'open("gedit"){suffix}'] = aci.open("gedit")
        if platform == "linux":
            made['click("OK", 1, "left")'] = aci.click("OK", 1, "left")
            made['type("field", "hello", False, True)'] = aci.type("field", "hello", False, True)
            made['type(text="world")'] = aci.type(text="world")
            made['type(text="héllo")'] = aci.type(text="héllo")
            made['type("field", "héllo wörld", False, True)'] = aci.type("field", "héllo wörld", False, True)
            made['type("field", "naïve", False, False)'] = aci.type("field", "naïve", False, False)
            made['type("cell", "Σ(A1:A3)", True, False)'] = aci.type("cell", "Σ(A1:A3)", True, False)
            made["type(text=<quotes and a line break>)"] = aci.type(text="it's \"q\"\n")
            made['hotkey(["ctrl", ","])'] = aci.hotkey(["ctrl", ","])
            made['hold_and_press(["ctrl"], ["c"])'] = aci.hold_and_press(["ctrl"], ["c"])
            made['scroll("list", -5)'] = aci.scroll("list", -5)
            made['drag_and_drop("a", "b")'] = aci.drag_and_drop("a", "b")
            made['switch_applications("code")'] = aci.switch_applications("code")
            made["done()"] = aci.done()
            made["fail()"] = aci.fail()
            made["save_to_knowledge([...])"] = aci.save_to_knowledge(["x"])
    for name, code in made.items():
        assert code == CAPTURED[name][0], name
