"""Stand-ins for the E2B Desktop SDK class `e2b_desktop.Sandbox`.

The provider looks the class up in the `e2b_desktop` module whenever it
creates, restores or deletes, so a test patches `e2b_desktop.Sandbox` with one
of these (the fixtures in conftest.py do). Both offer only the part of the SDK
the provider uses: `create`, `delete_snapshot`, `list_snapshots` (a paginator
like the SDK's, filtered by name or id), and on a handle `sandbox_id`,
`kill`, `create_snapshot`, `stream.start/stop/get_url/get_auth_key`,
`get_screen_size`, `screenshot`, the clicks, `move_mouse`, `scroll`, `write`,
`press`, `drag`, `mouse_press/release`, `get_cursor_position`,
`commands.run`, `files.read/write`. Anything else raises AttributeError, as a
call the provider must not make.

- `recording_sdk(script)`: records every call (name, arguments, thread) in a
  `Script`, which also scripts failures, blocking gates, results and
  snapshot ids. For call shapes, retries, pool limits and cancellation.
  Each page a snapshot listing reads is one call "list_snapshots.page".
- `live_sdk(desktop, files_root)`: backed by a real `tests.desktop.Desktop`.
  Commands run with bash on the desktop (display ":0" inside them), input goes
  through xdotool exactly as the real SDK sends it, screenshots are real PNG
  images, the stream is x11vnc plus websockify serving the real noVNC page on
  127.0.0.1, files live under `files_root`, which its commands see at the
  same paths (`files.write("/tmp/x")` is /tmp/x to a command, and what a
  command writes below /tmp lands below files_root/tmp); a command that
  outlives its time-out (the `timeout` argument, 60 s by default, as in the
  SDK) is killed and raises the SDK's TimeoutException. The class's `before`, when set,
  is called with the operation's name (as `recording_sdk` names them), and
  for "commands.run" also the command line, before every SDK call does
  anything: a hook for injecting failures and holds.
  `snapshots` maps the snapshot ids that exist to what they keep.
  `served` counts the bytes `files.read` handed out per path, and a read
  that would hand out more than `max_served` fails instead (for the files
  that never end, a link to /dev/zero).

`files.read(path, "stream")` gives the SDK's own `FileStreamReader`, over
the file's content in chunks of `STREAM_CHUNK` bytes.

As in the SDK, a handle's `commands` is a property over its runner, and the
SDK's own helpers (`get_screen_size`, `write`, ... of `live_sdk`) run their
commands through it. Both runners refuse, with AssertionError, a command that
reaches them as the SDK's helpers send it (in the foreground, its whole
output kept): the provider runs every command, the SDK's own included,
through its bounded channel.
"""

from __future__ import annotations

import base64
import codecs
import contextlib
import itertools
import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

from desktop import PROFILED, random_password
from e2b import CommandExitException, CommandResult, NotFoundException, SnapshotInfo, TimeoutException
from e2b.sandbox.filesystem.filesystem import FileStreamReader

# A 1x1 PNG image.
TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
)


class SnapshotPages:
    """The SDK's `SnapshotPaginator`: `has_next` is true until a page came
    back without a next token, and each `next_items()` reads one page (at
    most `limit` items, the service's 100 by default) of the snapshots that
    `listing()` gives at that moment; `on_page` is called first."""

    def __init__(self, listing, limit=None, on_page=None) -> None:
        self._listing = listing
        self.limit = limit
        self._on_page = on_page
        self._offset = 0
        self._has_next = True

    @property
    def has_next(self) -> bool:
        return self._has_next

    def next_items(self, **opts) -> list:
        if not self._has_next:
            raise Exception("No more items to fetch")
        if self._on_page is not None:
            self._on_page(opts)
        items = self._listing()
        page = items[self._offset:self._offset + (self.limit or 100)]
        self._offset += len(page)
        self._has_next = self._offset < len(items)
        return page


