#!/usr/bin/python3
"""Stand-in for the MPI launcher in the controller's tests.

Started by the controller as `fake_launcher.py -np N NODE W H ONE_SCREEN`, in the
controller's working directory. It appends its arguments, pid and the node's display settings
in its environment (PAVIX_*) to launcher-args.jsonl and
then behaves as FAKE_MODE says:
  relay (default)  connect to 127.0.0.1:9000 like the relay, send a start-up report, answer
                   every received text with "netCommand: TEXT\n", record each receive (time
                   and text) in received.jsonl; end at 9999 or when the connection closes
  flood            as relay, but first send FAKE_REPORTS reports ("report N\n") at once
  hangup           as relay, but close the connection after the first receive and sleep on
  exit             end at once with status 1
  hang             never connect; sleep
FAKE_STDOUT and FAKE_STDERR are written to standard output and error first (Python escapes
such as \\xff allowed; FAKE_STDERR_REPEAT=N writes FAKE_STDERR N times); FAKE_DIE_AFTER=N
ends the launcher with status FAKE_STATUS (default 3) after N receives, writing
FAKE_DIE_STDERR to standard error first.
FAKE_CONNECT_DELAY=S waits S seconds before the relay connects.
FAKE_CHILD=1 starts a sleeping child first (a stand-in for the job's processes; its pid goes
to child.pid); FAKE_STAY=1 keeps the launcher running after the session;
FAKE_IGNORE_TERM=1 makes launcher and child ignore SIGTERM.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time


def record(name, entry):
    with open(name, "a") as f:
        f.write(json.dumps(entry) + "\n")


def received_texts(pid):
    with open("received.jsonl") as f:
        return [l for l in f if json.loads(l)["pid"] == pid]


def sleep_forever():
    while True:
        time.sleep(60)


def connect(timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", 9000), timeout=5)
        except OSError:
            time.sleep(0.05)
    return None


def escaped_bytes(name):
    return os.environ.get(name, "").encode().decode("unicode_escape").encode("latin-1")


def write_out(stream, data):
    if data:
        stream.buffer.write(data)
        stream.buffer.flush()


def main():
    mode = os.environ.get("FAKE_MODE", "relay")
    record("launcher-args.jsonl", {"argv": sys.argv[1:], "pid": os.getpid(),
                                   "display": {k: v for k, v in os.environ.items()
                                               if k.startswith("PAVIX_")}})
    write_out(sys.stdout, escaped_bytes("FAKE_STDOUT"))
    for _ in range(int(os.environ.get("FAKE_STDERR_REPEAT", "1"))):
        write_out(sys.stderr, escaped_bytes("FAKE_STDERR"))
    die_after = int(os.environ.get("FAKE_DIE_AFTER", "0"))
    if os.environ.get("FAKE_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("FAKE_CHILD") == "1":
        child = subprocess.Popen([sys.executable, "-c",
                                  "import signal, time, os\n"
                                  "if os.environ.get('FAKE_IGNORE_TERM') == '1':\n"
                                  "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "time.sleep(600)\n"])
        with open("child.pid", "w") as f:
            f.write(str(child.pid))
    if mode == "exit":
        sys.exit(1)
    if mode == "hang":
        sleep_forever()
    time.sleep(float(os.environ.get("FAKE_CONNECT_DELAY", "0")))
    sock = connect()
    if sock is None:
        sys.exit(2)
    sock.settimeout(None)
    sock.sendall(b"main: Time:\t%d\n" % int(time.time()))
    if mode == "flood":
        for n in range(int(os.environ.get("FAKE_REPORTS", "300"))):
            sock.sendall(b"report %d\n" % n)
    while True:
        try:
            data = sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            break
        record("received.jsonl", {"t": time.time(), "pid": os.getpid(),
                                  "text": data.decode(errors="replace")})
        if die_after and len(received_texts(os.getpid())) >= die_after:
            write_out(sys.stderr, escaped_bytes("FAKE_DIE_STDERR"))
            os._exit(int(os.environ.get("FAKE_STATUS", "3")))
        if mode == "hangup":
            sock.close()
            sleep_forever()
        try:
            sock.sendall(b"netCommand: " + data + b"\n")
        except OSError:
            break
        if data == b"9999":
            break
    sock.close()
    if os.environ.get("FAKE_STAY") == "1":
        sleep_forever()


if __name__ == "__main__":
    main()
