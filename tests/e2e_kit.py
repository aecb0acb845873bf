"""Whole-system helpers: the public client on the real local desktop.

Used by tests/test_e2e_runs.py (end-to-end runs) and
tests/test_fault_injection.py (a failure or a cancellation at one outside
call of a run or of a Layer 2 session).

- `E2BDesk` / `OpenSandboxDesk`: one sandbox provider as a run meets it: the
  configuration fields that select it, the probe window where its actions
  land, the factor between the screen the CUA framework shows its model
  and the real one, and what it still holds (desktops not destroyed,
  snapshots that exist).
- `script_task(server, agent, desk, ...)`: scripts the model server (tests/
  model_server.py) for a small task of agent "cua" or "agents": click in
  the probe's pointer area, type into its text area, finish;
  `on_first_request` runs a hook before the first answer (the OpenSandbox
  desk starts its probe window then).
- `Trap`: one injected failure or hold at an outside call, armed once.
  `e2b_trap`, `s3_trap`, `playwright_trap`, `model_trap`, `opensandbox_trap`
  set one at the E2B fake SDK, the S3 client, Playwright, the model API or
  the OpenSandbox stand-in.
- `Leftovers`: what a finished case must not leave behind (desktops, agent
  tasks, browser processes, temporary directories, snapshots that no
  returned token names, secrets in the logs).
- `resident_peak()`: how far the process's resident size rose within a
  block; `RESIDENT_SLACK`, what AddressSanitizer adds to it.
"""
from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import re
import subprocess
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from model_server import DUMMY_KEY, click, error, message, text, type_text

TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")

# Secrets of the configurations made here: each must never reach a log line.
E2B_KEY = "e2b_k3y_9a8b7c6d5e4f"
S3_ACCESS_KEY = "AKIAE2ETESTACCESS"
S3_SECRET_KEY = "s3-s3cret-2f9d8c7b6a"

# Signs of a credential in a text: a presigned URL's signature, a viewer
# password that is not blanked out.
SECRET_PATTERNS = (
    re.compile(r"X-Amz-Signature|X-Amz-Credential|Signature="),
    re.compile(r"password=(?!\*|<|&|$|\s)", re.IGNORECASE),
)


def _kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"/proc/self/status has no {field}")


def _resident_slack() -> int:
    """What AddressSanitizer keeps resident beyond the live memory: its
    quarantine of freed blocks (256 MiB unless ASAN_OPTIONS says otherwise),
    and its bookkeeping. Nothing without it."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return 0
    quarantine = 256
    for option in os.environ.get("ASAN_OPTIONS", "").split(":"):
        if option.startswith("quarantine_size_mb="):
            quarantine = int(option.split("=", 1)[1])
    return (quarantine + 64) * 1024 * 1024


RESIDENT_SLACK = _resident_slack()


@contextlib.contextmanager
def resident_peak():
    """[growth]: how far the process's resident size rose within the block
    above its size at the start, at its peak, in bytes: the kernel's own
    high-water mark, reset at the start. Everything in this process counts:
    C++ buffers, the SDKs and the stand-ins running here, the interpreter.
    A bound on it allows RESIDENT_SLACK more under AddressSanitizer."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the high-water mark starts again from now
    base = _kib("VmRSS")
    box: list[int] = []
    try:
        yield box
    finally:
        box.append(_kib("VmHWM") - base)


def presses(events):
    return [(e.button, e.x, e.y) for e in events if e.kind == "press"]


def fetch(url: str, timeout: float = 10.0) -> tuple[int, bytes]:
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.status, answer.read()


