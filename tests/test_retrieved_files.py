"""Files read from the desktop are bounded by max_retrieved_file_bytes.

Each case makes one file on a live desktop of a built-in provider (the E2B
provider over the desktop-backed SDK stand-in, the OpenSandbox provider over
the stand-in server), runs a task that asks for the file, and ends the run.
A file within the limit is stored as it is. A larger one, however it
presents itself (by its size, behind a link), and anything that is no
regular file (an endless device behind a link, a FIFO that would hold the
download for ever), gets the empty URL of a failed download and a warning
naming it and why, and costs the process no more memory than the limit
allows: the process's resident memory is watched through the task end, and
the stand-ins stop serving a download long before memory would run out (an
unbounded read fails there instead). The run still ends with its desktop destroyed. A Layer 2
session's `desktop.read_file` is held to the same limit.
"""
from __future__ import annotations

import contextlib
import urllib.parse
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest
from e2e_kit import RESIDENT_SLACK, resident_peak
from runtime_kit import run_task

from mirel_computer_use.agent.runner import AgentRunner
from mirel_computer_use.config import MirelComputerUseConfig
from mirel_computer_use.registry import get_registry
from mirel_computer_use.types import SandboxDisposition

LIMIT = 64 * 1024
# How far the process's resident memory may rise during a task end: the
# limit, a download chunk or two, and the runner's own work.
MEMORY_BOUND = 8 * 1024 * 1024
SESSION = "5c1e4a52-9b1d-4c7e-8f00-1234567890ab"
HUGE = 512 * 1024 * 1024


@dataclass(frozen=True)
class Case:
    name: str
    setup: str  # run in the file's directory; makes the file "f"
    kept: bytes | None = None  # the stored content; None: refused
    why: str = ""  # why the warning says a file was refused


def over(size: str) -> str:
    return f"{size}, over max_retrieved_file_bytes ({LIMIT})"


CASES = [
    Case("normal", "printf 'a note\\n' > f", kept=b"a note\n"),
    Case("at the limit", f"head -c {LIMIT} /dev/zero | tr '\\0' a > f", kept=b"a" * LIMIT),
    Case("one byte over", f"head -c {LIMIT + 1} /dev/zero | tr '\\0' a > f", why=over(f"{LIMIT + 1} bytes")),
    Case("sparse 512 MiB", f"truncate -s {HUGE} f", why=over(f"{HUGE} bytes")),
    Case("link to a sparse 512 MiB", f"truncate -s {HUGE} big && ln -s big f", why=over(f"{HUGE} bytes")),
    Case("link to /dev/zero", "ln -s /dev/zero f", why="a character special file, not a regular file"),
    Case("fifo", "mkfifo f", why="a fifo, not a regular file"),
]


def stored_bytes(uri: str) -> bytes:
    assert uri.startswith("file://")
    return Path(urllib.parse.unquote(urllib.parse.urlsplit(uri).path)).read_bytes()


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
async def test_a_retrieved_file_is_bounded(desk, case, scripted_agent, captured_logs, tmp_root, tmp_path):
    config = MirelComputerUseConfig(
        **desk.settings(), agent="scripted", local_artifact_dir=str(tmp_path / "artifacts"), max_retrieved_file_bytes=LIMIT
    )
    runner = AgentRunner(config, get_registry().resolve_artifact("local", config), SESSION)
    runner.set_disposition(SandboxDisposition.DESTROY)
    directory = f"/tmp/mrcu-retrieve-{uuid.uuid4().hex[:8]}"
    path = f"{directory}/f"
    try:
        await runner.prepare()
        await runner._sandbox.run_command(f"mkdir -p {directory} && cd {directory} && {case.setup}")
        with resident_peak() as peak:
            events, _, _ = await run_task(runner, "fetch the file", retrieve_files=[path])
    finally:
        await runner.finalize(SandboxDisposition.DESTROY)

    result = events[-1].result
    assert result.status == "COMPLETED"
    warnings = [line["event"] for line in captured_logs if line["log_level"] == "warning"]
    if case.kept is not None:
        assert stored_bytes(result.file_urls[path]) == case.kept
        assert warnings == []
    else:
        assert result.file_urls == {path: ""}
        assert warnings == [f"Failed to retrieve file {path}: read_file refused '{path}': {case.why}"]
        assert not (tmp_path / "artifacts" / SESSION / "files").exists()
        # Refused by its size or its type, before any download.
        assert not desk.served(path)
    assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
    assert desk.live() == []


@contextlib.asynccontextmanager
async def session_reading(desk, tmp_path, limit):
    """A Layer 2 session on the desk with its desktop up, reading files of at
    most `limit` bytes."""
    from mirel_computer_use.session.manager import SessionManager
    from mirel_computer_use.types import SessionState

    config = MirelComputerUseConfig(
        **desk.settings(), agent="scripted", local_artifact_dir=str(tmp_path / "artifacts"), max_retrieved_file_bytes=limit
    )
    session = await SessionManager(config).create()
    async with session:
        session.state = SessionState.RUNNING
        await session.sandbox.prepare()
        yield session


async def test_session_desktop_read_file_is_bounded(desk, scripted_agent, tmp_path):
    from mirel_computer_use.errors import DesktopError

    directory = f"/tmp/mrcu-read-{uuid.uuid4().hex[:8]}"
    async with session_reading(desk, tmp_path, LIMIT) as session:
        await session.runner._sandbox.run_command(
            f"mkdir -p {directory} && cd {directory} && ln -s /dev/zero zero && head -c {LIMIT} /dev/zero | tr '\\0' a > full"
        )
        with resident_peak() as peak:
            with pytest.raises(DesktopError) as refused:
                await session.desktop.read_file(f"{directory}/zero")
        assert str(refused.value) == f"read_file refused '{directory}/zero': a character special file, not a regular file"
        assert peak[0] < MEMORY_BOUND + RESIDENT_SLACK
        assert await session.desktop.read_file(f"{directory}/full") == b"a" * LIMIT
    assert desk.live() == []


async def test_a_file_at_a_large_limit_is_held_once(desk, scripted_agent, tmp_path):
    # What the read takes is all the process holds of the file: the bytes
    # handed back, not a buffer of them and a copy besides.
    size = 40 * 1024 * 1024
    path = f"/tmp/mrcu-large-{uuid.uuid4().hex[:8]}"
    async with session_reading(desk, tmp_path, size) as session:
        await session.runner._sandbox.run_command(f"head -c {size} /dev/urandom > {path}")
        with resident_peak() as peak:
            data = await session.desktop.read_file(path)
        assert len(data) == size
        assert peak[0] < size * 3 // 2 + RESIDENT_SLACK
        del data
    assert desk.live() == []
