"""A private X server for one test: Xvfb on a free display number, always ended."""

import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """The server goes when the test's process goes, even when that is killed (a test's time
    limit) before it could stop the server."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class XServer:
    def __init__(self, width=1280, height=1024, depth=24):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x{depth}",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_end_with_parent)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.width, self.height = width, height

    def env(self, base=None):
        """An environment for programs that should use this server (Mesa's software renderer)."""
        environment = dict(os.environ if base is None else base)
        environment["DISPLAY"] = self.display
        environment["LIBGL_ALWAYS_SOFTWARE"] = "1"
        environment.pop("WAYLAND_DISPLAY", None)
        return environment

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
