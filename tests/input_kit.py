"""Hostile input for the desktop actions of both providers.

What a model answers reaches the providers' actions unchanged: key names,
coordinates, amounts and durations. `HOSTILE` is one table of such values;
tests/test_e2b_desktop.py and tests/test_opensandbox_desktop.py run every row
through their provider on a real desktop and check, with `check_hostile`,
the exact xdotool command lines that reached the desktop, the outcome, and
that the marker file a shell reading the values would create never appears.

A row is (action, args, commands, fails):
- `commands`: the xdotool arguments of each command sent, in order (empty:
  refused before anything was sent); a dict when the providers' lines
  differ ({"e2b": [...], "opensandbox": [...]});
- `fails`: whether the action raises DesktopError (a dict, as `commands`,
  when that differs).
After each row the X server must still answer and typed text still arrive
(`check_desktop_answers`). tests/test_desktop_values.py runs the same rows
through a provider of the user's own, which receives nothing for a failing
row and `RECEIVED[row]` for the others.
"{m}" in a row stands for the marker file's path, which holds no upper-case
letter, "+" or "-" (the providers fold case and split key texts there).

`README_KEYS` holds, in the same form, the rows of README.md's table of the
key names the two providers press differently: both providers' desktop
tests run them, so the README says what reaches each desktop.
"""

from __future__ import annotations

import codecs
import os
import re

import pytest
from checkout_kit import ROOT

QUOTE = "'\"'\"'"  # a single quote inside a single-quoted shell word

HOSTILE = {
    # key names: only names of the desktop key table reach xdotool; anything
    # else is refused before a command is sent
    "a command after a semicolon": ("keypress", ("a;touch {m}",), [], True),
    "a command after a semicolon, listed": ("keypress", (["a;touch {m}"],), [], True),
    "a command substitution": ("keypress", ("$(touch {m})",), [], True),
    "backticks": ("keypress", (["`touch {m}`"],), [], True),
    "a pipe": ("keypress", (["a|touch {m}"],), [], True),
    "a quote closing the word": ("keypress", (["ctrl", "c'; touch {m}; '"],), [], True),
    "an option for xdotool": ("keypress", (["--help"],), [], True),
    "an unknown name": ("keypress", ("nosuchkey",), [], True),
    "a line break inside a name": ("keypress", (["a\ntouch {m}"],), [], True),
    "an empty name": ("keypress", (["ctrl", ""],), [], True),
    "a dangling plus": ("keypress", ("ctrl+",), [], True),
    "a name that is no text": ("keypress", (["ctrl", 3],), [], True),
    "a combination inside one listed name": ("keypress", (["ctrl+c"],), [], True),
    # keys that end the X server or cripple its keyboard
    "the key that ends the X server": ("keypress", ("Terminate_Server",), [], True),
    "the same key by number": ("keypress", ("0xfed5",), [], True),
    "the same key by number, listed in capitals": ("keypress", (["ctrl", "0XFED5"],), [], True),
    "slow keys by number": ("keypress", ("0xfe73",), [], True),
    "slow keys by name": ("keypress", (["SlowKeys_Enable"],), [], True),
    "sticky keys by name": ("keypress", ("StickyKeys_Enable",), [], True),
    "mouse keys by name": ("keypress", (["Pointer_EnableKeys"],), [], True),
    "a Unicode keysym": ("keypress", ("U0041",), [], True),
    "a keycode": ("keypress", (["38"],), [], True),
    "a console switch": ("keypress", (["ctrl", "alt", "XF86Switch_VT_1"],), [], True),
    "a grab breaker": ("keypress", ("XF86Ungrab",), [], True),
    # xdotool command names, which xdotool would run as commands
    "selectwindow": ("keypress", (["selectwindow"],), [], True),
    "getmouselocation": ("keypress", ("getmouselocation",), [], True),
    "getdisplaygeometry": ("keypress", (["ctrl", "getdisplaygeometry"],), [], True),
    "version": ("keypress", ("version",), [], True),
    "help": ("keypress", (["help"],), [], True),
    "Help": ("keypress", ("Help",), [], True),
    # how many keys, and what keys are
    "eight keys together": (
        "keypress",
        (["ctrl", "alt", "shift", "super", "a", "b", "c", "d"],),
        {"e2b": ["key -- 'Control_L+Alt_L+Shift_L+Super_L+a+b+c+d'"], "opensandbox": ["key -- 'ctrl+alt+shift+super+a+b+c+d'"]},
        False,
    ),
    "nine keys together": ("keypress", (["a"] * 9,), [], True),
    "four hundred keys": ("keypress", (["a"] * 400,), [], True),
    "seventy thousand keys as text": ("keypress", ("+".join(["a"] * 70000),), [], True),
    "keys that are a number": ("keypress", (5,), [], True),
    "keys that are a map": ("keypress", ({"ctrl": "c"},), [], True),
    "no keys": ("keypress", ([],), [], True),
    # typed text that no keyboard can type
    "a NUL in typed text": ("type", ("a\x00; touch {m}",), [], True),
    "a lone surrogate in typed text": ("type", ("a\ud800b",), [], True),
    # buttons and drag paths of the wrong shape
    "a button that is a map": ("click", (5, 5, {"button": "left"}), [], True),
    "a drag path that is a map": ("drag", ({"x": 1, "y": 2},), [], True),
    "a drag path that is text": ("drag", ("12",), [], True),
    "a drag point that is a list": ("drag", ([[1, 2], [3, 4]],), [], True),
    "a drag point without y": ("drag", ([{"x": 1, "y": 2}, {"x": 3}],), [], True),
    # coordinates, amounts, durations: numbers within the screen or a clamp
    # (" #" keeps a shell that reads the value from taking the rest as arguments)
    "a coordinate with a command": ("click", ("1; touch {m} #", 2), [], True),
    "a coordinate with a substitution": ("left_mouse_down", (5, "$(touch {m})"), [], True),
    "a drag point with a command": ("drag", ([{"x": 1, "y": 2}, {"x": "3 | touch {m} #", "y": 4}],), [], True),
    "a scroll amount with a command": ("scroll", (5, 5, 0, "2; touch {m} #"), [], True),
    "a sideways amount with a command": ("scroll", (5, 5, "2 && touch {m} #", 0), [], True),
    "a wait with a command": ("wait", ("1; touch {m}",), [], True),
    "a coordinate of a hundred digits": ("move", (10**100, 5), [], True),
    "a coordinate off the screen": ("double_click", (5, 100000), [], True),
    "a negative coordinate": ("right_click", (-1, 5), [], True),
    "a coordinate that is a truth value": ("click", (True, 5), [], True),
    "a coordinate that is no number": ("move", (float("nan"), 5), [], True),
    "a billion scroll notches": (
        "scroll",
        (5, 5, 0, 10**9),
        {"e2b": ["mousemove 5 5 click --repeat 50 4"], "opensandbox": ["mousemove 5 5 click --repeat 50 --delay 20 4"]},
        False,
    ),
}

