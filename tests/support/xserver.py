"""A private X server for one test: Xvfb on a free display number, always ended."""

import ctypes
import os
import select
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
SOCKET_FOLDER = "/tmp/.X11-unix/"


def _end_with_parent():
    """The server goes when the test's process goes, even when that is killed (a test's time
    limit) before it could stop the server."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def read_display_number(fd, deadline):
    """The display number the server writes to `fd` (one line), or None when the line is not
    complete by `deadline` (time.monotonic()) or the server closes the pipe first. Never waits
    past the deadline, whether the server writes nothing, part of a line or nothing more."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        chunk = os.read(fd, 64)
        if not chunk:
            return None
        line += chunk
    number = line.strip()
    return number.decode() if number.isdigit() else None


class XServer:
    def __init__(self, width=1280, height=1024, depth=24, timeout=30):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x{depth}",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_end_with_parent)
        os.close(write_fd)
        try:
            number = read_display_number(read_fd, time.monotonic() + timeout)
        finally:
            os.close(read_fd)
        if number is None:
            self.stop()
            raise RuntimeError(f"Xvfb did not tell its display number within {timeout} s")
        self.display = ":" + number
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


def open_display(name):
    """A python-xlib connection to the display `name` (":N") through the X server's abstract
    socket, as libxcb (the tiles, PIL) connects; the socket file only when there is none.

    python-xlib tries the socket file /tmp/.X11-unix/XN first. That folder is one for every
    network namespace of the machine (and a rehearsed wall machine has one of its own, out of
    sight of the benchmark), while Xvfb -displayfd picks the first number free in its own
    namespace: the file of that number may be another X server's, of another namespace, and the
    connection then watches that server's screen and is closed when that server ends. The
    abstract socket is the X server's of this network namespace."""
    from Xlib import display
    from Xlib.support import unix_connect

    plain = unix_connect._get_unix_socket

    def abstract_first(address):
        if address.startswith(SOCKET_FOLDER):
            try:
                return plain("\0" + address)
            except OSError:
                pass
        return plain(address)

    unix_connect._get_unix_socket = abstract_first
    try:
        return display.Display(name)
    finally:
        unix_connect._get_unix_socket = plain
