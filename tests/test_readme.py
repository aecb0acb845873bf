"""README.md as a user meets it: every Python example runs (against the E2B
desktop-backed fake and the scripted model server) and passes `mypy
--strict`; every shell block installs what the project declares; the settings
table is the settings' own descriptions."""
from __future__ import annotations

import asyncio
import os
import re
import shlex
import subprocess
import sys
import textwrap
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest
from model_server import DUMMY_KEY, click, message, text

import mirel_computer_use
from checkout_kit import ROOT, child_env, install_hint, run_script, says, script_command

README = ROOT / "README.md"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
MARKER = re.compile(r"<!-- (example|shell): ([\w-]+) -->\n$")


@dataclass
class Block:
    kind: str  # "example" (Python) or "shell"
    name: str
    line: int  # of the first line of code
    code: str


def readme_blocks() -> list[Block]:
    text = README.read_text()
    blocks = []
    for m in FENCE.finditer(text):
        before = text[: m.start()]
        marker = MARKER.search(before[-80:])
        line = before.count("\n") + 2
        assert marker, f"README.md:{line - 1}: a code block without an <!-- example: NAME --> or <!-- shell: NAME --> line before it"
        expected = "python" if marker.group(1) == "example" else "sh"
        assert m.group(1) == expected, f"README.md:{line - 1}: a {marker.group(1)} block must be ```{expected}"
        blocks.append(Block(marker.group(1), marker.group(2), line, m.group(2)))
    return blocks


BLOCKS = readme_blocks()
EXAMPLES = {b.name: b for b in BLOCKS if b.kind == "example"}
SHELL = {b.name: b for b in BLOCKS if b.kind == "shell"}


def pyproject() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def config_fields() -> set[str]:
    return set(mirel_computer_use.MirelComputerUseConfig.model_fields)


# --- the settings ---------------------------------------------------------------------


def test_settings_table_is_generated_from_the_fields():
    proc = run_script("generate-settings-table", "--check", timeout=60)
    assert proc.returncode == 0, (
        f"README.md's settings table differs from MirelComputerUseConfig's fields; run from the checkout:\n"
        f"    {script_command('generate-settings-table')}\n{proc.stderr}"
    )
    table = README.read_text().split("<!-- settings table:", 1)[1].split("<!-- end of settings table -->")[0]
    assert {f"MRCU_{name.upper()}" for name in config_fields()} == set(re.findall(r"`(MRCU_\w+)`", table))


def test_every_variable_the_readme_names_exists():
    """A misspelt or removed setting in the prose is caught here."""
    named = set(re.findall(r"\bMRCU_[A-Z0-9_]*[A-Z0-9]\b", README.read_text()))
    known = {f"MRCU_{f.upper()}" for f in config_fields()} | {"MRCU_E2B_DEBUG"}
    prefixes = {"MRCU_OBJECT_STORE"}  # written as MRCU_OBJECT_STORE_*
    assert sorted(v for v in named - known if v not in prefixes) == []


# --- the shell blocks ------------------------------------------------------------------
# Installing and building are checked rather than run: every requirement a
# block installs is the one the project declares, with the extras it has.


def requirement_name(spec: str) -> str:
    return re.split(r"[<>=!~\[ ;]", spec, maxsplit=1)[0].lower()


def check_pip(words: list[str]) -> None:
    project = pyproject()
    extras = project["project"]["optional-dependencies"]
    specs = [w for w in words[2:] if not w.startswith("-")]
    for spec in specs:
        if spec == "." or spec.startswith(".["):
            assert "--no-build-isolation" in words, f"{shlex.join(words)}: without it every install compiles the extension again"
            for extra in re.findall(r"[\w-]+", spec[1:]):
                assert extra in extras, f"{shlex.join(words)}: no extra {extra!r} in pyproject.toml"


def test_install_block_installs_the_declared_build_requirements():
    lines = SHELL["install"].code.splitlines()
    build = [shlex.split(line) for line in lines if line.startswith("pip install") and ".[" not in line]
    assert [w for w in build[0][2:]] == pyproject()["build-system"]["requires"]
    assert any(line.startswith("pip install --no-build-isolation '.[e2b,cua]'") for line in lines)


def test_the_table_of_extras_lists_every_extra_a_user_installs():
    text = README.read_text()
    table = text.split("| extra | what it adds |\n|---|---|\n", 1)[1].split("\n\n", 1)[0]
    listed = re.findall(r"^\| `([\w-]+)` \| .+ \|$", table, re.M)
    assert len(listed) == len(table.splitlines()), f"a row of the extras table is not `| `name` | text |`:\n{table}"
    declared = [extra for extra in pyproject()["project"]["optional-dependencies"] if extra != "test"]
    assert sorted(listed) == sorted(declared)