# What a provider of the user's own receives for the rows that pass, through
# the places where values enter (the CUA agent's computer, the session's
# desktop accessor): the checked values, as (action, *args).
RECEIVED = {
    "eight keys together": ("keypress", ["ctrl", "alt", "shift", "super", "a", "b", "c", "d"]),
    "a billion scroll notches": ("scroll", 5, 5, 0, 50),
}


def readme_key_table() -> list[tuple[str, str | None, str | None]]:
    """README.md's table of the key names the providers press differently:
    (name, what E2B sends xdotool, what OpenSandbox sends), None for a name
    the provider refuses. A cell names one key for all the row's names or
    one per name, in order."""
    mark = "<!-- key names where the providers differ -->\n"
    text = (ROOT / "README.md").read_text()
    assert mark in text, f"README.md has no line {mark.strip()} before its table of key names"
    table = text.split(mark, 1)[1].split("\n\n", 1)[0].splitlines()
    assert table[:2] == ["| key name | E2B sends | OpenSandbox sends |", "|---|---|---|"], table[:2]
    rows = []
    for line in table[2:]:
        cells = re.fullmatch(r"\| (.+?) \| (.+?) \| (.+?) \|", line)
        assert cells, f"a row of the README's key table is not | names | E2B | OpenSandbox |: {line!r}"
        names = [codecs.decode(name, "unicode_escape") for name in re.findall(r'"([^"]+)"', cells[1])]
        sent = [[None] if cell == "refused" else re.findall(r"`([^`]+)`", cell) for cell in cells.group(2, 3)]
        assert names and all(len(keys) in (1, len(names)) for keys in sent), line
        for i, name in enumerate(names):
            e2b, opensandbox = (keys[i] if len(keys) > 1 else keys[0] for keys in sent)
            rows.append((name, e2b, opensandbox))
    return rows


def _pressed(key: str | None) -> list[str]:
    return [] if key is None else [f"key -- '{key}'"]


README_KEYS = {
    f"README: {name!r}": (
        "keypress",
        ([name],),
        {"e2b": _pressed(e2b), "opensandbox": _pressed(opensandbox)},
        {"e2b": e2b is None, "opensandbox": opensandbox is None},
    )
    for name, e2b, opensandbox in readme_key_table()
}


