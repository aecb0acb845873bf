"""Values reach a desktop provider of the user's own only checked.

A model's answer (through the CUA agent's computer and Agent-S's action
execution) and a caller's arguments (through the session's desktop accessor)
are checked where they enter, against the provider's own get_dimensions():
a provider the user registers receives the same checked values the built-in
ones check for themselves, and nothing at all for a refused value. The key
table behind those checks is the one both providers use.
"""

import base64
import ctypes
import ctypes.util
from types import SimpleNamespace

import pytest

from input_kit import HOSTILE, KEY_ALIASES, RECEIVED, expand, marker_path, readme_key_table
from screen_kit import HOSTILE_SCREENS, png

from mirel_computer_use.agent.agent_s import _execute_action
from mirel_computer_use.errors import AgentError, DesktopError
from mirel_computer_use.sandbox import base
from mirel_computer_use.sandbox.base import BaseSandbox
from mirel_computer_use.session.accessor import DesktopAccessor

SHOT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="


class UsersDesktop(BaseSandbox):
    """A provider as a user writes one: it trusts what it is given."""

    def __init__(self, size=(1024, 768), shot=SHOT):
        self.size = size
        self.shot = shot
        self.calls = []

    async def provision(self):
        pass

    async def destroy(self):
        pass

    @property
    def stream_url(self):
        return None

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return self.size

    async def screenshot(self, text=None):
        return self.shot

    async def get_current_url(self):
        return ""

    async def click(self, x, y, button="left"):
        self.calls.append(("click", x, y, button))

    async def double_click(self, x, y):
        self.calls.append(("double_click", x, y))

    async def right_click(self, x, y):
        self.calls.append(("right_click", x, y))

    async def scroll(self, x, y, scroll_x, scroll_y):
        self.calls.append(("scroll", x, y, scroll_x, scroll_y))

    async def type(self, text):
        self.calls.append(("type", text))

    async def keypress(self, keys):
        self.calls.append(("keypress", keys))

    async def move(self, x, y):
        self.calls.append(("move", x, y))

    async def drag(self, path):
        self.calls.append(("drag", path))

    async def wait(self, ms=1000):
        self.calls.append(("wait", ms))

    async def left_mouse_down(self, x=None, y=None):
        self.calls.append(("left_mouse_down", x, y))

    async def left_mouse_up(self, x=None, y=None):
        self.calls.append(("left_mouse_up", x, y))


@pytest.mark.parametrize("name", HOSTILE.keys())
async def test_hostile_values_through_the_cua_computer(name):
    # The model gets a refused value back as its tool's error
    # (IllegalArgumentError is the framework's ToolError for arguments).
    from cua_agent.types import IllegalArgumentError

    from mirel_computer_use.agent import cua

    action, args, _, fails = expand(HOSTILE[name], marker_path())
    desktop = UsersDesktop()
    computer = cua._DesktopComputer(desktop)
    if fails:
        with pytest.raises(IllegalArgumentError) as info:
            await getattr(computer, action)(*args)
        assert isinstance(info.value.__cause__, DesktopError)
        assert desktop.calls == []
    else:
        await getattr(computer, action)(*args)
        assert desktop.calls == [RECEIVED[name]]


async def test_the_cua_computer_hands_on_checked_values():
    from cua_agent.types import IllegalArgumentError

    from mirel_computer_use.agent import cua

    desktop = UsersDesktop(size=(800, 600))
    computer = cua._DesktopComputer(desktop)
    await computer.click(799.4, 0, "right")
    await computer.scroll(1, 2, -(10**6), 3.6)
    await computer.drag(path=({"x": 1.2, "y": 2}, {"x": 3, "y": 4, "extra": "dropped"}))
    await computer.left_mouse_up(x=7)
    await computer.wait(10**9)
    await computer.wait(-3)
    await computer.keypress("ctrl+shift+t")
    assert desktop.calls == [
        ("click", 799, 0, "right"),
        ("scroll", 1, 2, -50, 4),
        ("drag", [{"x": 1, "y": 2}, {"x": 3, "y": 4}]),
        ("left_mouse_up", 7, None),
        ("wait", 60000),
        ("wait", 0),
        ("keypress", "ctrl+shift+t"),
    ]
    too_long = "a" * (base._MAX_TYPED_CHARS + 1)
    for call in (computer.click(5000, -7), computer.click(1, 1, "wheel"), computer.keypress(["$(touch /tmp/pwned)"]), computer.type(too_long)):
        with pytest.raises(IllegalArgumentError):
            await call
    assert len(desktop.calls) == 7