def listed_snapshots(snapshots: dict[str, list[str]], name: str | None) -> list:
    """What the service lists for the name filter: the snapshots whose id, a
    full name, or a full name without its tag is `name` (all without one),
    as the SDK's `SnapshotInfo` records."""
    return [
        SnapshotInfo(snapshot_id=sid, names=list(names))
        for sid, names in snapshots.items()
        if name is None or name in {sid, *names, *(n.rsplit(":", 1)[0] for n in names)}
    ]


# Bytes per chunk of a streamed download (`files.read(path, "stream")`).
STREAM_CHUNK = 64 * 1024


class _Body:
    """The part of an httpx response that the SDK's `FileStreamReader` uses:
    the body in chunks (`iter_bytes`) and `close()`, which ends the
    download."""

    def __init__(self, chunks, on_close=None) -> None:
        self._chunks = chunks
        self._on_close = on_close
        self.closed = False

    def iter_bytes(self):
        return iter(self._chunks)

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            if self._on_close is not None:
                self._on_close()


def _chunks_of(data: bytes):
    for start in range(0, len(data), STREAM_CHUNK):
        yield bytes(data[start : start + STREAM_CHUNK])


@dataclass
class Call:
    name: str
    args: tuple
    kwargs: dict
    thread: str
    sandbox_id: str | None  # None for the class operations


class Gate:
    """Holds the calls of one operation until `open()`; counts arrivals."""

    def __init__(self) -> None:
        self._open = threading.Event()
        self._cond = threading.Condition()
        self.arrived = 0

    def arrive_and_wait(self) -> None:
        with self._cond:
            self.arrived += 1
            self._cond.notify_all()
        if not self._open.wait(30):
            raise TimeoutError("gate never opened")

    def wait_arrived(self, n: int, timeout: float = 10.0) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self.arrived >= n, timeout)

    def open(self) -> None:
        self._open.set()


@dataclass
class Script:
    """What the recording SDK does, and what it saw."""

    calls: list[Call] = field(default_factory=list)
    failures: dict[str, list[BaseException | None]] = field(default_factory=dict)
    results: dict[str, Any] = field(default_factory=dict)
    gates: dict[str, Gate] = field(default_factory=dict)
    handles: list["Any"] = field(default_factory=list)
    snapshots: set[str] = field(default_factory=set)
    # Full names ("team/name:tag") of snapshots in `snapshots`, by id.
    snapshot_names: dict[str, list[str]] = field(default_factory=dict)
    # Restored desktops come up with the stream of their snapshot running.
    stream_running_after_restore: bool = True
    in_flight: int = 0
    max_in_flight: int = 0
    _lock: threading.Lock = field(default_factory=threading.Lock)
    _ids: Any = field(default_factory=lambda: itertools.count(1))
    _snapshot_ids: Any = field(default_factory=lambda: itertools.count(1))

    def fail(self, name: str, *errors: BaseException | None) -> None:
        """The next calls of `name` raise these errors in turn (None: succeed)."""
        self.failures.setdefault(name, []).extend(errors)

    def gate(self, name: str) -> Gate:
        return self.gates.setdefault(name, Gate())

    def names(self) -> list[str]:
        return [c.name for c in self.calls]

    def calls_of(self, name: str) -> list[Call]:
        return [c for c in self.calls if c.name == name]

    def enter(self, name: str, sandbox_id: str | None, args: tuple, kwargs: dict, default: Any = None) -> Any:
        with self._lock:
            self.calls.append(Call(name, args, kwargs, threading.current_thread().name, sandbox_id))
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            gate = self.gates.get(name)
            if gate is not None:
                gate.arrive_and_wait()
            with self._lock:
                pending = self.failures.get(name)
                error = pending.pop(0) if pending else None
            if error is not None:
                raise error
            result = self.results.get(name, default)
            return result(*args, **kwargs) if callable(result) else result
        finally:
            with self._lock:
                self.in_flight -= 1