def fetch_viewer(url: str, within: float = 60.0) -> tuple[int, bytes]:
    """The live viewer's page, asked again while its server drops the
    connection: the run goes on after its bounded wait for the stream, and
    on a busy machine the viewer may still be starting then. `within` is
    only a hang guard."""
    deadline = time.monotonic() + within
    while True:
        try:
            return fetch(url)
        except (ConnectionError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


# Background tasks the frameworks keep for the life of the loop.
FRAMEWORK_TASKS = ("LoggingWorker.",)


def other_tasks() -> list[asyncio.Task]:
    """The loop's unfinished tasks other than the caller's and the frameworks' own."""
    return [
        t for t in asyncio.all_tasks()
        if t is not asyncio.current_task() and not t.done()
        and not t.get_coro().__qualname__.startswith(FRAMEWORK_TASKS)
    ]  # fmt: skip


# --- desks -----------------------------------------------------------------------


class E2BDesk:
    """The E2B provider over the desktop-backed fake SDK (tests/e2b_fakes.py):
    every desktop it makes is the one real `desktop` of the test session."""

    provider = "e2b"
    scale = (1.0, 1.0)

    def __init__(self, sdk, probe) -> None:
        self.sdk = sdk
        self._probe = probe

    def settings(self) -> dict:
        return {"sandbox": "e2b", "e2b_api_key": E2B_KEY}

    def probe(self):
        return self._probe

    def live(self) -> list[str]:
        return [h.sandbox_id for h in self.sdk.created if not h.killed]

    def snapshots(self) -> set[str]:
        return set(self.sdk.snapshots)

    def viewer_passwords(self) -> list[str]:
        return [h.stream._key for h in self.sdk.created if h.stream._key]

    def close(self) -> None:
        pass


class OpenSandboxDesk:
    """The OpenSandbox provider over the stand-in server (tests/
    opensandbox_server.py). Each sandbox brings up its own X display; the
    probe window is started on it (by `start_probe`, from the first model
    answer, once the desktop is up)."""

    provider = "opensandbox"
    # The framework shows the model a 1280x800 screen as it is.
    scale = (1.0, 1.0)
    size = (1280, 800)

    def __init__(self, server) -> None:
        self.server = server
        self._probe = None
        self._probe_ready = threading.Event()

    def settings(self) -> dict:
        return {"sandbox": "opensandbox", "opensandbox_url": self.server.url, "opensandbox_api_key": self.server.api_key}

    def start_probe(self) -> None:
        """Starts the probe window on the display of the one live sandbox
        (called from the model server's thread)."""
        if self._probe is not None:
            return
        from desktop import ProbeWindow

        [record] = list(self.server.sandboxes.values())
        self._probe = ProbeWindow(":0", *self.size, launcher=tuple(record.container.argv([])))
        self._probe_ready.set()

    def probe(self):
        if not self._probe_ready.wait(30):
            raise AssertionError("the probe window never started on the sandbox's display")
        return self._probe

    def live(self) -> list[str]:
        return list(self.server.sandboxes)

    def snapshots(self) -> set[str]:
        return set(self.server.snapshots)

    def viewer_passwords(self) -> list[str]:
        return []

    def close(self) -> None:
        """Closes the probe; ends whatever sandbox or snapshot a test left on
        the shared server."""
        import shutil

        if self._probe is not None:
            self._probe.close()
            self._probe = None
        self.server.clear_faults()
        self.server.kill_all()
        for snap in list(self.server.snapshots.values()):
            shutil.rmtree(snap.path, ignore_errors=True)
        self.server.snapshots.clear()


# --- model scripts ------------------------------------------------------------------


def on_first_request(server, hook) -> None:
    """Runs `hook()` in the model server's thread when the first request
    arrives, before it is answered."""
    plain = server._next_answer
    once = threading.Lock()

    def next_answer(req):
        if once.acquire(blocking=False):
            hook()
        return plain(req)

    server._next_answer = next_answer


def _model_point(desk, x: int, y: int) -> tuple[int, int]:
    """The point the CUA model names for the desktop point (x, y)."""
    sx, sy = desk.scale
    return round(x / sx), round(y / sy)


def desktop_points(desk) -> tuple[tuple[int, int], tuple[int, int]]:
    """A point in the probe's pointer area and one in its text area that the
    CUA framework's scaling maps back exactly (multiples of 20 and 25)."""
    if desk.provider == "e2b":
        return (200, 300), (700, 300)
    return (300, 400), (900, 400)


def _hooked(answer, hook):
    if hook is None:
        return answer

    def hooked(req):
        hook()
        return answer

    return hooked


def script_task(server, agent: str, desk, *, typed: str, output: str, before_end=None):
    """Scripts a task: a click in the probe's pointer area, typing `typed`
    into its text area, then the end with `output`; `before_end()` runs in
    the model server's thread before the final answer is given (while the
    desktop is still up). Returns the desktop point of the click."""
    pointer, field_spot = desktop_points(desk)
    if agent == "cua":
        server.script(
            message(text("Clicking the grey area."), click(*_model_point(desk, *pointer))),
            message(click(*_model_point(desk, *field_spot))),
            message(type_text(typed)),
            _hooked(message(text(output)), before_end),
        )
        return pointer
    from test_agent_s_run import Step, is_worker, plan, script

    script(
        server,
        Step('agent.click("The grey area on the left", 1, "left")', pointer),
        Step(f'agent.type("The text area on the right", "{typed}", False, False)', field_spot),
    )
    server.script(_hooked(message(text(plan("agent.done()", output))), before_end), when=is_worker)
    return pointer


def agent_settings(agent: str) -> dict:
    settings = {"agent": agent, "anthropic_api_key": DUMMY_KEY}
    if agent == "agents":
        settings["agents_step_delay"] = 0
    return settings


# --- traps ------------------------------------------------------------------------


class InjectedError(Exception):
    """Stands for a failure of an outside party where its own class does not matter."""


@dataclass
class Trap:
    """One failure or hold at an outside call, taken by its first arrival.

    mode "error": the arrival raises `make_error()`. mode "cancel": the
    arrival is held (thread or task) until `release()`, while the test
    cancels the caller; the call then goes on as it would have.
    """

    name: str
    mode: str
    make_error: Callable[[], BaseException] = lambda: InjectedError("injected failure")
    match: Callable[..., bool] = lambda *args: True
    hit: threading.Event = field(default_factory=threading.Event)
    # For a trap set on the far side (a server): tells whether it was taken.
    seen: Callable[[], bool] | None = None
    # For a request held on the far side: set once the server has done what
    # the request asked (what it leaves behind is there then).
    answered: threading.Event | None = None
    _open: threading.Event = field(default_factory=threading.Event)
    _armed: bool = True
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def _take(self, *args) -> bool:
        with self._lock:
            if not self._armed or not self.match(*args):
                return False
            self._armed = False
        self.hit.set()
        return True

    def sync(self, *args) -> None:
        if not self._take(*args):
            return
        if self.mode == "error":
            raise self.make_error()
        self._open.wait(30)

    async def async_(self, *args) -> None:
        if not self._take(*args):
            return
        if self.mode == "error":
            raise self.make_error()
        while not self._open.is_set():
            await asyncio.sleep(0.01)

    def release(self) -> None:
        self._open.set()

    def was_hit(self) -> bool:
        if not self.hit.is_set() and self.seen is not None and self.seen():
            self.hit.set()
        return self.hit.is_set()

    async def far_side_done(self, timeout: float = 60.0) -> None:
        """Waits until the server has dealt with the request this trap held
        (nothing to wait for at a trap on this side)."""
        deadline = time.monotonic() + timeout
        while self.answered is not None and self.was_hit() and not self.answered.is_set():
            if time.monotonic() > deadline:
                raise AssertionError(f"the server never dealt with the held {self.name}")
            await asyncio.sleep(0.01)

    async def reached(self, timeout: float = 45.0) -> None:
        deadline = time.monotonic() + timeout
        while not self.was_hit():
            if time.monotonic() > deadline:
                raise AssertionError(f"the run never reached {self.name}")
            await asyncio.sleep(0.01)


def e2b_trap(sdk, op: str, mode: str, pattern: str | None = None) -> Trap:
    """At the E2B SDK operation `op` (the fake's names: "create", "kill",
    "stream.start", "files.read", ...); for "commands.run", at the first
    command line `pattern` finds (any, without one)."""
    from e2b import SandboxException

    def match(name, *command):
        return name == op and (pattern is None or bool(command) and re.search(pattern, command[0]) is not None)

    trap = Trap(f"e2b {op}", mode, lambda: SandboxException(f"injected failure of {op}"), match)
    sdk.before = trap.sync
    return trap


def s3_trap(monkeypatch, operation: str, mode: str, key_part: str = "") -> Trap:
    """At the S3 client's `operation` (botocore's names: "PutObject", ...),
    for a key containing `key_part`."""
    from aiobotocore.client import AioBaseClient
    from botocore.exceptions import ClientError

    def make():
        body = {"Error": {"Code": "InternalError", "Message": "injected failure"}, "ResponseMetadata": {"HTTPStatusCode": 500}}
        return ClientError(body, operation)

    trap = Trap(f"S3 {operation} {key_part}".strip(), mode, make,
                lambda op, params: op == operation and key_part in str(params.get("Key", "")))
    plain = AioBaseClient._make_api_call

    async def call(self, operation_name, api_params):
        await trap.async_(operation_name, api_params)
        return await plain(self, operation_name, api_params)

    monkeypatch.setattr(AioBaseClient, "_make_api_call", call)
    return trap


# Playwright's operations on the recorder's path: (class, method).
PLAYWRIGHT_CALLS = {
    "driver start": ("PlaywrightContextManager", "__aenter__"),
    "launch": ("BrowserType", "launch"),
    "new_context": ("Browser", "new_context"),
    "new_page": ("BrowserContext", "new_page"),
    "goto": ("Page", "goto"),
    "context close": ("BrowserContext", "close"),
    "browser close": ("Browser", "close"),
    "driver stop": ("PlaywrightContextManager", "__aexit__"),
}


# The closing calls fail after they have done their work (a failure the
# caller is told of); the others fail instead of doing it.
CLOSING_CALLS = ("context close", "browser close", "driver stop")


def playwright_trap(monkeypatch, call: str, mode: str) -> Trap:
    import playwright.async_api as api

    cls_name, method = PLAYWRIGHT_CALLS[call]
    cls = getattr(api, cls_name)
    trap = Trap(f"Playwright {call}", mode, lambda: api.Error(f"injected failure of {call}"))
    plain = getattr(cls, method)

    async def wrapped(self, *args, **kwargs):
        if mode == "error" and call in CLOSING_CALLS:
            result = await plain(self, *args, **kwargs)
            await trap.async_()
            return result
        await trap.async_()
        return await plain(self, *args, **kwargs)

    monkeypatch.setattr(cls, method, wrapped)
    return trap


def model_trap(server, mode: str) -> Trap:
    """At the first model request: an error answer, or an answer held back."""
    trap = Trap("model call", mode, lambda: InjectedError("model"))

    def answer(req):
        try:
            trap.sync()
        except InjectedError:
            return error(400, "injected model failure", kind="invalid_request_error")
        return error(500, "answered after the caller went away")

    server.script(answer)
    return trap


def opensandbox_trap(server, op: str, mode: str, pattern: str | None = None) -> Trap:
    """At a request of the stand-in's operation `op` (its fault names), or
    at a command matching `pattern` (op "command")."""
    trap = Trap(f"OpenSandbox {op} {pattern or ''}".strip(), mode)
    if pattern is None:
        before = len(server.ops(op))
        if mode == "error":
            fault = server.inject(op, status=500, message=f"injected failure of {op}")
        else:
            # The server goes on with the request at release(), whether or
            # not the client is still there to read the answer.
            fault = server.inject(op, hold=trap._open)
        seen = lambda: len(server.ops(op)) > before  # noqa: E731
        trap.answered = fault.answered
    else:
        before = len(server.commands)
        if mode == "error":
            server.inject_command(pattern, exit_code=1, stderr=f"injected failure of {pattern}", times=1)
        else:
            server.inject_command(pattern, hang=True, times=1)
        seen = lambda: any(re.search(pattern, cmd) for _, cmd, _ in server.commands[before:])  # noqa: E731

    trap.seen = seen
    return trap


# --- what a case must not leave behind ---------------------------------------------


def browser_processes() -> list[str]:
    """Browser and Playwright driver processes below this process."""
    children: dict[int, list[int]] = {}
    names: dict[int, str] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
        names[int(entry)] = cmdline
    found, todo = [], list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        cmd = names.get(pid, "")
        if re.search(r"chrom|playwright|headless_shell", cmd):
            found.append(f"{pid}: {cmd[:120]}")
    return found


class LogWatch:
    """Every log line of the package while it is active: structlog events
    and the records of the standard loggers under "mirel_computer_use"."""

    def __init__(self) -> None:
        self.events: list[dict] = []
        self.records: list[logging.LogRecord] = []
        self._stack = contextlib.ExitStack()

    def __enter__(self) -> "LogWatch":
        import structlog
        from structlog.testing import capture_logs

        old = structlog.get_config()
        structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(0))
        self._stack.callback(lambda: structlog.configure(**old))
        self.events = self._stack.enter_context(capture_logs(processors=[structlog.contextvars.merge_contextvars]))

        watch = self

        class Keep(logging.Handler):
            def emit(self, record):
                watch.records.append(record)

        handler = Keep(level=0)
        package = logging.getLogger("mirel_computer_use")
        old_level = package.level
        package.addHandler(handler)
        package.setLevel(logging.DEBUG)

        def restore():
            package.removeHandler(handler)
            package.setLevel(old_level)

        self._stack.callback(restore)
        return self

    def __exit__(self, *exc) -> None:
        self._stack.close()

    def texts(self) -> list[str]:
        out = [repr(e) for e in self.events]
        for record in self.records:
            try:
                message = record.getMessage()
            except Exception:  # a record whose arguments do not fit its format
                message = f"{record.msg!r} % {record.args!r}"
            out.append(f"{record.name}: {message} {record.exc_text or ''}")
        return out

    def leaks(self, secrets: list[str]) -> list[str]:
        bad = []
        for line in self.texts():
            if any(s and s in line for s in secrets) or any(p.search(line) for p in SECRET_PATTERNS):
                bad.append(line[:300])
        return bad

    def named(self, event: str) -> list[dict]:
        return [e for e in self.events if e.get("event") == event]