@pytest.mark.parametrize("size", [None, (0, 768), (1024,), ("1024", 768), (1024.0, 768), (True, 768)])
async def test_a_screen_size_that_is_no_size_refuses_every_position(size):
    desktop = UsersDesktop(size=size)
    with pytest.raises(DesktopError, match=r"^get_dimensions\(\) gave .*, not a \(width, height\) pair of positive ints$"):
        await _execute_action(desktop, {"type": "click", "x": 1, "y": 1})
    assert desktop.calls == []


def accessor_of(desktop):
    return DesktopAccessor(SimpleNamespace(runner=SimpleNamespace(_sandbox=desktop)))


@pytest.mark.parametrize(("shot", "size", "error"), HOSTILE_SCREENS.values(), ids=HOSTILE_SCREENS.keys())
@pytest.mark.parametrize("where", ["the cua computer", "the desktop accessor"])
async def test_hostile_screen_answers_of_a_users_provider_are_refused(where, shot, size, error):
    # What the provider answers reaches the agent framework and the caller
    # only checked, before anything decodes the image.
    from mirel_computer_use.agent import cua

    desktop = UsersDesktop(size=size or (1024, 768), shot=SHOT if shot is None else base64.b64encode(shot).decode())
    if where == "the cua computer":
        computer = cua._DesktopComputer(desktop)
        calls = [computer.screenshot()] + ([computer.get_dimensions()] if size is not None else [])
    else:
        calls = [accessor_of(desktop).screenshot()]
    for call in calls:
        with pytest.raises(DesktopError, match=error):
            await call


@pytest.mark.parametrize("kind", [bytes, bytearray])
async def test_a_screenshot_given_as_base64_bytes_reaches_the_framework_as_text(kind):
    # The framework puts the screenshot into the model's image as it is:
    # bytes would go as their repr, "b'iVBOR...'".
    from mirel_computer_use.agent import cua

    shot = await cua._DesktopComputer(UsersDesktop(shot=kind(SHOT.encode()))).screenshot()
    assert type(shot) is str and shot == SHOT
    assert await accessor_of(UsersDesktop(shot=kind(SHOT.encode()))).screenshot() == base64.b64decode(SHOT)


async def test_a_users_provider_that_cannot_tell_its_size_still_gives_screenshots():
    class Sizeless(UsersDesktop):
        async def get_dimensions(self):
            raise RuntimeError("no xrandr here")

    assert await accessor_of(Sizeless()).screenshot() == base64.b64decode(SHOT)
    # ... within the bound of a screen of unknown size.
    huge = Sizeless(shot=base64.b64encode(HOSTILE_SCREENS["an image of 13000x13000 pixels"][0]).decode())
    with pytest.raises(DesktopError, match=r"screenshot of 13000x13000 pixels is larger than the 8192x8192 pixels"):
        await accessor_of(huge).screenshot()
    # ... and of the pixels of the largest screen, each side within it or not.
    many = Sizeless(shot=base64.b64encode(png(8000, 8000)).decode())
    with pytest.raises(DesktopError, match=r"screenshot of 8000x8000 pixels is more than the 33177600 pixels a screenshot may have"):
        await accessor_of(many).screenshot()