# Commands that reached a fake's runner outside the bounded channel, as
# outside_channel saw them; the fixtures of conftest.py check that a test
# leaves none (a fallback of the provider's may hide the refusal itself).
OUTSIDE_CHANNEL: list[str] = []


def outside_channel(cmd: str, background: Any, retain_output: bool) -> None:
    """Refuses a command that reaches the SDK's runner as the SDK's own
    helpers send it, keeping its whole output in the process: the provider
    runs every command, the SDK's included, through its bounded channel,
    which starts it in the background and keeps nothing itself."""
    if not background or retain_output:
        OUTSIDE_CHANNEL.append(cmd)
        raise AssertionError(f"a command reached the SDK's runner outside the bounded channel: {cmd[:200]!r}")


class _CommandHandle:
    """What the SDK's `CommandHandle` does with its events (its iteration):
    `wait()` hands each piece of output to the callbacks, then gives the
    command's result or, for a non-zero exit code, raises the SDK's
    CommandExitException."""

    def _ended(self) -> Any:
        raise NotImplementedError

    def wait(self, on_pty=None, on_stdout=None, on_stderr=None):
        for out, err, _ in self:
            if out is not None and on_stdout:
                on_stdout(out)
            elif err is not None and on_stderr:
                on_stderr(err)
        result = self._ended()
        if isinstance(result, CommandResult) and result.exit_code:
            raise CommandExitException(stderr=result.stderr, stdout=result.stdout, exit_code=result.exit_code, error=result.error)
        return result


class RecordedCommand(_CommandHandle):
    """The SDK's `CommandHandle` over a scripted command result (None, a
    `CommandResult`, or any object with `stdout` and `stderr`): iterating it
    gives the result's output as events; `kill()` and `disconnect()` are
    counted."""

    def __init__(self, result: Any) -> None:
        self._result = result
        self.killed = 0
        self.disconnected = 0

    def __iter__(self):
        for stream in ("stdout", "stderr"):
            text = getattr(self._result, stream, None)
            if text:
                yield (text, None, None) if stream == "stdout" else (None, text, None)

    def kill(self) -> bool:
        self.killed += 1
        return True

    def disconnect(self) -> None:
        self.disconnected += 1

    def _ended(self) -> Any:
        return self._result


