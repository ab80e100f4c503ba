"""The controller without a window (quellin --headless) in a folder of its own, driven through
its control socket and wallctl. Shared by the controller's socket tests."""

import os
import signal
import socket
import subprocess

import qdrive
from testctl import wait_until

QUELLIN = os.path.join(qdrive.BIN, "quellin")
WALLCTL = os.path.join(qdrive.BIN, "wallctl")


class Headless:
    """A headless controller; env adds to its environment (FAKE_* settings). DISPLAY is taken
    away: it must not need one."""

    def __init__(self, conf, workdir=None, env=None):
        if workdir is None:
            workdir, _ = qdrive.new_workdir()
        self.dir = workdir
        if conf is not None:
            with open(os.path.join(workdir, "conf"), "w") as f:
                f.write(conf)
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        environment["LSAN_OPTIONS"] = "suppressions=" + qdrive.LSAN_SUPP + ":print_suppressions=0"
        environment.update(env or {})
        self.out = open(os.path.join(workdir, "quellin.stdout"), "wb")
        self.err = open(os.path.join(workdir, "quellin.stderr"), "wb")
        self.proc = subprocess.Popen([QUELLIN, "--headless"], cwd=workdir, env=environment,
                                     stdout=self.out, stderr=self.err, start_new_session=True)
        self.socket = os.path.join(workdir, "quellin.sock")
        if not wait_until(lambda: os.path.exists(self.socket) or self.proc.poll() is not None,
                          20):
            self.close()
            raise AssertionError("the headless controller made no control socket")

    def wallctl(self, *args, timeout=120):
        """Runs wallctl -C DIR ARGS: (exit status, stdout, stderr)."""
        r = subprocess.run([WALLCTL, "-C", self.dir, *args], capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout.strip(), r.stderr.strip()

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(self.socket)
        return s

    def ask(self, data):
        """Sends raw bytes on a connection of its own and returns the first answer line."""
        with self.connect() as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the controller may answer and hang up before it has taken everything
            answer = b""
            while not answer.endswith(b"\n"):
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                answer += chunk
            return answer.decode(errors="replace")

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return None

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        """Ends the controller if it still runs, and what it left of a stand-in job."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.strays = qdrive.end_strays(self.dir)
        self.out.close()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
