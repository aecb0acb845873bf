"""DEVELOPING.md's layout names every part of the tree a maintainer looks for,
and nothing that is gone."""

from __future__ import annotations

import fnmatch
import os
import re
from pathlib import Path

import pytest

pytestmark = [pytest.mark.timeout(30), pytest.mark.once]

ROOT = Path(__file__).resolve().parents[1]


def layout_block(text: str) -> str:
    section = text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    return section.split("```", 2)[1]


def mentioned(block: str) -> set[str]:
    """The file and folder names the block mentions, globs included."""
    return set(re.findall(r"[\w.*-]+(?:/[\w.*-]+)*/?", block))


def covered(name: str, names: set[str]) -> bool:
    """Whether a file or folder is named: as itself, as a folder ("data/"),
    or by a glob ("*_kit.py"); a word of the prose does not count."""
    files = {n.rstrip("/").rsplit("/", 1)[-1] for n in names if "." in n or "/" in n}
    return any(fnmatch.fnmatchcase(name, n) for n in files)


def expected(root: Path) -> tuple[list[str], list[str]]:
    """What the layout must name: every source of the binding layer (by its
    stem: a header and its source are named together), and every script and
    everything in tests/ that is not a test module."""
    binding = sorted({p.stem for p in (root / "src" / "binding").iterdir() if p.suffix in {".hpp", ".cpp", ".c"}})
    others = sorted(p.name for p in (root / "scripts").iterdir() if p.is_file())
    others += sorted(
        p.name for p in (root / "tests").iterdir() if not p.name.startswith(("test_", "__", ".")) and p.name != "conftest.py"
    )
    return binding, others


def missing(root: Path) -> list[str]:
    block = layout_block((root / "DEVELOPING.md").read_text(encoding="utf-8"))
    names = mentioned(block)
    stems = {re.sub(r"\.(hpp|cpp|c)$", "", n.rsplit("/", 1)[-1]) for n in names if re.search(r"\.(hpp|cpp|c)$", n)}
    binding, others = expected(root)
    return [n for n in binding if n not in stems] + [n for n in others if not covered(n, names)]


def stale(root: Path) -> list[str]:
    """Source and script names in the block that no file in the tree has."""
    block = layout_block((root / "DEVELOPING.md").read_text(encoding="utf-8"))
    files = set()
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build", "__"))]
        files.update(names)
    out = []
    for n in mentioned(block):
        leaf = n.rstrip("/").rsplit("/", 1)[-1]
        if "*" in leaf or not re.fullmatch(r"[\w-]+\.(hpp|cpp|c|py|json)", leaf):
            continue
        if leaf not in files:
            out.append(n)
    return sorted(out)


def test_the_layout_names_every_part_of_the_tree() -> None:
    assert missing(ROOT) == []


def test_the_layout_names_nothing_that_is_gone() -> None:
    assert stale(ROOT) == []


def copy_of_the_tree(root: Path) -> None:
    """The parts of the checkout the layout is checked against, empty files."""
    for part in ("src/binding", "scripts", "tests"):
        (root / part).mkdir(parents=True)
        for p in (ROOT / part).iterdir():
            if p.is_file():
                (root / part / p.name).write_text("")
            elif p.is_dir() and not p.name.startswith(("__", ".")):
                (root / part / p.name).mkdir()
    for p in ROOT.joinpath("src", "mirel_computer_use").rglob("*.[ch]pp"):
        (root / "src" / "sources").mkdir(exist_ok=True)
        (root / "src" / "sources" / p.name).write_text("")
    for name in ("cua_framework_results.json",):
        (root / "tests" / "data" / name).write_text("")
    (root / "DEVELOPING.md").write_text((ROOT / "DEVELOPING.md").read_text(encoding="utf-8"), encoding="utf-8")


def renamed_in_the_layout(root: Path) -> None:
    text = (root / "DEVELOPING.md").read_text(encoding="utf-8")
    (root / "DEVELOPING.md").write_text(text.replace("(ledger.hpp)", "(ledgers.hpp)", 1), encoding="utf-8")


@pytest.mark.parametrize(
    ("change", "missed", "gone"),
    [
        pytest.param(lambda root: (root / "src" / "binding" / "fresh.hpp").write_text(""), ["fresh"], [], id="new-binding-header"),
        pytest.param(lambda root: (root / "tests" / "fresh_stand_ins").mkdir(), ["fresh_stand_ins"], [], id="new-tests-folder"),
        pytest.param(lambda root: (root / "tests" / "fresh_server.py").write_text(""), ["fresh_server.py"], [], id="new-stand-in"),
        pytest.param(lambda root: (root / "scripts" / "fresh-script").write_text(""), ["fresh-script"], [], id="new-script"),
        pytest.param(renamed_in_the_layout, ["ledger"], ["ledgers.hpp"], id="stale-name"),
    ],
)
def test_the_checks_find_what_the_layout_leaves_out(tmp_path: Path, change, missed, gone) -> None:
    copy_of_the_tree(tmp_path)
    assert (missing(tmp_path), stale(tmp_path)) == ([], [])
    change(tmp_path)
    assert (missing(tmp_path), stale(tmp_path)) == (missed, gone)