def recording_sdk(script: Script) -> type:
    """A fake `e2b_desktop.Sandbox` class that records into `script`."""

    class RecordingStream:
        def __init__(self, handle: "RecordingSandbox", running: bool) -> None:
            self._handle = handle
            self.running = running
            self.key: str | None = None

        def start(self, vnc_port=None, port=None, require_auth=False, window_id=None):
            kwargs = {"require_auth": require_auth} if require_auth else {}
            self._handle._enter("stream.start", (), kwargs)
            if self.running:
                raise RuntimeError("Stream is already running")
            self.running = True
            self.key = f"key-{self._handle.sandbox_id}" if require_auth else None

        def stop(self):
            self._handle._enter("stream.stop", (), {})
            self.running = False
            self.key = None

        def get_auth_key(self) -> str:
            self._handle._enter("stream.get_auth_key", (), {})
            if not self.key:
                raise RuntimeError("Unable to retrieve stream auth key, check if require_auth is enabled")
            return self.key

        def get_url(self, auto_connect=True, view_only=False, resize="scale", auth_key=None) -> str:
            self._handle._enter("stream.get_url", (), {"auth_key": auth_key} if auth_key else {})
            url = f"https://6080-{self._handle.sandbox_id}.e2b.test/vnc.html?autoconnect=true&resize=scale"
            return url + (f"&password={auth_key}" if auth_key else "")

    class RecordingCommands:
        def __init__(self, handle: "RecordingSandbox") -> None:
            self._handle = handle

        # How the output is taken (`background`, `retain_output`, the
        # handlers) is the handle's business, not recorded: a call records
        # the command line and its other options.
        def run(self, cmd, background=None, on_stdout=None, on_stderr=None, *, retain_output=True, **kwargs):
            outside_channel(cmd, background, retain_output)
            result = self._handle._enter("commands.run", (cmd,), kwargs, self._handle._desktop_command)
            handle = RecordedCommand(result)
            return handle if background else handle.wait(on_stdout=on_stdout, on_stderr=on_stderr)

    class RecordingFiles:
        def __init__(self, handle: "RecordingSandbox") -> None:
            self._handle = handle

        def read(self, path, format="text", **kwargs):
            data = self._handle._enter("files.read", (path, format), kwargs, bytearray(self._handle.captures.get(path, b"")))
            # A scripted result is the file's content, streamed when asked so.
            if format == "stream" and isinstance(data, (bytes, bytearray)):
                return FileStreamReader(_Body(_chunks_of(data)))
            return data

        def write(self, path, data, **kwargs):
            return self._handle._enter("files.write", (path, data), kwargs, SimpleNamespace(path=path))

        def remove(self, path, **kwargs):
            self._handle.captures.pop(path, None)
            return self._handle._enter("files.remove", (path,), kwargs)

    class RecordingSandbox:
        def __init__(self, template: str, restored: bool) -> None:
            self.sandbox_id = f"sbx-{next(script._ids)}"
            self.template = template
            self.killed = False
            self.stream = RecordingStream(self, running=restored and script.stream_running_after_restore)
            self._commands = RecordingCommands(self)
            self.files = RecordingFiles(self)
            # Screen captures on the desktop, by path (see _desktop_command).
            self.captures: dict[str, bytes] = {}

        # As in the SDK: a property over the handle's own runner.
        @property
        def commands(self) -> RecordingCommands:
            return self._commands

        def _enter(self, name: str, args: tuple, kwargs: dict, default: Any = None) -> Any:
            return script.enter(name, self.sandbox_id, args, kwargs, default)

        def _desktop_command(self, cmd, **_):
            """What the desktop answers a command nobody scripted: a screen
            capture (`scrot --pointer PATH`) takes the screen, which is the
            call "screenshot" (TINY_PNG unless scripted), into PATH, and the
            stat question that follows it answers for that file."""
            capture = re.match(r"scrot --pointer (\S+)", cmd)
            if capture:
                self.captures[capture.group(1)] = bytes(self._enter("screenshot", (), {}, bytearray(TINY_PNG)))
            asked = re.search(r"stat -L -c '%F %s' -- '([^']*)'", cmd)
            stdout = ""
            if asked and asked.group(1) in self.captures:
                stdout = f"regular file {len(self.captures[asked.group(1)])}\n"
            return CommandResult(stderr="", stdout=stdout, exit_code=0, error=None)

        # -- class operations --

        @classmethod
        def create(cls, template=None, **kwargs):
            script.enter("create", None, (template,), kwargs)
            handle = cls(template, restored=template in script.snapshots)
            script.handles.append(handle)
            return handle

        @classmethod
        def delete_snapshot(cls, snapshot_id, **kwargs):
            script.enter("delete_snapshot", None, (snapshot_id,), kwargs)
            if snapshot_id in script.snapshots:
                script.snapshots.discard(snapshot_id)
                return True
            return False

        @classmethod
        def list_snapshots(cls, sandbox_id=None, limit=None, next_token=None, name=None, **kwargs):
            script.enter("list_snapshots", None, (), {"name": name, **kwargs})

            def listing():
                return listed_snapshots({sid: script.snapshot_names.get(sid, []) for sid in sorted(script.snapshots)}, name)

            return SnapshotPages(listing, limit, lambda opts: script.enter("list_snapshots.page", None, (), opts))

        # -- handle operations --

        def kill(self, **kwargs):
            self._enter("kill", (), kwargs)
            self.killed = True
            return True

        def create_snapshot(self, *args, **kwargs):
            snapshot_id = f"snap-{next(script._snapshot_ids)}"

            def made(*_a, **_k):
                script.snapshots.add(snapshot_id)
                return SimpleNamespace(snapshot_id=snapshot_id)

            return script.enter("create_snapshot", self.sandbox_id, args, kwargs, made)

        def get_screen_size(self):
            return self._enter("get_screen_size", (), {}, (1024, 768))

        def screenshot(self, *args, **kwargs):
            return self._enter("screenshot", args, kwargs, bytearray(TINY_PNG))

        def left_click(self, *args, **kwargs):
            return self._enter("left_click", args, kwargs)

        def middle_click(self, *args, **kwargs):
            return self._enter("middle_click", args, kwargs)

        def right_click(self, *args, **kwargs):
            return self._enter("right_click", args, kwargs)

        def double_click(self, *args, **kwargs):
            return self._enter("double_click", args, kwargs)

        def move_mouse(self, *args, **kwargs):
            return self._enter("move_mouse", args, kwargs)

        def scroll(self, *args, **kwargs):
            return self._enter("scroll", args, kwargs)

        def write(self, *args, **kwargs):
            return self._enter("write", args, kwargs)

        def press(self, *args, **kwargs):
            return self._enter("press", args, kwargs)

        def drag(self, *args, **kwargs):
            return self._enter("drag", args, kwargs)

        def mouse_press(self, *args, **kwargs):
            return self._enter("mouse_press", args, kwargs)

        def mouse_release(self, *args, **kwargs):
            return self._enter("mouse_release", args, kwargs)

        def get_cursor_position(self, *args, **kwargs):
            return self._enter("get_cursor_position", args, kwargs, (0, 0))

    return RecordingSandbox


