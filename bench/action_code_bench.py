"""Time the Agent-S agent takes to read action code at the longest length it reads.

    .venv/bin/python bench/action_code_bench.py [--check] [--runs N]

Action code (the model's `agent.<action>(...)` call, the pyautogui code the
library makes of it) is parsed with Python's parser on the run's event loop,
and nothing else runs on that loop meanwhile. Code longer than the cap
(`_MAX_ACTION_CODE_CHARS` characters) is refused unparsed; this measures
what code at the cap costs, for the shapes that cost most per character
(a literal of many items, a chain of comparisons, many short statements or
calls) and for the longest honest code (one type action of the most
characters one types, each written as a ten-character escape, in the
library's typing code). For each: the parse alone (`ast.parse`, what the
library's check of the model's call costs the loop) and the whole read
(`_parse_pyautogui`: the parse and the rules, what the run loop costs): the
median CPU time of N runs, and the largest wall time (what a busy host adds).
Hostile code of a megabyte is timed too: it is refused before it is parsed.
Exits 0 unless --check is given and the slowest median read at the cap is
over the target.
"""

from __future__ import annotations

import ast
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _kit  # noqa: E402

from mirel_computer_use.agent.agent_s import _MAX_ACTION_CODE_CHARS as CAP, _parse_pyautogui  # noqa: E402
from mirel_computer_use.sandbox.base import _MAX_TYPED_CHARS  # noqa: E402

TARGET_MS = 200.0

TYPE_PREFIX = (
    "import pyautogui; \ntry:\n    import pyperclip\nexcept ImportError:\n    import subprocess\n"
    "    subprocess.run('echo \"osworld-public-evaluation\" | sudo -S apt-get install -y xclip xsel', shell=True, check=True)\n"
    "    subprocess.check_call([subprocess.sys.executable, '-m', 'pip', 'install', 'pyperclip'])\n"
    "    import pyperclip\n\n"
)


def filled(prefix: str, unit: str, suffix: str, size: int) -> str:
    return prefix + unit * ((size - len(prefix) - len(suffix)) // len(unit)) + suffix


def hostile(size: int) -> dict[str, str]:
    return {
        "literal {1:1, ...}": filled("pyautogui.write({", "1:1,", "})", size),
        "comparisons 1<1<...": filled("pyautogui.write(1", "<1", ")", size),
        "list [1, ...]": filled("agent.type([", "1,", "])", size),
        "statements a; a; ...": filled("", "a\n", "", size),
        "calls a(); a(); ...": filled("", "a()\n", "", size),
    }


def honest() -> str:
    text = "\U000e0001" * _MAX_TYPED_CHARS  # repr() writes each as \U000e0001
    return (
        TYPE_PREFIX + "pyautogui.click(1919, 1079); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
        f"pyperclip.copy({text!r}); pyautogui.hotkey('ctrl', 'v'); pyautogui.press('enter'); "
    )


def timed(fn, code: str, runs: int) -> tuple[list[float], list[float]]:
    """The thread's CPU time and the wall time of each of `runs` calls."""
    cpu, wall = [], []
    for _ in range(runs):
        start_cpu, start = time.thread_time(), time.perf_counter()
        try:
            fn(code)
        except (SyntaxError, ValueError, RecursionError, MemoryError):
            pass  # what the parser refuses costs the time it took all the same
        wall.append(time.perf_counter() - start)
        cpu.append(time.thread_time() - start_cpu)
    return cpu, wall


def figures(times: tuple[list[float], list[float]]) -> str:
    cpu, wall = times
    return f"{_kit.median(cpu) * 1e3:6.1f} ({max(wall) * 1e3:6.1f})"


def main(argv=None) -> int:
    args = _kit.runs_arguments(__doc__, 20, "reads of each code", argv)

    print(_kit.machine_line())
    print(f"cap {CAP} characters; ms of CPU, median of {args.runs} runs (largest wall time)")
    codes = {**hostile(CAP), "honest typing": honest()}
    slowest = 0.0
    for name, code in codes.items():
        parse = timed(ast.parse, code, args.runs)
        read = timed(_parse_pyautogui, code, args.runs)
        if name != "honest typing":
            slowest = max(slowest, _kit.median(read[0]))
        print(f"{name:22} {len(code):6} chars   parse {figures(parse)}   read {figures(read)}")
    refused = max(max(timed(_parse_pyautogui, code, args.runs)[1]) for code in hostile(10**6).values())
    print(f"hostile code of 1 MB, refused: largest read {refused * 1e3:.2f} ms")
    print(f"slowest read at the cap {slowest * 1e3:.1f} ms of CPU (target <= {TARGET_MS:.0f} ms)")
    return _kit.verdict(["read at the cap"] if slowest * 1e3 > TARGET_MS else [], args.check)


if __name__ == "__main__":
    sys.exit(main())