# (operation, args, kwargs) -> what the user's provider receives, or None when refused
ACCESSOR = {
    "a click at text": ("click", ("a", 1), {}, None),
    "a click off the screen": ("click", (5000, -7), {}, None),
    "a button that is a map": ("click", (5, 5), {"button": {}}, None),
    "a button of no mouse": ("click", (5, 5), {"button": "$(touch /tmp/x)"}, None),
    "a count that is text": ("click", (5, 5), {"count": "2"}, None),
    "a double click": ("click", (5, 6), {"count": 2}, [("double_click", 5, 6)]),
    "a click at a fraction": ("click", (5.4, 6), {"button": "middle"}, [("click", 5, 6, "middle")]),
    "a million scroll steps back": ("scroll", ("down", -1000000), {"at": (1, 2)}, [("scroll", 1, 2, 0, 50)]),
    "a billion scroll steps": ("scroll", ("up", 10**9), {}, [("scroll", 0, 0, 0, 50)]),
    "scroll steps that are text": ("scroll", ("up", "3"), {}, None),
    "a scroll off the screen": ("scroll", ("up", 1), {"at": (1, 768)}, None),
    "a wait of a billion": ("wait", (10**9,), {}, [("wait", 60000)]),
    "a negative wait": ("wait", (-5,), {}, [("wait", 0)]),
    "a wait that is text": ("wait", ("1; touch /tmp/x",), {}, None),
    "keys with a command": ("keys", ("$(touch /tmp/pwned)",), {}, None),
    "the key that ends the X server": ("keys", ("Terminate_Server",), {}, None),
    "too many keys": ("keys", ("a+" * 9 + "a",), {}, None),
    "a key combination": ("keys", ("ctrl+c",), {}, [("keypress", "ctrl+c")]),
    "text with a NUL": ("type", ("a\x00b",), {}, None),
    "text that is no text": ("type", (5,), {}, None),
    "text": ("type", ("héllo\n",), {}, [("type", "héllo\n")]),
    "the longest text one type takes": ("type", ("é" * base._MAX_TYPED_CHARS,), {}, [("type", "é" * base._MAX_TYPED_CHARS)]),
    "text one character longer": ("type", ("a" * (base._MAX_TYPED_CHARS + 1),), {}, None),
    "a drag off the screen": ("drag", ((1, 2), (5000, 1)), {}, None),
    "a drag": ("drag", ((1, 2), (3, 4)), {}, [("drag", [{"x": 1, "y": 2}, {"x": 3, "y": 4}])]),
    "a move to the last pixel": ("move", (1023, 767), {}, [("move", 1023, 767)]),
}


@pytest.mark.parametrize(("operation", "args", "kwargs", "received"), ACCESSOR.values(), ids=ACCESSOR.keys())
async def test_the_desktop_accessor_hands_on_checked_values(operation, args, kwargs, received):
    desktop = UsersDesktop()
    call = getattr(accessor_of(desktop), operation)(*args, **kwargs)
    if received is None:
        with pytest.raises(DesktopError):
            await call
        assert desktop.calls == []
    else:
        await call
        assert desktop.calls == received


async def test_a_failing_screen_size_is_the_providers_failure_in_the_accessor():
    class Broken(UsersDesktop):
        async def get_dimensions(self):
            raise OSError("display gone")

    with pytest.raises(DesktopError, match=r"^desktop\.move failed: builtins\.OSError: display gone$") as info:
        await accessor_of(Broken()).move(1, 2)
    assert isinstance(info.value.__cause__, OSError)


# Agent-S action dict -> what the user's provider receives, or the error
AGENT_S = {
    "a click off the screen": ({"type": "click", "x": 5000, "y": 1}, DesktopError),
    "a focus-less type with a NUL": ({"type": "type", "text": "a\x00"}, DesktopError),
    "a type too long for one action": ({"type": "type", "text": "a" * (base._MAX_TYPED_CHARS + 1)}, DesktopError),
    "a key that ends the X server": ({"type": "key", "keys": ["ctrl", "Terminate_Server"]}, AgentError),
    "a key by number": ({"type": "key", "keys": ["0xfed5"]}, AgentError),
    "nine keys": ({"type": "key", "keys": ["a"] * 9}, DesktopError),
    "a drag off the screen": ({"type": "drag", "path": [{"x": 1, "y": 2}, {"x": 3, "y": 4000}]}, DesktopError),
    "a billion scroll notches": ({"type": "scroll", "x": 1, "y": 2, "scroll_x": 0, "scroll_y": 10**9}, [("scroll", 1, 2, 0, 50)]),
    "keys in the desktop's names": ({"type": "key", "keys": ["ctrl", "pgdn", "!"]}, [("keypress", ["ctrl", "Page_Down", "exclam"])]),
}


