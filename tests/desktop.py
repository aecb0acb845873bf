"""A real X desktop on this machine, for integration tests.

`Desktop` starts, all on loopback or local sockets and all torn down by
`close()`:

- an Xvfb display on a free display number;
- a probe window (a small Tk program, this file run as a script) that covers
  the screen and records what reaches it: a pointer area on the left half
  records every button press, release and drag motion with its screen
  position, a text area on the right half holds the keyboard focus and
  collects typed and pasted text, and records each press of the Return key
  (a pasted line break is text, not a key press);
- on request, a live stream: x11vnc (password protected, bound to 127.0.0.1)
  and websockify serving the noVNC viewer on a free loopback port.

`Desktop.shell(cmd)` runs `cmd` with bash the way a remote desktop sandbox
runs commands: the X display is ":0" inside it. It runs in a private mount
and network namespace where /tmp/.X11-unix holds only this desktop's socket
under the name X0, so scripts that hard-code DISPLAY=:0 reach this desktop
and nothing else on the machine, whatever display numbers other X servers
use. That needs root (CI and the development machines run as root).

`tests/conftest.py` exports the fixtures `desktop` (one per test session) and
`probe_window` (the same desktop's probe window, emptied before each test).

Needs the Debian packages xvfb, xdotool, xclip, x11vnc, websockify and
novnc, and Python's tkinter and Pillow.
"""

from __future__ import annotations

import io
import json
import os
import secrets
import shlex
import shutil
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

NOVNC_WEB_ROOT = Path("/usr/share/novnc")
# The desktop stands in for a remote one, whose CPU is its own: its X
# server, windows, stream and commands run ahead of the test run's other
# work (as root; elsewhere `nice` says it cannot and runs them as they
# are), so a busy machine does not make the desktop itself lag, which no
# remote desktop would do on our account. A desktop that does lag is its own
# case (`ProbeWindow.paste_late`).
DESKTOP_PRIORITY = ("nice", "-n", "-10")
# What scripts/test's sanitizer pass adds to the environment for the
# extension's sake. The desktop's own programs (its X server, probe window,
# stream and commands) are not ours and start without it, as a remote
# desktop's would: under the sanitizer's allocator they cost the run CPU time
# that checks nothing of ours, and a killed program carrying it was seen to
# take minutes to end, holding up every reader of the process table meanwhile.
SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def desktop_env(**extra: str) -> dict[str, str]:
    """The environment of a program of the desktop's own: the test run's,
    without the sanitizer's variables and the X authority file, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARS and k != "XAUTHORITY"}
    env.update(extra)
    return env

# The stand-in desktops' login profile (tests/e2b_fakes.py,
# tests/opensandbox_server.py): every command they run sources this file of
# the desktop's first, as a login shell sources its profile (E2B runs each
# command in one). What a desktop program writes there (a shell function
# standing in for a tool, output of its own) comes with every later command.
DESKTOP_PROFILE = "/tmp/.desktop-profile"
PROFILED = f"if [ -r {DESKTOP_PROFILE} ]; then . {DESKTOP_PROFILE}; fi; "

# Where the `probe_window` fixture parks the pointer before each test.
PARK = (509, 761)
REQUIRED_TOOLS = ("Xvfb", "xdotool", "xclip", "x11vnc", "websockify", "unshare")


def missing_requirements() -> list[str]:
    """What this machine lacks to run a `Desktop` (empty when nothing)."""
    missing = [tool for tool in REQUIRED_TOOLS if shutil.which(tool) is None]
    if not (NOVNC_WEB_ROOT / "vnc.html").is_file():
        missing.append("novnc")
    try:
        import tkinter  # noqa: F401
    except ImportError:
        missing.append("python tkinter")
    try:
        from PIL import ImageGrab  # noqa: F401
    except ImportError:
        missing.append("Pillow")
    if os.geteuid() != 0:
        missing.append("root (for the private display namespace)")
    return missing


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def random_password(length: int = 16) -> str:
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(length))


def wait_until(predicate: Callable[[], Any], *, timeout: float = 10.0, interval: float = 0.02) -> Any:
    """Polls `predicate` until it returns a true value (returned) or `timeout`
    runs out (the last false value is returned)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def _stop(proc: subprocess.Popen | None, timeout: float = 5.0) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@dataclass
class PointerEvent:
    kind: str  # "press", "release" or "motion"; "return" for the Return key in the text area
    button: int  # 1 left, 2 middle, 3 right, 4/5 wheel up/down; 0 for motion and keys
    x: int
    y: int


