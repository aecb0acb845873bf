"""The C++ sources are laid out as .clang-format says."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.once]

ROOT = Path(__file__).resolve().parents[1]
FORMATTER = "clang-format-14"


def sources() -> list[Path]:
    found = [p for part in ("src", "tests/native") for p in (ROOT / part).rglob("*") if p.suffix in {".cpp", ".hpp", ".c", ".h"}]
    return sorted(found)


def unformatted(paths: list[Path]) -> list[Path]:
    """The sources the formatter would change."""
    out = []
    for path in paths:
        done = subprocess.run(
            [FORMATTER, f"--style=file:{ROOT / '.clang-format'}", "--dry-run", "--Werror", str(path)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        if done.returncode != 0:
            out.append(path)
    return out


@pytest.fixture(scope="module")
def formatter() -> None:
    if shutil.which(FORMATTER) is None:
        pytest.skip(f"needs {FORMATTER} (Debian's clang-format-14 package; .ci/run installs it)")


def test_every_source_is_formatted(formatter) -> None:
    assert [str(p.relative_to(ROOT)) for p in unformatted(sources())] == []


def test_a_source_laid_out_by_hand_is_found(formatter, tmp_path: Path) -> None:
    bad = tmp_path / "bad.cpp"
    bad.write_text("int  f( int x ){return x;}\n")
    good = tmp_path / "good.cpp"
    good.write_text("int f(int x) { return x; }\n")
    assert unformatted([bad, good]) == [bad]