@dataclass
class Leftovers:
    """Checks what a finished case left behind."""

    desk: Any
    tmp_root: Path
    logs: LogWatch
    secrets: list[str]

    async def check(self, tokens: list) -> None:
        named = {t.sandbox_ref for t in tokens if t is not None}
        deadline = time.monotonic() + 5
        while True:
            await asyncio.sleep(0.05)
            problems = self.problems(named)
            if not problems or time.monotonic() > deadline:
                break
        assert not problems, "\n".join(problems)

    def problems(self, named: set[str]) -> list[str]:
        out = []
        if self.desk.live():
            out.append(f"desktops not destroyed: {self.desk.live()}")
        orphans = self.desk.snapshots() - named
        if orphans:
            out.append(f"snapshots no returned token names: {sorted(orphans)}")
        pending = other_tasks()
        if pending:
            out.append(f"tasks still pending: {pending}")
        browsers = browser_processes()
        if browsers:
            out.append(f"browser processes left: {browsers}")
        left = sorted(str(p.relative_to(self.tmp_root)) for p in self.tmp_root.iterdir())
        if left:
            out.append(f"temporary files left: {left}")
        leaks = self.logs.leaks(self.secrets + self.desk.viewer_passwords())
        if leaks:
            out.append("secrets in the logs:\n  " + "\n  ".join(leaks))
        return out


def ffprobe(path: Path) -> dict:
    """The streams of a media file, as ffprobe reads them."""
    import json

    run = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)