def test_lean_agent_s_install_matches_the_agents_extra_and_the_tested_version():
    first, second = (shlex.split(line) for line in SHELL["agents-lean"].code.splitlines())
    agents = pyproject()["project"]["optional-dependencies"]["agents"]
    tested = re.search(r"^gui_agents_version=(\S+)$", (ROOT / "scripts" / "setup-venv").read_text(), re.M).group(1)
    assert first == ["pip", "install", "--no-deps", f"gui-agents=={tested}"]
    assert [s for s in second[2:] if s in agents] == [s for s in agents if requirement_name(s) != "gui-agents"]


def test_install_hints_are_the_install_line_of_their_extra():
    # What an ImportError tells to run is the README's line for adding an
    # extra, quoted the same way (an unquoted `.[x]` is a glob in zsh).
    [line] = SHELL["add-extra"].code.splitlines()
    words = shlex.split(line)
    for extra in pyproject()["project"]["optional-dependencies"]:
        hint = install_hint(extra)
        command = hint.removeprefix("Install with: ").split(" (", 1)[0]
        assert command == line.replace("[recording]", f"[{extra}]"), hint
        assert shlex.split(command) == words[:-1] + [f".[{extra}]"]


def test_the_plain_loggers_the_readme_names_are_those_the_package_writes_to():
    # Lines that go through the standard logging module lack the structured
    # lines' session and task fields: the README says which they are.
    section = README.read_text().split("The package's own structured lines", 1)[1].split("Secrets (API keys", 1)[0]
    named = set(re.findall(r'"(mirel_computer_use[.\w]*)"', section))
    made = set()
    for path in (ROOT / "src" / "mirel_computer_use").rglob("*.cpp"):
        if path.name == "logging.cpp":
            continue  # the structured pipeline itself: its set-up, not lines of its own
        text = path.read_text()
        constants = dict(re.findall(r'constexpr const char \*(\w+) = "([^"]+)";', text))
        for argument in re.findall(r"logging_get_logger\(\)\(([^()]+)\)", text):
            argument = argument.strip()
            if argument.startswith('"'):
                made.add(argument.strip('"'))
            elif argument in constants:
                made.add(constants[argument])
    assert named == made


def test_the_outside_loggers_the_readme_names_are_those_a_client_quiets():
    from mirel_computer_use.observability import logging as sdk_logging

    section = README.read_text().split("### What a client does to the process", 1)[1].split("\n### ", 1)[0]
    bullet = section.split("**Outside libraries' loggers.**", 1)[1].split("\n- ", 1)[0].split("the\n  loggers", 1)[1].split("WARNING")[0]
    assert re.findall(r'"([^"]+)"', bullet) == list(sdk_logging._NOISY_THIRD_PARTY_LOGGERS)


def test_the_package_docstring_shows_the_first_example():
    quick_start = textwrap.dedent(mirel_computer_use.__doc__.split("Quick start::", 1)[1]).strip()
    assert quick_start == EXAMPLES["first-run"].code.strip()


def run_shell_checks(block: Block) -> None:
    scripts = pyproject()["project"]["scripts"]
    for line in block.code.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        for command in re.split(r"\s*&&\s*", line):
            words = shlex.split(command)
            if words[:2] == ["pip", "install"]:
                check_pip(words)
            elif words[0] == "export":
                for assignment in words[1:]:
                    name = assignment.split("=", 1)[0]
                    assert name.startswith("MRCU_") and name[5:].lower() in config_fields(), f"{command}: no setting {name}"
            elif words[0] in scripts or words[0] in (".", "python3"):
                pass
            else:
                path = ROOT / words[0]
                assert path.is_file() and os.access(path, os.X_OK), f"{command}: no executable {words[0]} in the checkout"


@pytest.mark.parametrize("name", sorted(SHELL))
def test_shell_block_uses_only_what_the_project_declares(name):
    run_shell_checks(SHELL[name])


# --- the Python examples ---------------------------------------------------------------


def test_examples_pass_strict_type_checking(tmp_path):
    files = []
    for name, block in EXAMPLES.items():
        path = tmp_path / f"example_{name.replace('-', '_')}.py"
        path.write_text(block.code)
        files.append(str(path))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", os.devnull, "--cache-dir", str(tmp_path / "cache"), *files],
        env=child_env(MYPYPATH=str(ROOT / "src")), cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr


