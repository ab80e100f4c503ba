"""A small stand-in controller for tests, and a runner for node jobs.

Controller listens on 127.0.0.1:9000, accepts one relay, sends command texts one per send
with a pause between them, and collects what the relay sends back, every wait bounded.
Job starts `mpiexec -n N program ... W H ONE_SCREEN` in its own process group and always
ends it.
"""

import os
import re
import signal
import socket
import subprocess
import time

PORT = 9000


class Controller:
    def __init__(self, port=PORT, host="127.0.0.1"):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.conn = None
        self.received = b""

    def accept(self, timeout=30.0):
        """Waits for the relay; True once connected."""
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            return False
        return True

    def send(self, text, pause=0.3):
        """One command text in one send, then a pause so that the next arrives on its own."""
        data = text.encode() if isinstance(text, str) else text
        self.conn.sendall(data)
        if pause:
            time.sleep(pause)

    def collect(self, until=None, timeout=5.0):
        """Receives until `until` has arrived (bytes, or a predicate on everything received),
        the peer closed, or timeout passed. Returns everything received so far."""
        if isinstance(until, str):
            until = until.encode()
        if isinstance(until, bytes):
            wanted = until
            until = lambda received: wanted in received
        deadline = time.monotonic() + timeout
        while self.conn is not None:
            if until is not None and until(self.received):
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.conn.settimeout(min(left, 0.2))
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            self.received += chunk
        return self.received

    def close_connection(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def close(self):
        self.close_connection()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Job:
    """An MPI job of a node program, in its own process group."""

    def __init__(self, program, args, processes, cwd, env=None, extra_env=None,
                 record_status=False, launcher_args=(), wrapper=()):
        """record_status: every process writes its exit status to status.RANK in cwd;
        launcher_args go to mpiexec before the process count; wrapper runs mpiexec."""
        self.program = os.path.abspath(program)
        self.processes = processes
        environment = dict(os.environ if env is None else env)
        environment.update(extra_env or {})
        self.cwd = cwd
        self.stdout_path = os.path.join(cwd, "job.stdout")
        self.stderr_path = os.path.join(cwd, "job.stderr")
        command = [self.program] + [str(a) for a in args]
        if record_status:
            command = ["/bin/sh", "-c", '"$0" "$@"; echo $? > status.$PMI_RANK'] + command
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*wrapper, "mpiexec", *launcher_args, "-n", str(processes)] + command,
                cwd=cwd, env=environment, start_new_session=True,
                stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def wait(self, timeout):
        """Exit status of the launcher, or None when it still runs after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        """Ends the launcher and every process of the job."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        for pid in node_processes(self.program):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def statuses(self):
        """Exit status of each process that recorded one, by rank."""
        return recorded_statuses(self.cwd)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()


class NodeSession:
    """A node job connected to a stand-in controller: `command` sends one text and waits until
    the relay has dispatched it, so the next text arrives on its own."""

    def __init__(self, program, width, height, one_screen=1, cwd=None, processes=None,
                 args=None, extra_env=None, record_status=False, launcher_args=(), wrapper=()):
        self.cwd = cwd
        self.ctl = Controller()
        try:
            self.job = Job(program, args if args is not None else [width, height, one_screen],
                           processes or width * height + 1, cwd, extra_env=extra_env,
                           record_status=record_status, launcher_args=launcher_args,
                           wrapper=wrapper)
        except Exception:
            self.ctl.close()
            raise
        self.dispatched = 0

    def connect(self, timeout=30):
        if not self.ctl.accept(timeout):
            raise AssertionError("the relay did not connect; stderr: " + self.job.stderr())

    def command(self, text, timeout=10):
        """Sends text and returns what the relay reported for it."""
        start = len(self.ctl.received)
        self.ctl.send(text, pause=0)
        self.dispatched += 1
        done = re.compile(rb"doCommand: Command #-?\d+ received")
        count = self.dispatched
        self.ctl.collect(until=lambda received: len(done.findall(received)) >= count,
                         timeout=timeout)
        if len(done.findall(self.ctl.received)) < count:
            raise AssertionError(f"no report for {text!r}: {self.ctl.received[start:]!r}")
        return self.ctl.received[start:].decode(errors="replace")

    def tile_log(self, rank):
        return read_log(self.cwd, rank) or ""

    def wait_tiles(self, predicate, timeout=10):
        """Waits until predicate(log) holds for every tile's log; returns the logs."""
        ranks = range(1, self.job_processes())
        ok = wait_until(lambda: all(predicate(self.tile_log(r)) for r in ranks), timeout)
        logs = {r: self.tile_log(r) for r in ranks}
        if not ok:
            raise AssertionError("tiles did not get there: " + repr(logs)[-2000:])
        return logs

    def job_processes(self):
        return self.job.processes

    def close(self):
        try:
            self.ctl.close()
        finally:
            self.job.end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def recorded_statuses(folder):
    """The exit statuses that processes left in status.RANK files in folder, by rank. An empty
    file is no status: the shell makes the file before it writes, and the launcher may end the
    shell in between, once another process has ended."""
    found = {}
    for name in os.listdir(folder):
        if name.startswith("status."):
            with open(os.path.join(folder, name)) as f:
                text = f.read().strip()
            if text:
                found[int(name.split(".")[1])] = int(text)
    return found


def node_processes(program):
    """Pids of running processes whose program is `program` (an absolute path)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                first = f.read().split(b"\0")[0]
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if first.decode(errors="replace") == program and state != b"Z":
            pids.append(int(entry))
    return pids


def process_rank(pid):
    """The MPI rank of a process (PMI_RANK in its environment); None when it has none or is
    gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return None
    for entry in entries:
        if entry.startswith(b"PMI_RANK="):
            value = entry[len(b"PMI_RANK="):]
            return int(value) if value.isdigit() else None
    return None


def ranks_of(pids):
    """rank -> pid of those of `pids` that have a rank."""
    ranks = {}
    for pid in pids:
        rank = process_rank(pid)
        if rank is not None:
            ranks[rank] = pid
    return ranks


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it is true or timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def read_log(cwd, rank):
    path = os.path.join(cwd, "DEBUG_%02d.log" % rank)
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return None
