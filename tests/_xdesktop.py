"""A real X desktop for tests: Xvfb plus a painter window whose content the
test changes step by step, and screenshots of it as PNG bytes."""
import io
import os
import shutil
import subprocess
import sys

import pytest

PAINTER = r"""
import sys
import tkinter

width, height = int(sys.argv[1]), int(sys.argv[2])
root = tkinter.Tk()
root.overrideredirect(True)
root.geometry(f"{width}x{height}+0+0")
canvas = tkinter.Canvas(root, width=width, height=height, highlightthickness=0)
canvas.pack()

def paint(line):
    color, _, label = line.strip().partition(" ")
    canvas.delete("all")
    canvas.configure(bg=color)
    canvas.create_rectangle(10, 10, width // 2, height // 2, fill="white", outline="black")
    canvas.create_text(width // 2, height - 20, text=label, fill="black")
    root.update()
    # A round trip: the server has processed every drawing request before it.
    root.winfo_rgb(color)
    print("painted", flush=True)

def on_input(*_):
    line = sys.stdin.readline()
    if not line:
        root.destroy()
        return
    paint(line)

root.tk.createfilehandler(sys.stdin, tkinter.READABLE, on_input)
paint("gray start")
root.mainloop()
"""


def need(condition, why):
    """Skips where the desktop tools are missing, but fails in CI, where
    .ci/run installs them."""
    if not condition:
        if os.environ.get("CI"):
            pytest.fail(why)
        pytest.skip(why)


class XDesktop:
    def __init__(self, width=320, height=200):
        need(shutil.which("Xvfb"), "Xvfb is not installed (apt-get install xvfb)")
        try:
            import tkinter  # noqa: F401
        except ImportError:
            need(False, "tkinter is not available")
        self.width, self.height = width, height
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,),
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self._xvfb.kill()
            self._xvfb.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self._painter = subprocess.Popen(
            [sys.executable, "-c", PAINTER, str(width), str(height)],
            env={**os.environ, "DISPLAY": self.display},
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self._wait_painted()

    def _wait_painted(self):
        line = self._painter.stdout.readline()
        if line.strip() != "painted":
            raise RuntimeError(f"painter failed: {line!r}")

    def paint(self, color, label=""):
        """Fills the screen with `color` and a label; returns once drawn."""
        self._painter.stdin.write(f"{color} {label}\n")
        self._painter.stdin.flush()
        self._wait_painted()

    def screenshot(self):
        """The whole screen as PNG bytes."""
        from PIL import ImageGrab

        buf = io.BytesIO()
        ImageGrab.grab(xdisplay=self.display).save(buf, format="PNG")
        return buf.getvalue()

    def close(self):
        for proc in (self._painter, self._xvfb):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self._painter.stdin:
            self._painter.stdin.close()
        if self._painter.stdout:
            self._painter.stdout.close()