@dataclass
class Scenario:
    """What the model answers while an example runs, and what the example
    must print."""

    answers: list
    prints: list[str]
    check: Callable[[str, Path, object], None] | None = None


def file_was_retrieved(out: str, cwd: Path, server) -> None:
    uri = out.strip().splitlines()[-1]
    assert uri.startswith("file://"), out
    assert Path(uri.removeprefix("file://")).read_bytes() == b"buy milk\n"


def conversation_resumed(out: str, cwd: Path, server) -> None:
    """The second run's model request carries the first run's conversation."""
    first, second = server.requests
    assert "List written." not in first.texts(role="assistant")
    assert "List written." in second.texts(role="assistant")


DONE = "The file manager is open."
SCENARIOS = {
    "first-run": Scenario(
        [message(text("Opening it."), click(200, 300)), message(text(DONE))],
        ["watch live: http", "click", f"done: {DONE}"],
    ),
    "run-once": Scenario(
        [message(text("Opening it."), click(200, 300)), message(text(DONE))],
        [f"COMPLETED {DONE}", "steps: 2 tokens: 30", "screenshots: ['file://", "recording: file://"],
    ),
    "run-sync": Scenario([message(text(DONE))], [f"COMPLETED {DONE}"]),
    "files": Scenario([message(text("Saved."))], ["file://"], check=file_was_retrieved),
    "layer-2": Scenario([message(text("Terminal open."))], ["watch live: http", "COMPLETED Terminal open."]),
    "takeover": Scenario(
        [message(text("I need help: please log in for me.")), message(text("Reports page open."))],
        ["the agent paused (AGENT_REQUESTED): I need help: please log in for me.", "take over at http",
         "COMPLETED Reports page open."],
    ),
    "resume": Scenario([message(text("List written.")), message(text("Milk added."))], [], check=conversation_resumed),
    "sigterm": Scenario([message(text(DONE))], [f"COMPLETED {DONE}"]),
}


def test_every_example_has_a_scenario():
    assert sorted(EXAMPLES) == sorted(SCENARIOS)