# ---------------------------------------------------------------------------
# Backed by a real desktop.


class LiveCommand(_CommandHandle):
    """The SDK's `CommandHandle` of a command that runs with bash on the
    desktop (display ":0" inside it): iterating it gives its output as it
    comes, (stdout, None, None) or (None, stderr, None) pieces of text, the
    SDK's decoding included; `wait()` reads it to its end; `kill()` ends the
    command, `disconnect()` stops reading it. Its output is
    kept for the result only with `retain_output` (None otherwise), as in
    the SDK; a command that outlives `timeout` seconds (0 or None: no
    limit) is killed and raises TimeoutException.

    With `files_root`, the command sees the sandbox's files at their own
    paths and sources the desktop's profile first (desktop.PROFILED)."""

    def __init__(self, desktop, cmd: str, files_root: Path | None = None, timeout: float | None = 60, retain_output: bool = True) -> None:
        self._work = None
        if files_root is not None:
            # One filesystem, as in a real sandbox: a file of the files API is
            # seen by the commands at its own path. In the command's private mount
            # namespace /tmp is the machine's /tmp with files_root/tmp laid over
            # it (what the command writes there lands in files_root/tmp), and the
            # desktop's X socket directory on top. The socket directory waits on
            # /mnt meanwhile, never below /tmp: a checkout under /tmp puts
            # files_root there, and the overlay shows no mount below its lower
            # layer.
            #
            # Commands run at the same time, as on a real sandbox (a run checks a
            # step's screenshot while its agent acts), and the kernel refuses an
            # overlay whose work directory another mounted overlay is using: each
            # command has a work directory of its own.
            tmp = files_root / "tmp"
            tmp.mkdir(parents=True, exist_ok=True)
            (files_root / ".tmp-work").mkdir(exist_ok=True)
            self._work = Path(tempfile.mkdtemp(dir=files_root / ".tmp-work"))
            cmd = (
                "mount --bind /tmp/.X11-unix /mnt && "
                f"mount -t overlay overlay -o lowerdir=/tmp,upperdir={shlex.quote(str(tmp))},workdir={shlex.quote(str(self._work))} /tmp && "
                f"mount --bind /mnt /tmp/.X11-unix && exec bash -c {shlex.quote(PROFILED + cmd)}"
            )
        self._proc = subprocess.Popen(
            desktop.shell_argv(cmd), env=desktop.shell_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True
        )
        self._timeout = timeout
        self._deadline = time.monotonic() + timeout if timeout else None
        self._kept: tuple[list[str], list[str]] | None = ([], []) if retain_output else None
        self._result: CommandResult | None = None
        self._events = self._read()

    def __iter__(self):
        return self._events

    def _read(self):
        decoders = [codecs.getincrementaldecoder("utf-8")(errors="replace") for _ in range(2)]
        pipes = {self._proc.stdout.fileno(): 0, self._proc.stderr.fileno(): 1}
        try:
            with selectors.DefaultSelector() as selector:
                for fd in pipes:
                    selector.register(fd, selectors.EVENT_READ)
                while selector.get_map():
                    left = None if self._deadline is None else self._deadline - time.monotonic()
                    if left is not None and left <= 0:
                        self.kill()
                        # As the SDK reports a command that outlives its time-out.
                        raise TimeoutException(f"context deadline exceeded: the command ran for more than {self._timeout} s")
                    for key, _ in selector.select(left):
                        data = os.read(key.fd, 65536)
                        if not data:
                            selector.unregister(key.fd)
                            continue
                        stream = pipes[key.fd]
                        if text := decoders[stream].decode(data):
                            yield from self._piece(stream, text)
            code = self._proc.wait()
            for stream in (0, 1):
                if text := decoders[stream].decode(b"", final=True):
                    yield from self._piece(stream, text)
            kept = self._kept
            self._result = CommandResult(
                stdout=None if kept is None else "".join(kept[0]), stderr=None if kept is None else "".join(kept[1]), exit_code=code, error=None
            )
        finally:
            self._close()

    def _piece(self, stream: int, text: str):
        if self._kept is not None:
            self._kept[stream].append(text)
        yield (text, None, None) if stream == 0 else (None, text, None)

    def _close(self) -> None:
        for pipe in (self._proc.stdout, self._proc.stderr):
            pipe.close()
        if self._proc.poll() is None:
            self.kill()
        self._proc.wait()
        if self._work is not None:
            # A process the command left running (a clipboard owner) keeps
            # the overlay, and so its work directory, until it ends.
            shutil.rmtree(self._work, ignore_errors=True)

    def kill(self) -> bool:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self._proc.pid, signal.SIGKILL)
        return True

    def disconnect(self) -> None:
        self._events.close()

    def _ended(self) -> CommandResult:
        if self._result is None:
            raise Exception("Command ended without an end event")
        return self._result