# The names agents and callers send, with the key each is: the cua-agent
# framework's (Anthropic's xdotool-style names, split at "+"), pyautogui's
# (Agent-S), the E2B SDK's and the OpenSandbox provider's aliases. Both
# providers press each of them on a real desktop (`press_every_alias`).
KEY_ALIASES = {
    "ctrl": "ctrl", "CTRL": "ctrl", "control": "ctrl", "alt": "alt", "shift": "shift", "super": "super",
    "meta": "meta", "cmd": "super", "command": "super", "win": "super", "windows": "super",
    "Return": "Return", "return": "Return", "enter": "Return", "Enter": "Return", "KP_Enter": "KP_Enter",
    "Escape": "Escape", "esc": "Escape", "Tab": "Tab", "BackSpace": "BackSpace", "backspace": "BackSpace",
    "Delete": "Delete", "del": "Delete", "Insert": "Insert", "space": "space", " ": "space",
    "Page_Down": "Page_Down", "pagedown": "Page_Down", "pgdn": "Page_Down", "page_up": "Page_Up", "pageup": "Page_Up",
    "Home": "Home", "end": "End", "Up": "Up", "down": "Down", "left": "Left", "Right": "Right",
    "F1": "F1", "f5": "F5", "F12": "F12", "a": "a", "A": "A", "z": "z", "7": "7",
    "minus": "minus", "-": "minus", "+": "plus", ",": "comma", "!": "exclam", "\n": "Return", "\t": "Tab",
    "ctrl_l": "Control_L", "control_l": "Control_L", "Control_R": "Control_R", "alt_left": "Alt_L",
    "shift_right": "Shift_R", "super_left": "Super_L", "ctrlleft": "ctrl", "altright": "alt", "option": "alt",
    "winleft": "super", "printscreen": "Print", "prtsc": "Print", "print": "Print", "capslock": "Caps_Lock",
    "caps_lock": "Caps_Lock", "num_lock": "Num_Lock", "scroll_lock": "Scroll_Lock", "break": "Pause",
    "pause": "Pause", "menu": "Menu", "apps": "Menu", "kp_add": "KP_Add", "XF86AudioMute": "XF86AudioMute",
    "volumeup": "XF86AudioRaiseVolume",
}  # fmt: skip


async def press_every_alias(sandbox) -> None:
    """Presses each alias alone (the lock keys twice, leaving them as they
    were); a name the provider or xdotool does not know fails here. Names
    that only Agent-S's own translation takes (a line break, a blank, one
    punctuation character) go as the key they name."""
    for name, key in KEY_ALIASES.items():
        sent = key if len(name) == 1 and not name.isalnum() else name
        for _ in range(2 if "lock" in key.lower() else 1):
            await sandbox.keypress([sent])


def marker_path() -> str:
    return f"/tmp/mrcupwned{os.getpid()}"


def expand(value, marker):
    if isinstance(value, str):
        return value.replace("{m}", marker)
    if isinstance(value, (list, tuple)):
        return type(value)(expand(v, marker) for v in value)
    if isinstance(value, dict):
        return {k: expand(v, marker) for k, v in value.items()}
    return value


async def check_hostile(provider: str, sandbox, row, marker: str, sent, marker_exists) -> None:
    """Runs one row on `sandbox`; `sent()` gives the xdotool arguments of the
    commands sent so far, `marker_exists()` whether the marker file exists.
    Afterwards the desktop must still take input: `check_desktop_answers`."""
    from mirel_computer_use.errors import DesktopError

    action, args, commands, fails = expand(row, marker)
    if isinstance(commands, dict):
        commands = commands[provider]
    if isinstance(fails, dict):
        fails = fails[provider]
    before = len(sent())
    if fails:
        with pytest.raises(DesktopError):
            await getattr(sandbox, action)(*args)
    else:
        await getattr(sandbox, action)(*args)
    assert sent()[before:] == commands
    assert not marker_exists(), "a value was read as shell code"


async def check_desktop_answers(sandbox, probe_window, answers) -> None:
    """The X server still answers (`answers()`, a command on the desktop, is
    true) and typed text still arrives: no key ended the server or turned on
    a keyboard feature that swallows keys."""
    import asyncio

    assert await asyncio.to_thread(answers), "the X server no longer answers"
    await asyncio.to_thread(probe_window.reset)
    await sandbox.type("still typing")
    assert await asyncio.to_thread(probe_window.wait_for_text, "still typing") == "still typing"