@pytest.fixture
def user_setup(e2b_live, model_server, browsers, tmp_root, monkeypatch, tmp_path):
    """The environment a user sets up before running an example: the keys in
    MRCU_ variables, a working directory of its own (artifacts land there);
    the E2B SDK is the desktop-backed fake, the model the scripted server,
    and the recorder's browser Debian's Chromium."""
    for name in [k for k in os.environ if k.upper().startswith("MRCU_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("MRCU_E2B_API_KEY", "e2b_readme_example_key")
    monkeypatch.setenv("MRCU_ANTHROPIC_API_KEY", DUMMY_KEY)
    # Bounds every example's wait for an event (run_once, run_sync).
    monkeypatch.setenv("MRCU_TASK_TIMEOUT", "120")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return e2b_live, model_server, work


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_example_runs(name, user_setup, capsys, request):
    sdk, server, work = user_setup
    block, scenario = EXAMPLES[name], SCENARIOS[name]
    server.script(*scenario.answers)

    exec(compile("\n" * (block.line - 1) + block.code, str(README), "exec"), {"__name__": "__main__"})

    out = capsys.readouterr().out
    if request.config.getoption("capture") == "no":
        # Run with -s by a reader of the README: what the example printed is shown.
        with capsys.disabled():
            print(f"\n--- the example {name!r} of the README printed:\n{out}", end="", flush=True)
    position = 0
    for expected in scenario.prints:
        found = out.find(expected, position)
        assert found >= 0, f"{expected!r} not printed (in order) by the example:\n{out}"
        position = found + len(expected)
    if scenario.check:
        scenario.check(out, work, server)
    assert server.pending() == 0, f"the example left model answers unused:\n{out}"
    # Every desktop the example made is gone, and so is every snapshot (the
    # resume example releases its last token).
    assert [h.sandbox_id for h in sdk.created if not h.killed] == []
    assert not sdk.snapshots


# --- what the README warns a user of ---------------------------------------------------
# Each test finds the README's words first, then checks that the SDK does
# what they say, the way a user would meet it.


def test_the_command_that_runs_the_examples_without_keys_selects_them():
    [line] = SHELL["try-without-keys"].code.splitlines()
    words = shlex.split(line)
    # This file's test_example_runs, which runs every example of the README.
    assert "tests/test_readme.py" in words and words[words.index("-k") + 1] == test_example_runs.__name__.removeprefix("test_")
    says("`SCENARIOS` in tests/test_readme.py")


def test_an_unattended_run_whose_last_answer_asks_for_help_completes_with_the_plea(user_setup):
    says('a plea for help that was the model\'s last answer ("I need help: please log in for me.")',
         'the run ends "COMPLETED" and `result.output` is the plea')
    sdk, server, work = user_setup
    plea = "I need help: please log in for me."
    server.script(message(text(plea)))

    async def main():
        return await mirel_computer_use.MirelComputerUseClient().run_once("Log in to the intranet")

    result = asyncio.run(main())
    assert (result.status, result.output) == ("COMPLETED", plea)
    assert len(server.requests) == 1  # the model was asked nothing more
    assert [h.sandbox_id for h in sdk.created if not h.killed] == []


def test_layer_2_clicks_scrolls_and_typing_do_what_the_readme_says(user_setup, probe_window):
    from mirel_computer_use.errors import DesktopError
    from mirel_computer_use.sandbox import base
    from mirel_computer_use.sandbox.e2b import E2BSandbox

    limit = base._MAX_TYPED_CHARS
    says("`click` with `count` 2 is one double click, with the left button whatever `button` says; with any other "
         "count (0, 1, 3, ...) it is one single click with `button`",
         "or at (0, 0), the top-left corner, when `at` is not given; it scrolls up only when `direction` is \"up\" in "
         "lower case (any other text, \"Up\" and \"left\" included, scrolls down), and never sideways",
         f"text with a NUL or of more than {limit:,} characters",
         "E2B desktops scroll vertically only: an agent's sideways scroll moves the pointer there and scrolls nothing")
    left, top, right, bottom = probe_window.pointer_area
    x, y = (left + right) // 2, (top + bottom) // 2

    async def main():
        client = mirel_computer_use.MirelComputerUseClient()
        async with client.session() as session:
            await session.sandbox.prepare()
            desktop = session.desktop
            await desktop.click(x, y, button="right", count=2)
            await desktop.click(x, y, button="right", count=3)
            await desktop.click(x, y, count=0)
            await desktop.scroll("up", 2)
            await desktop.scroll("Up", 1, at=(x, y))
            await desktop.scroll("left", 1, at=(x, y))
            with pytest.raises(DesktopError, match=f"^text is {limit + 1} characters long"):
                await desktop.type("b" * (limit + 1))
            await desktop.type("typed")
        # What an agent asks of an E2B desktop: sideways, then sideways and down.
        sandbox = E2BSandbox(mirel_computer_use.MirelComputerUseConfig())
        await sandbox.provision()
        try:
            await sandbox.scroll(x, y, 3, 0)
            await sandbox.scroll(x, y, -3, -1)
        finally:
            await sandbox.destroy()

    asyncio.run(main())

    def pressed(events):
        return [(e.button, e.x, e.y) for e in events if e.kind == "press"]

    expected = [(1, x, y), (1, x, y), (3, x, y), (1, x, y), (4, 0, 0), (4, 0, 0), (5, x, y), (5, x, y), (5, x, y)]
    assert pressed(probe_window.wait_for_events(lambda ev: len(pressed(ev)) >= len(expected))) == expected
    # Nothing of the refused text arrived.
    assert probe_window.wait_for_text("typed") == "typed"


def test_a_paused_session_still_starts_a_task(user_setup):
    says("A PAUSED session still starts a task created on it: `session.task.create` and `run` do not wait for a resume")
    sdk, server, work = user_setup
    server.script(message(text("First done.")), message(text("Second done.")))

    async def main():
        client = mirel_computer_use.MirelComputerUseClient()
        async with client.session() as session:
            await session.sandbox.prepare()
            first = await session.task.create("First")
            await session.task.wait(first.task_id)
            await session.takeover.start(first.task_id)
            assert session.takeover.state == "PAUSED"
            second = await session.task.run("Second")
            return second, session.takeover.state

    second, state = asyncio.run(main())
    assert (second.status, second.output, state) == ("COMPLETED", "Second done.", "PAUSED")


def test_a_model_of_no_text_is_refused_before_any_desktop(user_setup, monkeypatch):
    says('A `model` of no text (`model=""`) raises `ConfigError` too, when the settings are built, before any desktop exists')
    sdk, server, work = user_setup
    monkeypatch.setenv("MRCU_MODEL", "")
    with pytest.raises(mirel_computer_use.ConfigError, match="^model must name the language model as provider/name"):
        mirel_computer_use.MirelComputerUseClient()
    assert sdk.created == [] and server.requests == []