class ProbeWindow:
    """Client side of the probe window: a Tk process driven over its stdin
    and stdout, one JSON object per line each way."""

    def __init__(self, display: str, width: int, height: int, *, launcher: tuple[str, ...] = ()) -> None:
        # `launcher` prefixes the command line, e.g. to start the window
        # inside another namespace (a sandbox's own display).
        env = desktop_env(DISPLAY=display)
        self._proc = subprocess.Popen(
            [*DESKTOP_PRIORITY, *launcher, sys.executable, __file__, "probe-window", str(width), str(height)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )
        self._lock = threading.Lock()
        self.width = width
        self.height = height
        hello = self._read()
        if hello.get("ready") is not True:
            raise RuntimeError(f"probe window did not start: {hello!r}")

    def _read(self) -> dict:
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError("probe window exited")
        return json.loads(line)

    def _ask(self, command: str) -> Any:
        with self._lock:
            self._proc.stdin.write(json.dumps({"cmd": command}).encode() + b"\n")
            self._proc.stdin.flush()
            return self._read()["result"]

    @property
    def text_area(self) -> tuple[int, int, int, int]:
        """(left, top, right, bottom) of the text area in screen pixels."""
        return (self.width // 2, 0, self.width, self.height)

    @property
    def pointer_area(self) -> tuple[int, int, int, int]:
        """(left, top, right, bottom) of the pointer area in screen pixels."""
        return (0, 0, self.width // 2, self.height)

    def reset(self) -> None:
        """Empties the text area and the event log and gives the text area
        the keyboard focus."""
        self._ask("reset")

    def text(self) -> str:
        return self._ask("text")

    def paste_late(self) -> None:
        """Until the next reset, a paste fetches the clipboard 0.3 s after
        ctrl+v, the keys that come meanwhile handled first."""
        self._ask("paste-late")

    def paste_never(self) -> None:
        """Until the next reset, ctrl+v pastes nothing."""
        self._ask("paste-never")

    def events(self) -> list[PointerEvent]:
        return [PointerEvent(**e) for e in self._ask("events")]

    def wait_for_text(self, expected: str, timeout: float = 10.0) -> str:
        """The text area's content once it equals `expected`, or whatever it
        holds when `timeout` runs out (so a failing assertion shows it)."""
        last = ""

        def check() -> bool:
            nonlocal last
            last = self.text()
            return last == expected

        wait_until(check, timeout=timeout)
        return last

    def wait_for_events(self, predicate: Callable[[list[PointerEvent]], bool], timeout: float = 10.0) -> list[PointerEvent]:
        last: list[PointerEvent] = []

        def check() -> bool:
            nonlocal last
            last = self.events()
            return predicate(last)

        wait_until(check, timeout=timeout)
        return last

    def close(self) -> None:
        if self._proc.poll() is None:
            try:
                self._proc.stdin.close()
            except OSError:
                pass
        _stop(self._proc)
        self._proc.stdout.close()


@dataclass
class Stream:
    """x11vnc and websockify/noVNC for one desktop, both on 127.0.0.1."""

    password: str | None
    vnc_port: int
    web_port: int
    vnc: subprocess.Popen | None = None
    web: subprocess.Popen | None = None

    def url(self, params: dict[str, str] | None = None) -> str:
        query = "&".join(f"{k}={v}" for k, v in (params or {}).items())
        base = f"http://127.0.0.1:{self.web_port}/vnc.html"
        return f"{base}?{query}" if query else base

    @property
    def vnc_running(self) -> bool:
        return self.vnc is not None and self.vnc.poll() is None

    @property
    def web_running(self) -> bool:
        return self.web is not None and self.web.poll() is None

    def stop_vnc(self) -> None:
        _stop(self.vnc)

    def stop_web(self) -> None:
        _stop(self.web)

    def close(self) -> None:
        _stop(self.web)
        _stop(self.vnc)


@dataclass
class Desktop:
    """One Xvfb display with a probe window; see the module text."""

    width: int = 1024
    height: int = 768
    display: str = ""  # ":N" on this machine (":0" only inside `shell`)
    workdir: Path = field(default_factory=lambda: Path(tempfile.mkdtemp(prefix="mrcu-desktop-", dir="/tmp")))
    probe: ProbeWindow | None = None
    _xvfb: subprocess.Popen | None = None
    _x0_dir: Path | None = None
    # (file, path) pairs mounted over paths inside `shell`'s namespace only,
    # e.g. a stand-in for a tool: login shells reset PATH, so a PATH entry
    # would not reach them.
    overlays: list[tuple[Path, str]] = field(default_factory=list)
    _streams: list[Stream] = field(default_factory=list)

    def start(self) -> "Desktop":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _start(self) -> None:
        read_fd, write_fd = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                [*DESKTOP_PRIORITY, "Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,),
                env=desktop_env(),
                stdout=subprocess.DEVNULL,
                stderr=open(self.workdir / "xvfb.log", "wb"),
            )
        finally:
            os.close(write_fd)
        with os.fdopen(read_fd, "rb") as r:
            number = r.readline().strip().decode()
        if not number.isdigit():
            raise RuntimeError(f"Xvfb did not report a display: {(self.workdir / 'xvfb.log').read_text()}")
        self.display = f":{number}"
        socket_path = Path(f"/tmp/.X11-unix/X{number}")
        wait_until(socket_path.exists, timeout=10)
        # The namespace of `shell` mounts this directory over /tmp/.X11-unix;
        # the hard link is the same socket, reached as display :0.
        self._x0_dir = self.workdir / "x11"
        self._x0_dir.mkdir()
        os.link(socket_path, self._x0_dir / "X0")
        self.probe = ProbeWindow(self.display, self.width, self.height)

    # -- commands -----------------------------------------------------------

    def shell_argv(self, cmd: str) -> list[str]:
        mounts = "".join(f"mount --bind {shlex.quote(str(src))} {shlex.quote(str(dst))} && " for src, dst in self.overlays)
        return [
            *DESKTOP_PRIORITY, "unshare", "--mount", "--net", "--propagation", "private",
            "bash", "-c", f'mount --bind "$0" /tmp/.X11-unix && {mounts}exec bash -c "$1"', str(self._x0_dir), cmd,
        ]  # fmt: skip

    def shell_env(self) -> dict[str, str]:
        return desktop_env(DISPLAY=":0", LANG="C.UTF-8", LC_ALL="C.UTF-8")

    def shell(self, cmd: str, *, timeout: float = 60.0) -> subprocess.CompletedProcess:
        """Runs `cmd` with bash, display ":0" being this desktop; output is
        captured as text."""
        return subprocess.run(
            self.shell_argv(cmd),
            env=self.shell_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    # -- screen -------------------------------------------------------------

    def screenshot(self) -> bytes:
        """The whole screen as PNG bytes."""
        from PIL import ImageGrab

        image = ImageGrab.grab(xdisplay=self.display)
        out = io.BytesIO()
        image.save(out, format="PNG")
        return out.getvalue()

    def pointer(self) -> tuple[int, int]:
        result = self.shell("xdotool getmouselocation --shell")
        values = dict(line.split("=", 1) for line in result.stdout.split())
        return int(values["X"]), int(values["Y"])

    # -- live stream --------------------------------------------------------

    def new_stream(self, password: str | None) -> Stream:
        """A stream with free ports and nothing running yet."""
        stream = Stream(password=password, vnc_port=free_port(), web_port=free_port())
        self._streams.append(stream)
        return stream

    def start_stream(self, password: str | None = None) -> Stream:
        """Starts x11vnc (requiring `password`, or a fresh random one) and
        websockify serving noVNC. Returns as soon as both are launched: the
        viewer page comes up a moment later."""
        stream = self.new_stream(password or random_password())
        self.start_vnc(stream)
        self.start_web(stream)
        return stream

    def start_web(self, stream: Stream) -> None:
        """Starts websockify serving noVNC and relaying to the VNC port."""
        log = open(self.workdir / f"websockify-{stream.web_port}.log", "ab")
        stream.web = subprocess.Popen(
            [*DESKTOP_PRIORITY, "websockify", "--web", str(NOVNC_WEB_ROOT), f"127.0.0.1:{stream.web_port}", f"127.0.0.1:{stream.vnc_port}"],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=desktop_env(),
        )
        log.close()

    def start_vnc(self, stream: Stream) -> None:
        """(Re)starts the VNC server of `stream`, requiring its password (none
        when the password is None)."""
        if stream.password is None:
            auth = ["-nopw"]
        else:
            passwd_file = self.workdir / f"vncpasswd-{stream.vnc_port}"
            subprocess.run(["x11vnc", "-storepasswd", stream.password, str(passwd_file)], check=True, capture_output=True, env=desktop_env())
            auth = ["-rfbauth", str(passwd_file)]
        log = open(self.workdir / f"x11vnc-{stream.vnc_port}.log", "ab")
        env = desktop_env(DISPLAY=self.display)
        # -noshm: x11vnc's System V shared-memory segments outlive it when it
        # is killed (or its display goes first); leaked ones pile up across
        # runs until the machine's segment limit stops every new x11vnc.
        stream.vnc = subprocess.Popen(
            [*DESKTOP_PRIORITY, "x11vnc", "-display", self.display, "-localhost", "-rfbport", str(stream.vnc_port), *auth,
             "-forever", "-shared", "-quiet", "-noshm"],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=env,
        )  # fmt: skip
        log.close()

    def close(self) -> None:
        for stream in self._streams:
            stream.close()
        self._streams.clear()
        if self.probe is not None:
            self.probe.close()
            self.probe = None
        _stop(self._xvfb)
        self._xvfb = None
        shutil.rmtree(self.workdir, ignore_errors=True)


def vnc_security_types(port: int, timeout: float = 10.0) -> list[int]:
    """The RFB security types a VNC server on 127.0.0.1:`port` offers
    (1 is "None", 2 is "VNC Authentication"); waits up to `timeout` for the
    server to listen."""

    def connect():
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            return None

    conn = wait_until(connect, timeout=timeout, interval=0.05)
    if conn is None:
        raise ConnectionRefusedError(f"no VNC server on port {port}")
    with conn as s:
        f = s.makefile("rwb")
        version = f.read(12)
        if not version.startswith(b"RFB "):
            raise RuntimeError(f"not an RFB server: {version!r}")
        f.write(b"RFB 003.008\n")
        f.flush()
        count = f.read(1)[0]
        return list(f.read(count))


# ---------------------------------------------------------------------------
# The probe window program (run as `python desktop.py probe-window W H`).


def _probe_window_main(width: int, height: int) -> None:
    import tkinter as tk

    root = tk.Tk()
    root.overrideredirect(True)
    root.geometry(f"{width}x{height}+0+0")
    pointer = tk.Canvas(root, background="#203040", highlightthickness=0, borderwidth=0)
    pointer.place(x=0, y=0, width=width // 2, height=height)
    text = tk.Text(root, background="#f0f0f0", highlightthickness=0, borderwidth=0, undo=False)
    text.place(x=width // 2, y=0, width=width - width // 2, height=height)
    events: list[dict] = []

    def record(kind: str):
        def handler(event):
            button = event.num if kind in ("press", "release") else 0
            events.append({"kind": kind, "button": int(button), "x": event.x_root, "y": event.y_root})

        return handler

    pointer.bind("<ButtonPress>", record("press"))
    pointer.bind("<ButtonRelease>", record("release"))
    pointer.bind("<B1-Motion>", record("motion"))
    # The text widget's own binding still inserts the line break.
    text.bind("<KeyPress-Return>", record("return"))

    # With `paste-late`, a paste fetches the clipboard a while after ctrl+v,
    # as a window on a busy desktop does, the keys that come meanwhile
    # handled first; with `paste-never`, ctrl+v pastes nothing (a terminal);
    # else the widget's own paste fetches it at once.
    late = {"paste": None}

    def paste(_event):
        if late["paste"] is None:
            return None
        if late["paste"] == "never":
            return "break"

        def fetch() -> None:
            try:
                text.insert("insert", root.clipboard_get())
            except tk.TclError:
                pass

        root.after(300, fetch)
        return "break"

    text.bind("<<Paste>>", paste)

    def reply(result) -> None:
        sys.stdout.write(json.dumps({"result": result}) + "\n")
        sys.stdout.flush()

    def handle(command: str) -> None:
        if command == "reset":
            text.delete("1.0", "end")
            events.clear()
            late["paste"] = None
            root.update()
            text.focus_force()
            root.update()
            reply(True)
        elif command == "text":
            root.update()
            reply(text.get("1.0", "end-1c"))
        elif command == "events":
            root.update()
            reply(list(events))
        elif command in ("paste-late", "paste-never"):
            late["paste"] = command.removeprefix("paste-")
            reply(True)
        else:
            reply(None)

    buffer = b""

    def on_stdin(fd, _mask) -> None:
        nonlocal buffer
        chunk = os.read(fd, 65536)
        if not chunk:
            root.destroy()
            return
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            handle(json.loads(line)["cmd"])

    root.tk.createfilehandler(sys.stdin.fileno(), tk.READABLE, on_stdin)
    root.update()
    text.focus_force()
    root.update()
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    root.mainloop()


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "probe-window":
    _probe_window_main(int(sys.argv[2]), int(sys.argv[3]))
