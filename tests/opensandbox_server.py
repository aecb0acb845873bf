"""A stand-in OpenSandbox server on 127.0.0.1, for the provider's tests.

`OpenSandboxServer` speaks the two HTTP APIs the `opensandbox` SDK uses, the
way the installed SDK expects them:

- the lifecycle API under /v1: sandbox create (keeping its metadata), get,
  list (filtered by metadata and state) and delete, endpoints, snapshots
  (create with an optional name, lookup and status, list filtered by
  source sandbox, name and state, delete) and the SDK's metrics reports; the
  API key travels in the OPEN-SANDBOX-API-KEY header;
- the in-sandbox command service ("execd"): health ping, command runs
  streamed as server-sent events (init carrying the execution id, stdout,
  stderr, error carrying the exit code, execution_complete; a foreground
  command first sources the desktop's profile, desktop.DESKTOP_PROFILE),
  the interrupt of a running command by that id (as a client that leaves
  its stream does not end the command), file download and multipart
  upload. It is
  reached through the server (server-proxy mode, /sandboxes/<id>/proxy/44772)
  or on the sandbox's own loopback port (direct mode).

Every sandbox is a `Container`: private mount, network and PID namespaces
with a /tmp of its own, so the commands run for real, the way
`desktop.Desktop.shell` runs them, but a bring-up script really starts its
own Xvfb :0, x11vnc, websockify and noVNC in there without touching the
machine's displays, ports or /tmp. The "image" is this machine's programs plus
/opt/novnc (Debian's noVNC) and a `startxfce4` that stands in for the XFCE
session. The programs include this checkout and the interpreter running the
tests wherever they live: those under /tmp are mounted back, read-only, at
their own paths inside the sandbox's /tmp (where the sandbox's file system
keeps an empty directory for each), so that the tests' programs (the probe
window) run in there from any checkout. Any other port of a sandbox (the
noVNC bridge on 6080) is published on a loopback port of its own that
forwards into the namespace.

A snapshot keeps the sandbox's file system (its /tmp) and no process, like
a committed container image: sockets are dropped, lock files stay. A restore
boots a new container from that copy.

Failures are injected per operation (`inject`: HTTP status, delay, a hold
until the test lets the request go on, dropped connection), for the whole
server (`outage`: every connection reset for a while, then back) and per command
(`inject_command`: exit code and output, a command that never answers, or
one that runs and then loses its answer).

`FaultProxy` stands in front of the server and loses answers: the answer to
a request it was told of is cut after its head, or held back until the test
releases it, while the server has done the work all the same.

Needs root (namespaces), unshare and nsenter (util-linux), ip (iproute2) and
aiohttp; the desktop programs are those of `desktop.py` plus nc, scrot and
dbus-launch.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from desktop import DESKTOP_PRIORITY, DESKTOP_PROFILE, PROFILED, desktop_env

EXECD_PORT = 44772
# Bytes per chunk of a file download's body.
DOWNLOAD_CHUNK = 64 * 1024
CLONE_NEWNET = 0x40000000
CONTAINER_PATH = "/opt/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
REQUIRED_TOOLS = ("unshare", "nsenter", "ip", "nc", "scrot", "dbus-launch", "pgrep", "base64")

# The XFCE session of the image: the tests need a display, not a desktop
# environment, and a real session would put panels over the probe window.
_STARTXFCE4 = """#!/bin/sh
# Stands in for the XFCE session: stays up like one, draws nothing.
exec sleep infinity
"""


def missing_requirements() -> list[str]:
    """What this machine lacks to run the stand-in (empty when nothing)."""
    missing = [tool for tool in REQUIRED_TOOLS if shutil.which(tool) is None]
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        missing.append("aiohttp")
    if os.geteuid() != 0:
        missing.append("root (for the sandbox namespaces)")
    return missing


# ---------------------------------------------------------------------------
# One sandbox: a set of private namespaces.


class Container:
    """Private mount, network, PID and IPC namespaces whose /tmp is `root/tmp`
    (the shared-memory segments of its X clients end with it).

    The namespaces live as long as their first process (a small init that
    reaps orphans, see `_ns_init`); `close()` ends it and with it every
    process started inside."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.tmp = root / "tmp"
        self.tmp.mkdir(parents=True, exist_ok=True)
        os.chmod(self.tmp, 0o1777)
        (self.tmp / "home").mkdir(exist_ok=True)
        self._log = open(root / "init.log", "ab")
        self._holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--ipc", "--fork", "--mount-proc", "--propagation", "private",
             "--kill-child", sys.executable, __file__, "ns-init", str(self.tmp), *map(str, _programs_under_tmp())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._log,
            env=desktop_env(),
        )  # fmt: skip
        line = self._holder.stdout.readline()
        if line.strip() != b"ready":
            self.close()
            raise RuntimeError(f"sandbox namespace did not start: {(root / 'init.log').read_text()}")
        children = Path(f"/proc/{self._holder.pid}/task/{self._holder.pid}/children").read_text().split()
        self.pid = int(children[0])

    @property
    def alive(self) -> bool:
        return self._holder.poll() is None

    def env(self) -> dict[str, str]:
        return {"PATH": CONTAINER_PATH, "HOME": "/tmp/home", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}

    def argv(self, argv: list[str]) -> list[str]:
        # Ahead of the test run's other work, as a remote desktop's own CPU
        # would be (desktop.DESKTOP_PRIORITY says why).
        return [*DESKTOP_PRIORITY, "nsenter", "-t", str(self.pid), "-m", "-n", "-p", "-i", "--wd=/", "--", *argv]

    def run(self, cmd: str, *, timeout: float = 60.0) -> subprocess.CompletedProcess:
        """Runs `cmd` with bash inside the sandbox; output captured as text."""
        return subprocess.run(
            self.argv(["bash", "-c", cmd]),
            env=self.env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    def connect(self, port: int, timeout: float = 5.0) -> socket.socket:
        """A TCP connection to 127.0.0.1:`port` inside the sandbox's network.

        A short-lived thread joins the namespace (setns changes only the
        calling thread) and connects; the socket stays in that namespace."""
        outcome: dict[str, Any] = {}

        def join_and_connect() -> None:
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
                try:
                    if libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                outcome["sock"] = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            except BaseException as exc:  # handed to the caller
                outcome["error"] = exc

        thread = threading.Thread(target=join_and_connect, name="mrcu-netns-connect")
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        sock = outcome["sock"]
        sock.settimeout(None)
        return sock

    def copy_files(self, dest: Path) -> None:
        """Copies the sandbox's file system (its /tmp) to `dest`, without
        sockets and pipes, as an image of a stopped container holds it."""

        def special(directory: str, names: list[str]) -> set[str]:
            skip = set()
            for name in names:
                mode = os.lstat(os.path.join(directory, name)).st_mode
                if stat.S_ISSOCK(mode) or stat.S_ISFIFO(mode):
                    skip.add(name)
            return skip

        shutil.copytree(self.tmp, dest, symlinks=True, ignore=special)

    def close(self) -> None:
        if self._holder.poll() is None:
            try:
                self._holder.stdin.close()
            except OSError:
                pass
            try:
                self._holder.wait(5)
            except subprocess.TimeoutExpired:
                self._holder.kill()
                self._holder.wait()
        for stream in (self._holder.stdin, self._holder.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()


def _programs_under_tmp() -> list[Path]:
    """This checkout and the interpreter's directories, where they lie in the
    machine's /tmp (which a sandbox's own /tmp hides); outermost ones only."""
    tmp = Path("/tmp").resolve()
    found: list[Path] = []
    for path in (Path(__file__).resolve().parent.parent, Path(sys.prefix), Path(sys.base_prefix), Path(sys.executable).parent):
        path = path.resolve()
        if path.is_relative_to(tmp) and path != tmp:
            found.append(path)
    return [p for p in sorted(set(found)) if not any(p != q and p.is_relative_to(q) for q in found)]


def _ns_init(tmp: str, *programs: str) -> None:
    """First process of a sandbox's namespaces (run through unshare): mounts
    the sandbox's own /tmp, with `programs` (directories of the machine's
    /tmp) mounted back at their paths, read-only, then the image's /opt."""
    run = lambda *argv: subprocess.run(argv, check=True)  # noqa: E731
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/opt")
    # Held under /opt while /tmp is replaced, then moved to their own paths.
    held = []
    for i, path in enumerate(programs):
        place = f"/opt/.programs/{i}"
        os.makedirs(place)
        run("mount", "--bind", path, place)
        run("mount", "-o", "remount,bind,ro", place)
        held.append((place, path))
    run("mount", "--bind", tmp, "/tmp")
    for place, path in held:
        os.makedirs(path, exist_ok=True)
        run("mount", "--move", place, path)
        os.rmdir(place)
    if held:
        os.rmdir("/opt/.programs")
    os.makedirs("/opt/novnc")
    run("mount", "--bind", "/usr/share/novnc", "/opt/novnc")
    os.makedirs("/opt/bin")
    with open("/opt/bin/startxfce4", "w") as f:
        f.write(_STARTXFCE4)
    os.chmod("/opt/bin/startxfce4", 0o755)
    run("ip", "link", "set", "lo", "up")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    # As PID 1 of the namespace: reap orphans (daemons started with nohup end
    # up here) until standard input closes; returning ends every process of
    # the namespace.
    import select

    while True:
        readable, _, _ = select.select([0], [], [], 0.5)
        if readable and not os.read(0, 4096):
            return
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break


# ---------------------------------------------------------------------------
# Failure injection.


@dataclass
class Fault:
    """Applies to the next `times` requests of one operation (all when None).

    Operations: create_sandbox, get_sandbox, list_sandboxes, kill_sandbox,
    get_endpoint, create_snapshot, get_snapshot, list_snapshots,
    delete_snapshot, ping, command, download, upload."""

    op: str
    status: int | None = None  # answer with this HTTP status and an ErrorResponse
    delay: float = 0.0  # hold the request this long first
    # Hold the request until this is set (or 60 s), then go on as if nothing
    # had happened: the server does its work whether or not the client is
    # still there to read the answer.
    hold: threading.Event | None = None
    drop: bool = False  # close the connection without answering
    times: int | None = 1
    message: str = "injected failure"
    # Only the requests about this (a sandbox or snapshot id); None: every one.
    detail: str | None = None
    hits: int = 0
    # Set once the server has dealt with a request this fault took (its
    # work done, its answer made), whether or not anyone read the answer.
    answered: threading.Event = field(default_factory=threading.Event)


@dataclass
class Outage:
    """The whole server away, as one restarting behind its load balancer
    is: every request, of any operation, has its connection reset
    unanswered, from `outage()` until `seconds` later or until `end()`."""

    seconds: float | None = None  # None: until end()
    began: float = field(default_factory=time.monotonic)
    # (seconds since it began, operation path) of every request it reset.
    reset: list[tuple[float, str]] = field(default_factory=list)
    ended: threading.Event = field(default_factory=threading.Event)

    def end(self) -> None:
        self.ended.set()

    def takes(self, path: str) -> bool:
        """Whether the request is reset (noted); the outage ends by itself
        once its seconds have passed."""
        elapsed = time.monotonic() - self.began
        if self.seconds is not None and elapsed >= self.seconds:
            self.ended.set()
        if self.ended.is_set():
            return False
        self.reset.append((elapsed, path))
        return True


# The fault the request being served took (each request is served in a
# task of its own), for the middleware to note when it was dealt with.
_TAKEN_FAULT: contextvars.ContextVar[Fault | None] = contextvars.ContextVar("mrcu_taken_fault", default=None)


async def _note_answer(request, handler):
    """Middleware: sets `answered` of the fault the request took once the
    request has been dealt with."""
    taken = _TAKEN_FAULT.set(None)
    try:
        return await handler(request)
    finally:
        fault = _TAKEN_FAULT.get()
        _TAKEN_FAULT.reset(taken)
        if fault is not None:
            fault.answered.set()


@dataclass
class CommandFault:
    """Scripts the answer to commands whose text matches `pattern` (a regex
    searched anywhere), for the next `times` such commands (all when None)."""

    pattern: str
    exit_code: int = 0
    stdout: str = ""
    stderr: str = ""
    hang: bool = False  # never answer; the command does not run
    run_then_drop: bool = False  # run it for real, then lose the answer
    times: int | None = None
    hits: int = 0


@dataclass
class SandboxRecord:
    id: str
    container: Container
    image: str | None
    snapshot_id: str | None
    created_at: str
    metadata: dict[str, str] = field(default_factory=dict)
    execd_port: int = 0
    execd_runner: Any = None
    execd_site: Any = None
    forwarders: dict[int, tuple[asyncio.AbstractServer, int]] = field(default_factory=dict)
    # The foreground commands running, by execution id.
    running: dict[str, Any] = field(default_factory=dict)


@dataclass
class SnapshotRecord:
    id: str
    sandbox_id: str
    path: Path
    created_at: str
    polls: int = 0
    fail: tuple[str, str] | None = None  # (reason, message) reported as "Failed"
    name: str | None = None


def _now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


# ---------------------------------------------------------------------------
# The server.


class OpenSandboxServer:
    """The stand-in; see the module text. Use as a context manager or call
    `close()`, which ends every sandbox and removes every file it made."""

    def __init__(self, *, api_key: str | None = "test-api-key") -> None:
        missing = missing_requirements()
        if missing:
            raise RuntimeError("stand-in OpenSandbox server needs: " + ", ".join(missing))
        self.api_key = api_key
        self.workdir = Path(tempfile.mkdtemp(prefix="mrcu-opensandbox-"))
        self.sandboxes: dict[str, SandboxRecord] = {}
        self.snapshots: dict[str, SnapshotRecord] = {}
        # Polls of a new snapshot's status that answer "Creating" before "Ready".
        self.snapshot_polls_before_ready = 1
        # (reason, message): new snapshots end "Failed" with them.
        self.fail_new_snapshots: tuple[str, str] | None = None
        # (sandbox id, command text, options) of every command run request.
        self.commands: list[tuple[str, str, dict]] = []
        # (operation, detail) of every request, in order.
        self.requests: list[tuple[str, str]] = []
        self.create_requests: list[dict] = []
        # Bytes each download sent, per path (summed over downloads); a
        # download is cut off (its connection dropped) before it sends more
        # than max_download_bytes (None: no bound), for the files that never
        # end (a link to /dev/zero).
        self.downloaded: dict[str, int] = {}
        self.max_download_bytes: int | None = None
        # Every port a sandbox's command service listened on, for
        # `client_connections`.
        self._execd_ports: set[int] = set()
        # The profile (desktop.DESKTOP_PROFILE) each new sandbox comes with
        # (None: none), as an image that ships one; `profile_path(sid)` is a
        # live sandbox's own.
        self.desktop_profile: str | None = None
        self._faults: list[Fault] = []
        self._outage: Outage | None = None
        self._command_faults: list[CommandFault] = []
        self._lock = threading.Lock()
        self._hangs: set[asyncio.Future] = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="mrcu-opensandbox-server", daemon=True)
        self._thread.start()
        try:
            self.port = self._call(self._start())
        except BaseException:
            self.close()
            raise

    # -- addresses -------------------------------------------------------

    @property
    def domain(self) -> str:
        return f"127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.domain}"

    # -- test controls ---------------------------------------------------

    def inject(self, op: str, **kwargs: Any) -> Fault:
        fault = Fault(op, **kwargs)
        with self._lock:
            self._faults.append(fault)
        return fault

    def outage(self, seconds: float | None = None) -> Outage:
        """Resets every request's connection, whatever it asks, from now
        until `seconds` have passed (None: until the outage's `end()`)."""
        outage = Outage(seconds)
        with self._lock:
            self._outage = outage
        return outage

    def inject_command(self, pattern: str, **kwargs: Any) -> CommandFault:
        fault = CommandFault(pattern, **kwargs)
        with self._lock:
            self._command_faults.append(fault)
        return fault

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()
            self._command_faults.clear()
            if self._outage is not None:
                self._outage.end()
            self._outage = None
            self.max_download_bytes = None
            self.desktop_profile = None

    def profile_path(self, sandbox_id: str) -> Path:
        """Where the sandbox's profile lies on this machine."""
        return self.sandboxes[sandbox_id].container.tmp / Path(DESKTOP_PROFILE).name

    def fail_snapshot(self, snapshot_id: str, reason: str, message: str) -> None:
        self.snapshots[snapshot_id].fail = (reason, message)

    def add_snapshot(self, snapshot_id: str) -> None:
        """A Ready snapshot under an id of the test's choosing, as if some
        other client took it long ago; it holds an empty file system, so it
        serves lookups and deletions, not restores."""
        path = self.workdir / "snapshots" / snapshot_id
        path.mkdir(parents=True)
        self.snapshots[snapshot_id] = SnapshotRecord(snapshot_id, "", path, _now_iso(), polls=self.snapshot_polls_before_ready + 1)

    def container(self, sandbox_id: str) -> Container:
        return self.sandboxes[sandbox_id].container

    def ops(self, op: str) -> list[str]:
        """The details of every request of operation `op`, in order."""
        with self._lock:
            return [detail for name, detail in self.requests if name == op]

    def refuse_execd(self, sandbox_id: str) -> None:
        """Stops the sandbox's own command-service port: connections to it
        are refused until `accept_execd`."""
        self._call(self.sandboxes[sandbox_id].execd_site.stop())

    def accept_execd(self, sandbox_id: str) -> None:
        self._call(self._open_execd_site(self.sandboxes[sandbox_id]))

    def client_connections(self) -> set[tuple[int, int]]:
        """This process's open TCP connections to the server and to the
        command service of any sandbox it ever ran, as (local port, remote
        port): what a client of the server holds open. The server's own
        ends are left out."""
        ports = {self.port} | self._execd_ports
        inodes = set()
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/self/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        found = set()
        for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
            with contextlib.suppress(OSError), open(table) as rows:
                for row in list(rows)[1:]:
                    fields = row.split()
                    local, remote, inode = (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[9])
                    if inode in inodes and remote in ports and local not in ports:
                        found.add((local, remote))
        return found

    def threads(self) -> set[threading.Thread]:
        """The threads the server runs on: its loop's and that loop's pool."""
        pool = self._loop._default_executor
        return {self._thread, *(pool._threads if pool is not None else ())}

    def kill(self, sandbox_id: str) -> None:
        """Ends one sandbox, as the server does when its lifetime runs out."""
        record = self.sandboxes.get(sandbox_id)
        if record is not None:
            self._call(self._remove_sandbox(record))

    def kill_all(self) -> None:
        for record in list(self.sandboxes.values()):
            self._call(self._remove_sandbox(record))

    def close(self) -> None:
        try:
            if self._loop.is_running():
                try:
                    self._call(self._stop(), timeout=30)
                finally:
                    self._loop.call_soon_threadsafe(self._loop.stop)
                    self._thread.join(10)
            if not self._loop.is_running():
                self._loop.close()
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self) -> "OpenSandboxServer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _call(self, coro, timeout: float = 60):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # -- plumbing ----------------------------------------------------------

    async def _start(self) -> int:
        from aiohttp import web

        async def outage_gate(request, handler):
            return await self._outage_gate(request, handler)

        app = web.Application(client_max_size=64 * 1024 * 1024, middlewares=[web.middleware(outage_gate), web.middleware(_note_answer)])
        app.router.add_post("/v1/sandboxes", self._create_sandbox)
        app.router.add_get("/v1/sandboxes", self._list_sandboxes)
        app.router.add_get("/v1/sandboxes/{sid}", self._get_sandbox)
        app.router.add_delete("/v1/sandboxes/{sid}", self._kill_sandbox)
        app.router.add_get("/v1/sandboxes/{sid}/endpoints/{port}", self._get_endpoint)
        app.router.add_post("/v1/sandboxes/{sid}/snapshots", self._create_snapshot)
        app.router.add_get("/v1/snapshots", self._list_snapshots)
        app.router.add_get("/v1/snapshots/{snap}", self._get_snapshot)
        app.router.add_delete("/v1/snapshots/{snap}", self._delete_snapshot)
        app.router.add_post("/v1/metrics/events", self._metrics)
        app.router.add_route("*", "/sandboxes/{sid}/proxy/%d/{tail:.*}" % EXECD_PORT, self._proxied_execd)
        self._runner = web.AppRunner(app)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def _stop(self) -> None:
        for hang in list(self._hangs):
            hang.cancel()
        for record in list(self.sandboxes.values()):
            await self._remove_sandbox(record)
        await self._runner.cleanup()

    async def _outage_gate(self, request, handler):
        """Middleware: during an outage the connection is reset (an RST,
        not a closed stream), and the request goes no further."""
        from aiohttp import web

        with self._lock:
            outage = self._outage
            away = outage is not None and outage.takes(f"{request.method} {request.path}")
        if not away:
            return await handler(request)
        sock = request.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        request.transport.abort()
        return web.Response(status=503)

    def _record(self, op: str, detail: str = "") -> None:
        with self._lock:
            self.requests.append((op, detail))

    def _take_fault(self, op: str, detail: str = "") -> Fault | None:
        with self._lock:
            for fault in self._faults:
                if fault.detail is not None and fault.detail != detail:
                    continue
                if fault.op == op and (fault.times is None or fault.hits < fault.times):
                    fault.hits += 1
                    return fault
        return None

    async def _apply_fault(self, request, op: str, detail: str = ""):
        """None to go on, else the response to give."""
        from aiohttp import web

        self._record(op, detail)
        fault = self._take_fault(op, detail)
        if fault is None:
            return None
        _TAKEN_FAULT.set(fault)
        if fault.delay:
            await asyncio.sleep(fault.delay)
        if fault.hold is not None:
            give_up = time.monotonic() + 60
            while not fault.hold.is_set() and time.monotonic() < give_up:
                await asyncio.sleep(0.01)
        if fault.drop:
            request.transport.close()
            return web.Response(status=500)
        if fault.status is not None:
            return self._error(fault.status, fault.message)
        return None

    @staticmethod
    def _error(status: int, message: str):
        from aiohttp import web

        return web.json_response({"code": f"HTTP_{status}", "message": message}, status=status)

    def _authorized(self, request) -> bool:
        return self.api_key is None or request.headers.get("OPEN-SANDBOX-API-KEY") == self.api_key

    # -- lifecycle API -------------------------------------------------------

    def _sandbox_json(self, record: SandboxRecord) -> dict:
        body = {
            "id": record.id,
            "status": {"state": "Running"},
            "entrypoint": ["tail", "-f", "/dev/null"],
            "createdAt": record.created_at,
            "metadata": dict(record.metadata),
        }
        if record.image:
            body["image"] = {"uri": record.image}
        if record.snapshot_id:
            body["snapshotId"] = record.snapshot_id
        return body

    async def _create_sandbox(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        if (answer := await self._apply_fault(request, "create_sandbox")) is not None:
            return answer
        body = await request.json()
        with self._lock:
            self.create_requests.append(body)
        snapshot_id = body.get("snapshotId")
        image = (body.get("image") or {}).get("uri")
        source = None
        if snapshot_id:
            snap = self.snapshots.get(snapshot_id)
            if snap is None or snap.fail is not None:
                return self._error(404, f"snapshot {snapshot_id} not found")
            source = snap.path
        elif not image:
            return self._error(400, "image or snapshotId is required")
        sid = "sbx-" + uuid.uuid4().hex[:12]
        root = self.workdir / sid
        root.mkdir()
        if source is not None:
            shutil.copytree(source, root / "tmp", symlinks=True)
        container = await asyncio.get_running_loop().run_in_executor(None, Container, root)
        if self.desktop_profile is not None:
            (container.tmp / Path(DESKTOP_PROFILE).name).write_text(self.desktop_profile)
        record = SandboxRecord(sid, container, image, snapshot_id, _now_iso(), metadata=dict(body.get("metadata") or {}))
        await self._open_execd_site(record)
        self.sandboxes[sid] = record
        return web.json_response(self._sandbox_json(record), status=202)

    async def _get_sandbox(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        sid = request.match_info["sid"]
        if (answer := await self._apply_fault(request, "get_sandbox", sid)) is not None:
            return answer
        record = self.sandboxes.get(sid)
        if record is None:
            return self._error(404, f"sandbox {sid} not found")
        return web.json_response(self._sandbox_json(record))

    @staticmethod
    def _page(request, items: list[dict]) -> dict:
        """One page of `items` as the lifecycle API lists them (page from 1,
        pageSize 20 unless asked)."""
        size = int(request.query.get("pageSize", "20"))
        page = int(request.query.get("page", "1"))
        total_pages = max(1, -(-len(items) // size))
        return {
            "items": items[(page - 1) * size:page * size],
            "pagination": {"page": page, "pageSize": size, "totalItems": len(items), "totalPages": total_pages,
                           "hasNextPage": page < total_pages},
        }

    async def _list_sandboxes(self, request):
        """GET /v1/sandboxes: filtered by `state` (repeated) and `metadata`
        ("k=v&k2=v2", each key and value percent-encoded once more), every
        pair of which a sandbox's metadata must hold."""
        from urllib.parse import parse_qsl

        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        wanted = dict(parse_qsl(request.query.get("metadata", ""), keep_blank_values=True))
        if (answer := await self._apply_fault(request, "list_sandboxes", json.dumps(wanted, sort_keys=True))) is not None:
            return answer
        states = request.query.getall("state", [])
        found = [self._sandbox_json(record) for record in list(self.sandboxes.values())
                 if all(record.metadata.get(k) == v for k, v in wanted.items()) and (not states or "Running" in states)]
        return web.json_response(self._page(request, found))

    async def _kill_sandbox(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        sid = request.match_info["sid"]
        if (answer := await self._apply_fault(request, "kill_sandbox", sid)) is not None:
            return answer
        record = self.sandboxes.get(sid)
        if record is None:
            return self._error(404, f"sandbox {sid} not found")
        await self._remove_sandbox(record)
        return web.Response(status=204)

    async def _remove_sandbox(self, record: SandboxRecord) -> None:
        self.sandboxes.pop(record.id, None)
        for server, _ in record.forwarders.values():
            server.close()
        record.forwarders.clear()
        if record.execd_runner is not None:
            await record.execd_runner.cleanup()
            record.execd_runner = None
        await asyncio.get_running_loop().run_in_executor(None, record.container.close)

    async def _get_endpoint(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        sid = request.match_info["sid"]
        port = int(request.match_info["port"])
        if (answer := await self._apply_fault(request, "get_endpoint", f"{sid}:{port}")) is not None:
            return answer
        record = self.sandboxes.get(sid)
        if record is None:
            return self._error(404, f"sandbox {sid} not found")
        proxy = request.query.get("use_server_proxy", "false").lower() == "true"
        if port == EXECD_PORT:
            if proxy:
                endpoint = f"{self.domain}/sandboxes/{sid}/proxy/{EXECD_PORT}"
            else:
                endpoint = f"127.0.0.1:{record.execd_port}"
        else:
            endpoint = f"127.0.0.1:{await self._forwarder(record, port)}"
        return web.json_response({"endpoint": endpoint})

    async def _forwarder(self, record: SandboxRecord, port: int) -> int:
        """The loopback port that forwards to `port` inside the sandbox."""
        if port in record.forwarders:
            return record.forwarders[port][1]
        loop = asyncio.get_running_loop()

        async def pipe(reader, writer) -> None:
            try:
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()

        async def serve(client_reader, client_writer) -> None:
            try:
                sock = await loop.run_in_executor(None, record.container.connect, port)
            except OSError:
                client_writer.close()
                return
            inner_reader, inner_writer = await asyncio.open_connection(sock=sock)
            await asyncio.gather(pipe(client_reader, inner_writer), pipe(inner_reader, client_writer))

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        published = server.sockets[0].getsockname()[1]
        record.forwarders[port] = (server, published)
        return published

    def _snapshot_json(self, snap: SnapshotRecord) -> dict:
        if snap.fail is not None:
            status = {"state": "Failed", "reason": snap.fail[0], "message": snap.fail[1]}
        elif snap.polls > self.snapshot_polls_before_ready:
            status = {"state": "Ready"}
        else:
            status = {"state": "Creating"}
        body = {"id": snap.id, "sandboxId": snap.sandbox_id, "status": status, "createdAt": snap.created_at}
        if snap.name is not None:
            body["name"] = snap.name
        return body

    async def _create_snapshot(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        sid = request.match_info["sid"]
        if (answer := await self._apply_fault(request, "create_snapshot", sid)) is not None:
            return answer
        record = self.sandboxes.get(sid)
        if record is None:
            return self._error(404, f"sandbox {sid} not found")
        body = await request.json() if request.can_read_body else {}
        snap_id = "snap-" + uuid.uuid4().hex[:12]
        path = self.workdir / "snapshots" / snap_id
        path.parent.mkdir(exist_ok=True)
        await asyncio.get_running_loop().run_in_executor(None, record.container.copy_files, path)
        snap = SnapshotRecord(snap_id, sid, path, _now_iso(), fail=self.fail_new_snapshots, name=(body or {}).get("name"))
        self.snapshots[snap_id] = snap
        return web.json_response(self._snapshot_json(snap), status=202)

    async def _get_snapshot(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        snap_id = request.match_info["snap"]
        if (answer := await self._apply_fault(request, "get_snapshot", snap_id)) is not None:
            return answer
        snap = self.snapshots.get(snap_id)
        if snap is None:
            return self._error(404, f"snapshot {snap_id} not found")
        snap.polls += 1
        return web.json_response(self._snapshot_json(snap))

    async def _list_snapshots(self, request):
        """GET /v1/snapshots: filtered by `sandboxId`, `name` (exact) and
        `state` (repeated)."""
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        sid, name = request.query.get("sandboxId"), request.query.get("name")
        if (answer := await self._apply_fault(request, "list_snapshots", name or "")) is not None:
            return answer
        states = request.query.getall("state", [])
        found = []
        for snap in list(self.snapshots.values()):
            body = self._snapshot_json(snap)
            if (sid is None or snap.sandbox_id == sid) and (name is None or snap.name == name) and (
                    not states or body["status"]["state"] in states):
                found.append(body)
        return web.json_response(self._page(request, found))

    async def _delete_snapshot(self, request):
        from aiohttp import web

        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        snap_id = request.match_info["snap"]
        if (answer := await self._apply_fault(request, "delete_snapshot", snap_id)) is not None:
            return answer
        snap = self.snapshots.pop(snap_id, None)
        if snap is None:
            return self._error(404, f"snapshot {snap_id} not found")
        shutil.rmtree(snap.path, ignore_errors=True)
        return web.Response(status=204)

    async def _metrics(self, request):
        from aiohttp import web

        await request.read()
        return web.Response(status=204)

    # -- command service (execd) ---------------------------------------------

    async def _open_execd_site(self, record: SandboxRecord) -> None:
        from aiohttp import web

        if record.execd_runner is None:
            app = web.Application(client_max_size=64 * 1024 * 1024, middlewares=[web.middleware(_note_answer)])

            async def handle(request):
                return await self._execd(request, record, "/" + request.match_info["tail"])

            app.router.add_route("*", "/{tail:.*}", handle)
            record.execd_runner = web.AppRunner(app)
            await record.execd_runner.setup()
        site = web.TCPSite(record.execd_runner, "127.0.0.1", record.execd_port, reuse_address=True)
        await site.start()
        record.execd_port = site._server.sockets[0].getsockname()[1]
        self._execd_ports.add(record.execd_port)
        record.execd_site = site

    async def _proxied_execd(self, request):
        if not self._authorized(request):
            return self._error(401, "missing or wrong API key")
        record = self.sandboxes.get(request.match_info["sid"])
        if record is None:
            return self._error(404, "sandbox not found")
        return await self._execd(request, record, "/" + request.match_info["tail"])

    async def _execd(self, request, record: SandboxRecord, path: str):
        from aiohttp import web

        if path == "/ping":
            if (answer := await self._apply_fault(request, "ping", record.id)) is not None:
                return answer
            return web.Response(status=200)
        if path == "/command" and request.method == "POST":
            return await self._run_command(request, record)
        if path == "/command" and request.method == "DELETE":
            return self._interrupt_command(request, record)
        if path == "/files/download":
            return await self._download(request, record)
        if path == "/files/upload" and request.method == "POST":
            return await self._upload(request, record)
        return self._error(404, f"no such execd route {request.method} {path}")

    def _take_command_fault(self, cmd: str) -> CommandFault | None:
        with self._lock:
            for fault in self._command_faults:
                if re.search(fault.pattern, cmd) and (fault.times is None or fault.hits < fault.times):
                    fault.hits += 1
                    return fault
        return None

    async def _run_command(self, request, record: SandboxRecord):
        from aiohttp import web

        body = await request.json()
        cmd = body.get("command", "")
        options = {k: v for k, v in body.items() if k != "command"}
        with self._lock:
            self.commands.append((record.id, cmd, options))
        if (answer := await self._apply_fault(request, "command", cmd)) is not None:
            return answer
        fault = self._take_command_fault(cmd)
        if fault is not None and fault.hang:
            # Until the client goes away (or the server closes).
            hang = asyncio.get_running_loop().create_future()
            self._hangs.add(hang)
            try:
                await hang
            finally:
                self._hangs.discard(hang)

        response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await response.prepare(request)
        started = time.monotonic()

        async def send(event: dict) -> None:
            event.setdefault("timestamp", int(time.time() * 1000))
            await response.write(b"data: " + json.dumps(event).encode() + b"\n\n")

        execution = uuid.uuid4().hex
        await send({"type": "init", "text": execution})
        if fault is not None and not fault.run_then_drop:
            if fault.stdout:
                await send({"type": "stdout", "text": fault.stdout})
            if fault.stderr:
                await send({"type": "stderr", "text": fault.stderr})
            exit_code = fault.exit_code
        elif body.get("background"):
            await self._spawn(record, cmd)
            exit_code = 0
        else:
            timeout_ms = body.get("timeout")
            exit_code = await self._stream_command(record, execution, cmd, send, timeout_ms / 1000 if timeout_ms else None)
            if fault is not None:  # run_then_drop: it ran, the answer is lost
                request.transport.close()
                return response
        if exit_code != 0:
            await send({"type": "error", "error": {"ename": "CommandExecError", "evalue": str(exit_code), "traceback": []}})
        await send({"type": "execution_complete", "execution_time": int((time.monotonic() - started) * 1000)})
        await response.write_eof()
        return response

    async def _spawn(self, record: SandboxRecord, cmd: str):
        return await asyncio.create_subprocess_exec(
            *record.container.argv(["bash", "-c", cmd]),
            env=record.container.env(),
            stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.DEVNULL,
            start_new_session=True,
        )

    def _interrupt_command(self, request, record: SandboxRecord):
        from aiohttp import web

        self._record("interrupt", request.query.get("id", ""))
        proc = record.running.get(request.query.get("id", ""))
        if proc is None:
            return self._error(404, "no such command running")
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        return web.Response(status=200)

    async def _stream_command(self, record: SandboxRecord, execution: str, cmd: str, send, timeout: float | None) -> int:
        proc = await asyncio.create_subprocess_exec(
            *record.container.argv(["bash", "-c", PROFILED + cmd]),
            env=record.container.env(),
            stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
            start_new_session=True,
        )
        record.running[execution] = proc
        lock = asyncio.Lock()

        async def relay(stream, kind: str) -> None:
            while chunk := await stream.read(65536):
                # Once the client has gone, the output is still read to its
                # end: a pipe left unread holds the process's end from asyncio.
                with contextlib.suppress(ConnectionError):
                    async with lock:
                        await send({"type": kind, "text": chunk.decode("utf-8", "replace")})

        relays = [asyncio.ensure_future(relay(proc.stdout, "stdout")), asyncio.ensure_future(relay(proc.stderr, "stderr"))]
        try:
            try:
                code = await asyncio.wait_for(proc.wait(), timeout)
            except asyncio.TimeoutError:
                os.killpg(proc.pid, signal.SIGKILL)
                await proc.wait()
                code = 137
            # Like the real service, a command is over when its output is: a
            # daemon started without redirecting its output keeps it open
            # (asyncio's wait() waits for the pipes to close as well).
            await asyncio.wait(relays, timeout=1.0)
            return code
        finally:
            record.running.pop(execution, None)
            for task in relays:
                task.cancel()
            if proc.returncode is None:  # the client went away mid-command
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                await proc.wait()

    async def _download(self, request, record: SandboxRecord):
        from aiohttp import web

        path = request.query.get("path", "")
        if (answer := await self._apply_fault(request, "download", path)) is not None:
            return answer
        proc = await asyncio.create_subprocess_exec(
            *record.container.argv(["cat", "--", path]),
            env=record.container.env(),
            stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
            # A group of its own: a download given up on ends nsenter and
            # the cat it forked inside the sandbox together.
            start_new_session=True,
        )
        # The body is streamed as it is read, as the real service does: a
        # file may be larger than memory, or endless.
        try:
            chunk = await proc.stdout.read(DOWNLOAD_CHUNK)
            if not chunk:
                err = await proc.stderr.read()
                if await proc.wait() != 0:
                    return self._error(404, f"cannot read {path}: {err.decode(errors='replace').strip()}")
                return web.Response(body=b"", content_type="application/octet-stream")
            response = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
            await response.prepare(request)
            while chunk:
                with self._lock:
                    sent = self.downloaded.get(path, 0) + len(chunk)
                    cut = self.max_download_bytes is not None and sent > self.max_download_bytes
                    if not cut:
                        self.downloaded[path] = sent
                if cut:
                    request.transport.close()
                    return response
                try:
                    await response.write(chunk)
                except ConnectionError:  # the client stopped reading
                    return response
                chunk = await proc.stdout.read(DOWNLOAD_CHUNK)
            await proc.wait()
            await response.write_eof()
            return response
        finally:
            if proc.returncode is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                # Read to the end: a process whose output is left unread is
                # never done for asyncio, and wait() would not return.
                await proc.communicate()

    async def _upload(self, request, record: SandboxRecord):
        from aiohttp import web

        reader = await request.multipart()
        written = []
        metadata: dict | None = None
        while (part := await reader.next()) is not None:
            if part.name == "metadata":
                metadata = json.loads(await part.text())
            elif part.name == "file":
                data = await part.read(decode=False)
                written.append((metadata or {}, bytes(data)))
                metadata = None
        for meta, data in written:
            path = meta.get("path", "")
            if (answer := await self._apply_fault(request, "upload", path)) is not None:
                return answer
            proc = await asyncio.create_subprocess_exec(
                *record.container.argv(["sh", "-c", 'mkdir -p -- "$(dirname -- "$1")" && cat > "$1"', "upload", path]),
                env=record.container.env(),
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.DEVNULL,
                stderr=asyncio.subprocess.PIPE,
            )
            _, err = await proc.communicate(data)
            if proc.returncode != 0:
                return self._error(500, f"cannot write {path}: {err.decode(errors='replace').strip()}")
        return web.Response(status=200)


# ---------------------------------------------------------------------------
# A proxy that loses answers.


@dataclass
class AnswerFault:
    """What happens to the answers of requests whose method is `method` and
    whose path (without its query) matches `path` (a regex, matched whole),
    for the next `times` such requests (all when None) after the first
    `after`, whose answers pass: the request reaches
    the server, which does its work and answers; the answer is then cut
    after its head and a few bytes of its body (`cut`), or held back until
    `release` is set (and then passed on, to a client that is still there)."""

    method: str
    path: str
    cut: bool = False
    release: threading.Event | None = None
    times: int | None = 1
    after: int = 0
    seen: int = 0
    hits: int = 0
    # Set once the server's answer to a request this fault took has come
    # back to the proxy: the server has done the work.
    answered: threading.Event = field(default_factory=threading.Event)


_REQUEST_LINE = re.compile(rb"^([A-Z]+) (\S+) HTTP/1\.[01]\r\n")


class FaultProxy:
    """A loopback TCP proxy in front of `port` that passes everything on as
    it is, but for the answers of the requests a fault (`cut`, `hold`) was
    set for. HTTP clients send one request at a time on a connection, so the
    answer after a request is that request's."""

    def __init__(self, port: int) -> None:
        self.target = port
        self._faults: list[AnswerFault] = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="mrcu-fault-proxy", daemon=True)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(asyncio.start_server(self._serve, "127.0.0.1", 0), self._loop).result(10)
        self.port = self._server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def cut(self, method: str, path: str, **kwargs: Any) -> AnswerFault:
        return self._add(AnswerFault(method, path, cut=True, **kwargs))

    def hold(self, method: str, path: str, release: threading.Event, **kwargs: Any) -> AnswerFault:
        return self._add(AnswerFault(method, path, release=release, **kwargs))

    def _add(self, fault: AnswerFault) -> AnswerFault:
        with self._lock:
            self._faults.append(fault)
        return fault

    def _take(self, head: bytes) -> AnswerFault | None:
        found = _REQUEST_LINE.match(head)
        if found is None:
            return None
        method, path = found.group(1).decode(), found.group(2).decode().split("?", 1)[0]
        with self._lock:
            for fault in self._faults:
                if fault.method != method or not re.fullmatch(fault.path, path):
                    continue
                fault.seen += 1
                if fault.seen > fault.after and (fault.times is None or fault.hits < fault.times):
                    fault.hits += 1
                    return fault
        return None

    async def _serve(self, client_reader, client_writer) -> None:
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self.target)
        except OSError:
            client_writer.close()
            return
        taken: list[AnswerFault | None] = [None]

        async def requests() -> None:
            # Each chunk that begins with a request line begins a request
            # (the clients here do not pipeline).
            try:
                while data := await client_reader.read(65536):
                    if _REQUEST_LINE.match(data):
                        taken[0] = self._take(data)
                    upstream_writer.write(data)
                    await upstream_writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                upstream_writer.close()

        async def answers() -> None:
            try:
                while data := await upstream_reader.read(65536):
                    fault, taken[0] = taken[0], None
                    if fault is not None:
                        fault.answered.set()
                        if fault.cut:
                            head_end = data.find(b"\r\n\r\n")
                            client_writer.write(data[:head_end + 4 + 3] if head_end >= 0 else data[: len(data) // 2])
                            await client_writer.drain()
                            return
                        while not fault.release.is_set():
                            if client_reader.at_eof():
                                return
                            await asyncio.sleep(0.01)
                    client_writer.write(data)
                    await client_writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                client_writer.close()
                upstream_writer.close()

        await asyncio.gather(requests(), answers(), return_exceptions=True)

    def close(self) -> None:
        async def stop() -> None:
            self._server.close()
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        with contextlib.suppress(Exception):
            asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    def __enter__(self) -> "FaultProxy":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "ns-init":
    _ns_init(*sys.argv[2:])
