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
- `fails`: whether the action raises DesktopError.
"{m}" in a row stands for the marker file's path, which holds no upper-case
letter, "+" or "-" (the providers fold case and split key texts there).
"""

from __future__ import annotations

import os

import pytest

QUOTE = "'\"'\"'"  # a single quote inside a single-quoted shell word

HOSTILE = {
    # key names: one single-quoted argument after "--", then xdotool refuses them
    "a command after a semicolon": ("keypress", ("a;touch {m}",), ["key -- 'a;touch {m}'"], True),
    "a command after a semicolon, listed": ("keypress", (["a;touch {m}"],), ["key -- 'a;touch {m}'"], True),
    "a command substitution": ("keypress", ("$(touch {m})",), ["key -- '$(touch {m})'"], True),
    "backticks": ("keypress", (["`touch {m}`"],), ["key -- '`touch {m}`'"], True),
    "a pipe": ("keypress", (["a|touch {m}"],), ["key -- 'a|touch {m}'"], True),
    "a quote closing the word": (
        "keypress",
        (["ctrl", "c'; touch {m}; '"],),
        {
            "e2b": [f"key -- 'Control_L+c{QUOTE}; touch {{m}}; {QUOTE}'"],
            "opensandbox": [f"key -- 'ctrl+c{QUOTE}; touch {{m}}; {QUOTE}'"],
        },
        True,
    ),
    "an option for xdotool": ("keypress", (["--help"],), ["key -- '--help'"], True),
    "an unknown name": ("keypress", ("nosuchkey",), ["key -- 'nosuchkey'"], True),
    "a line break inside a name": ("keypress", (["a\ntouch {m}"],), [], True),
    "an empty name": ("keypress", (["ctrl", ""],), [], True),
    "a dangling plus": ("keypress", ("ctrl+",), [], True),
    "a name that is no text": ("keypress", (["ctrl", 3],), [], True),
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
    commands sent so far, `marker_exists()` whether the marker file exists."""
    from mirel_computer_use.errors import DesktopError

    action, args, commands, fails = expand(row, marker)
    if isinstance(commands, dict):
        commands = commands[provider]
    before = len(sent())
    if fails:
        with pytest.raises(DesktopError):
            await getattr(sandbox, action)(*args)
    else:
        await getattr(sandbox, action)(*args)
    assert sent()[before:] == commands
    assert not marker_exists(), "a value was read as shell code"