@pytest.mark.parametrize(("action", "outcome"), AGENT_S.values(), ids=AGENT_S.keys())
async def test_agent_s_hands_on_checked_values(action, outcome):
    desktop = UsersDesktop()
    if isinstance(outcome, list):
        await _execute_action(desktop, action)
        assert desktop.calls == outcome
    else:
        with pytest.raises(outcome):
            await _execute_action(desktop, action)
        assert desktop.calls == []


# -- the key table --------------------------------------------------------------------

def test_every_alias_names_its_key():
    assert {name: base._desktop_key(name) for name in KEY_ALIASES} == KEY_ALIASES
    # Every name the E2B SDK maps is a key too, and every name a provider
    # presses a key by is a key of the table as it stands.
    from e2b_desktop.main import KEYS

    assert [name for name in KEYS if base._desktop_key(name) is None] == []
    for name, key, *own in base._KEY_NAMES:
        assert base._desktop_key(name) == key
        assert [k for k in [key, *own] if k is not None and k not in base._DESKTOP_KEYS] == []


def test_the_readme_names_every_key_the_providers_press_differently():
    """The README's table (tests/input_kit.py reads it; both providers'
    desktop tests press its rows) lists every name of the key table whose
    providers' columns differ, with both columns; its other rows are the
    providers' own rules (letter case, blanks)."""
    listed = {name: (e2b, opensandbox) for name, e2b, opensandbox in readme_key_table()}
    differ = {name: (e2b or key, opensandbox or key) for name, key, e2b, opensandbox in base._KEY_NAMES if (e2b or key) != (opensandbox or key)}
    assert differ
    assert {name: listed.get(name) for name in differ} == differ


@pytest.mark.parametrize(
    "name",
    ["Terminate_Server", "0xfed5", "0xfe73", "SlowKeys_Enable", "Pointer_EnableKeys", "U0041", "38", "selectwindow",
     "getmouselocation", "getdisplaygeometry", "version", "help", "Help", "XF86Switch_VT_1", "XF86Ungrab",
     "XF86PowerOff", "hanja", "é", "ctrl+c", "", "a;b"],
)  # fmt: skip
def test_names_that_are_no_key_of_the_table(name):
    assert base._desktop_key(name) is None


def test_every_key_of_the_table_is_an_x_key_or_an_xdotool_modifier():
    path = ctypes.util.find_library("X11")
    if path is None:
        pytest.skip("libX11 is not installed")
    x11 = ctypes.CDLL(path)
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    unknown = [k for k in base._DESKTOP_KEYS if k not in ("ctrl", "alt", "shift", "super", "meta") and x11.XStringToKeysym(k.encode()) == 0]
    assert unknown == []
    # No key is one of xdotool's commands, whose names it matches in any case.
    commands = {"help", "version", "key", "type", "sleep", "exec", "click", "search", "selectwindow", "behave"}
    assert not {k.lower() for k in base._DESKTOP_KEYS} & commands


@pytest.mark.parametrize("at", [0, 40, 42, 44, 100])
async def test_padding_inside_a_screenshots_text_is_no_base64(at):
    from mirel_computer_use.agent import cua
    from screen_kit import blank_png

    text = base64.b64encode(blank_png(640, 480)).decode()
    computer = cua._DesktopComputer(UsersDesktop(shot=text[:at] + "====" + text[at:]))
    with pytest.raises(DesktopError, match=r"^screenshot gave text that is no base64 \(\d+ characters\)$"):
        await computer.screenshot()