def live_sdk(desktop, files_root: Path) -> type:
    """A fake `e2b_desktop.Sandbox` class whose desktops are `desktop`.

    Every created handle shares the one desktop (its screen, pointer and
    keyboard) and has its own live stream. Input reaches the desktop through
    the same xdotool commands the real SDK sends, including its habit of
    skipping the pointer move of a click when a coordinate is 0.
    """
    from e2b_desktop.main import map_key

    files_root.mkdir(parents=True, exist_ok=True)
    ids = itertools.count(1)
    snapshots: dict[str, Any] = {}

    def enter(name: str, *detail: str) -> None:
        hook = LiveDesktopSandbox.before
        if hook is not None:
            hook(name, *detail)

    class LiveStream:
        def __init__(self, inherited=None) -> None:
            # A restored desktop keeps running the stream of its snapshot; its
            # key is unknown to the new handle.
            self._stream = inherited
            self._owns_web = False
            self._key: str | None = None

        @property
        def running(self) -> bool:
            return self._stream is not None and self._stream.vnc_running

        def start(self, vnc_port=None, port=None, require_auth=False, window_id=None):
            enter("stream.start")
            if self.running:
                raise RuntimeError("Stream is already running")
            self._key = random_password() if require_auth else None
            if self._stream is None:
                self._stream = desktop.new_stream(self._key)
            self._stream.password = self._key
            desktop.start_vnc(self._stream)
            if not self._stream.web_running:
                desktop.start_web(self._stream)
                self._owns_web = True

        def stop(self):
            enter("stream.stop")
            if self.running:
                self._stream.stop_vnc()
            if self._owns_web and self._stream is not None:
                self._stream.stop_web()
                self._owns_web = False

        def get_auth_key(self) -> str:
            enter("stream.get_auth_key")
            if not self._key:
                raise RuntimeError("Unable to retrieve stream auth key, check if require_auth is enabled")
            return self._key

        def get_url(self, auto_connect=True, view_only=False, resize="scale", auth_key=None) -> str:
            enter("stream.get_url")
            if self._stream is None:
                raise RuntimeError("stream never started")
            params = {}
            if auto_connect:
                params["autoconnect"] = "true"
            if view_only:
                params["view_only"] = "true"
            if resize:
                params["resize"] = resize
            if auth_key:
                params["password"] = auth_key
            return self._stream.url(params)

        def close(self) -> None:
            if self._stream is not None:
                self._stream.close()

    class LiveCommands:
        # The SDK's time-out of a command, 60 s unless the caller gives one
        # (0: none).
        def run(self, cmd, background=None, on_stdout=None, on_stderr=None, timeout=60, *, retain_output=True, **_):
            outside_channel(cmd, background, retain_output)
            enter("commands.run", cmd)
            handle = LiveCommand(desktop, cmd, files_root, timeout, retain_output)
            return handle if background else handle.wait(on_stdout=on_stdout, on_stderr=on_stderr)

    class LiveFiles:
        def _path(self, path: str) -> Path:
            return files_root / path.lstrip("/")

        def read(self, path, format="text", **_):
            enter("files.read")
            target = self._path(path)
            if target.is_dir() or not target.exists():
                raise NotFoundException(f"File {path} not found")
            source = target.open("rb")
            chunks = self._served(path, source)
            if format == "stream":
                return FileStreamReader(_Body(chunks, source.close))
            try:
                data = b"".join(chunks)
            finally:
                source.close()
            return bytearray(data) if format == "bytes" else data.decode()

        @staticmethod
        def _served(path: str, source):
            """The file in chunks, counted in `served`; past `max_served`
            bytes the download fails (the file never ends: /dev/zero)."""
            cls = LiveDesktopSandbox
            while chunk := source.read(STREAM_CHUNK):
                sent = cls.served.get(path, 0) + len(chunk)
                if cls.max_served is not None and sent > cls.max_served:
                    raise RuntimeError(f"the stand-in serves at most {cls.max_served} bytes of {path}")
                cls.served[path] = sent
                yield chunk

        def write(self, path, data, **_):
            enter("files.write")
            target = self._path(path)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data.encode() if isinstance(data, str) else bytes(data))
            return SimpleNamespace(path=path)

        def remove(self, path, **_):
            enter("files.remove")
            target = self._path(path)
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            else:
                target.unlink(missing_ok=True)

    class LiveDesktopSandbox:
        created: list["LiveDesktopSandbox"] = []
        deleted: list[str] = []
        before: Any = None
        # Bytes handed out by downloads, per path; a download handing out
        # more than max_served (None: no bound) fails instead.
        served: dict[str, int] = {}
        max_served: int | None = None

        def __init__(self, stream: LiveStream) -> None:
            self.sandbox_id = f"live-{next(ids)}"
            self.stream = stream
            self._commands = LiveCommands()
            self.files = LiveFiles()
            self.killed = False

        # As in the SDK: a property over the handle's own runner, which the
        # SDK's own helpers below run their commands through.
        @property
        def commands(self) -> LiveCommands:
            return self._commands

        @classmethod
        def create(cls, template=None, **_):
            enter("create")
            inherited = snapshots.get(template)
            handle = cls(LiveStream(inherited))
            cls.created.append(handle)
            return handle

        @classmethod
        def delete_snapshot(cls, snapshot_id, **_):
            enter("delete_snapshot")
            cls.deleted.append(snapshot_id)
            return snapshots.pop(snapshot_id, None) is not None

        @classmethod
        def list_snapshots(cls, sandbox_id=None, limit=None, next_token=None, name=None, **_):
            enter("list_snapshots")
            return SnapshotPages(lambda: listed_snapshots({sid: [] for sid in snapshots}, name), limit)

        def kill(self, **_):
            enter("kill")
            self.killed = True
            self.stream.close()
            return True

        def create_snapshot(self, *_, **__):
            enter("create_snapshot")
            snapshot_id = f"live-snap-{len(snapshots) + 1}"
            snapshots[snapshot_id] = self.stream._stream
            return SimpleNamespace(snapshot_id=snapshot_id)

        def _run(self, cmd: str) -> CommandResult:
            return self.commands.run(cmd)

        def screenshot(self, format="bytes"):
            # As the SDK takes it: scrot into a file of its own, read whole.
            enter("screenshot")
            path = f"/tmp/screenshot-{uuid.uuid4()}.png"
            self._run(f"scrot --pointer {path}")
            try:
                return bytearray(self.files._path(path).read_bytes())
            finally:
                self.files._path(path).unlink(missing_ok=True)

        def get_screen_size(self):
            enter("get_screen_size")
            out = self._run("xdotool getdisplaygeometry").stdout.split()
            return int(out[0]), int(out[1])

        def get_cursor_position(self):
            enter("get_cursor_position")
            match = re.search(r"x:(\d+)\s+y:(\d+)", self._run("xdotool getmouselocation").stdout)
            return int(match.group(1)), int(match.group(2))

        # The real SDK moves the pointer only when both coordinates are truthy.
        def left_click(self, x=None, y=None):
            enter("left_click")
            if x and y:
                self.move_mouse(x, y)
            self._run("xdotool click 1")

        def double_click(self, x=None, y=None):
            enter("double_click")
            if x and y:
                self.move_mouse(x, y)
            self._run("xdotool click --repeat 2 1")

        def right_click(self, x=None, y=None):
            enter("right_click")
            if x and y:
                self.move_mouse(x, y)
            self._run("xdotool click 3")

        def middle_click(self, x=None, y=None):
            enter("middle_click")
            if x and y:
                self.move_mouse(x, y)
            self._run("xdotool click 2")

        def scroll(self, direction="down", amount=1):
            enter("scroll")
            self._run(f"xdotool click --repeat {amount} {'4' if direction == 'up' else '5'}")

        def move_mouse(self, x, y):
            enter("move_mouse")
            self._run(f"xdotool mousemove --sync {x} {y}")

        def mouse_press(self, button="left"):
            enter("mouse_press")
            self._run(f"xdotool mousedown {dict(left=1, right=3, middle=2)[button]}")

        def mouse_release(self, button="left"):
            enter("mouse_release")
            self._run(f"xdotool mouseup {dict(left=1, right=3, middle=2)[button]}")

        def write(self, text, *, chunk_size=25, delay_in_ms=75):
            enter("write")
            # As the SDK does: one command per chunk, through the command runner.
            for i in range(0, len(text), chunk_size):
                self.commands.run(f"xdotool type --delay {delay_in_ms} -- {shlex.quote(text[i:i + chunk_size])}")

        def press(self, key):
            enter("press")
            key = "+".join(map_key(k) for k in key) if isinstance(key, list) else map_key(key)
            self._run(f"xdotool key {key}")

        def drag(self, fr, to):
            enter("drag")
            self.move_mouse(fr[0], fr[1])
            self.mouse_press()
            self.move_mouse(to[0], to[1])
            self.mouse_release()

    LiveDesktopSandbox.created = []
    LiveDesktopSandbox.deleted = []
    LiveDesktopSandbox.files_root = files_root
    LiveDesktopSandbox.snapshots = snapshots
    return LiveDesktopSandbox
