"""Runs the controller (quellin_driven) under a private X server on a script of steps and
reads back what it saw. Shared by the controller's tests."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from xserver import XServer

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(HERE, "..", "..", "build-controller"))
BIN = os.path.join(BUILD, "bin")
DRIVER = os.path.join(BIN, "quellin_driven")
GLADE = os.path.join(BIN, "project2.glade")
FAKE_LAUNCHER = os.path.join(HERE, "fake_launcher.py")
LSAN_SUPP = os.path.join(HERE, "lsan.supp")

COLOURS = {"#000000": "black", "#ffa500": "orange", "#ff0000": "red", "#a52a2a": "brown"}

NO_SESSION = "No active session found!\nPlease start display grid first"


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "n":
                out.append("\n")
            elif n == "t":
                out.append("\t")
            elif n == "x":
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 2
            else:
                out.append(n)
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def merged(segments):
    """[(colour, text)] with neighbours of the same colour joined, as the view shows them."""
    out = []
    for colour, text in segments:
        if out and out[-1][0] == colour:
            out[-1] = (colour, out[-1][1] + text)
        elif text:
            out.append((colour, text))
    return out


def command_log(*texts):
    """The log segments of commands sent successfully."""
    segments = []
    for text in texts:
        segments += [("black", "Command '"), ("orange", text), ("black", "' sent \n")]
    return merged(segments)


class Run:
    """What one run of the driver left: exit status, transcript lines, working folder."""

    def __init__(self, status, lines, workdir, stderr, elapsed):
        self.status, self.lines, self.workdir = status, lines, workdir
        self.stderr, self.elapsed = stderr, elapsed

    def kinds(self, kind):
        return [l[len(kind) + 1:] for l in self.lines if l.startswith(kind + " ")]

    def dialogs(self):
        """[(type, text)] of the dialogs answered by `dialog` steps."""
        return [tuple(d.split(" ", 1)) if " " in d else (d, "") for d in
                map(unescape_dialog, self.kinds("DIALOG"))]

    def unexpected(self):
        return self.kinds("UNEXPECTED")

    def logs(self):
        """Every `log` dump: a list of merged [(colour, text)]."""
        dumps, current = [], None
        for line in self.lines:
            if line.startswith("SEG "):
                current = current if current is not None else []
                _, colour, text = (line.split(" ", 2) + [""])[:3]
                current.append((COLOURS.get(colour, colour), unescape(text)))
            elif line == "ENDLOG":
                dumps.append(merged(current or []))
                current = None
        return dumps

    def widgets(self):
        """Every `widgets` dump: a dict name -> text."""
        dumps, current = [], {}
        for line in self.lines:
            if line.startswith("W "):
                _, name, value = (line.split(" ", 2) + [""])[:3]
                current[name] = unescape(value)
                if name == "full_screen_checkbutton":
                    dumps.append(current)
                    current = {}
        return dumps

    def states(self):
        return [tuple(int(v) for v in s.split()) for s in self.kinds("STATE")]

    def files(self):
        return [unescape(f) for f in self.kinds("FILE")]

    def read(self, name):
        path = os.path.join(self.workdir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def jsonl(self, name):
        text = self.read(name)
        return [json.loads(l) for l in text.splitlines()] if text else []


def unescape_dialog(text):
    kind, _, message = text.partition(" ")
    return kind + " " + unescape(message)


def run(xserver, steps, conf=None, workdir=None, env=None, glade=True, timeout=150,
        leaks=True):
    """Runs the driver in workdir (a new folder when None) with conf written first (None:
    none) and returns a Run. env adds to the environment (FAKE_* settings)."""
    if workdir is None:
        workdir = tempfile.mkdtemp(prefix="quellin-test-")
    if glade and not os.path.exists(os.path.join(workdir, "project2.glade")):
        shutil.copy(GLADE, workdir)
    if conf is not None:
        with open(os.path.join(workdir, "conf"), "w") as f:
            f.write(conf)
    script = os.path.join(workdir, "steps.txt")
    with open(script, "w") as f:
        f.write("\n".join(steps) + "\n")
    transcript = os.path.join(workdir, "transcript.txt")
    environment = xserver.env()
    environment["ASAN_OPTIONS"] = ("detect_leaks=1:abort_on_error=0" if leaks else
                                   "detect_leaks=0:abort_on_error=0")
    environment["LSAN_OPTIONS"] = "suppressions=" + LSAN_SUPP + ":print_suppressions=0"
    environment["NO_AT_BRIDGE"] = "1"
    environment["XDG_DATA_HOME"] = os.path.join(workdir, ".local")  # the chooser's recent files
    environment.update(env or {})
    started = time.monotonic()
    # Output goes to files: a launcher left running must not keep a pipe of ours open.
    with open(os.path.join(workdir, "quellin.stdout"), "wb") as out, \
            open(os.path.join(workdir, "quellin.stderr"), "wb") as err:
        proc = subprocess.Popen([DRIVER, script, transcript], cwd=workdir, env=environment,
                                stdout=out, stderr=err, start_new_session=True)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
    finally:
        strays = end_strays(workdir)
    elapsed = time.monotonic() - started
    with open(os.path.join(workdir, "quellin.stderr"), "rb") as f:
        stderr = f.read()
    lines = []
    if os.path.exists(transcript):
        with open(transcript, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    result = Run(proc.returncode, lines, workdir, stderr.decode(errors="replace"), elapsed)
    result.strays = strays
    return result


def alive(pid):
    """True while pid runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def launched_pids(workdir):
    pids = []
    path = os.path.join(workdir, "launcher-args.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            pids += [json.loads(l)["pid"] for l in f if l.strip()]
    child = os.path.join(workdir, "child.pid")
    if os.path.exists(child):
        with open(child) as f:
            pids.append(int(f.read()))
    return pids


def end_strays(workdir):
    """Kills and returns what is left running of the stand-in launchers and their children:
    the controller must leave nothing, and a failing test must not either."""
    deadline = time.monotonic() + 5  # a process that is being ended gets a moment
    strays = [p for p in launched_pids(workdir) if alive(p)]
    while strays and time.monotonic() < deadline:
        time.sleep(0.05)
        strays = [p for p in strays if alive(p)]
    for pid in strays:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return strays


class XServerTest(unittest.TestCase):
    """Tests under one private X server for the whole class (self.x)."""

    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.x.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)


class ScenarioTest(XServerTest):
    """Scenarios under one private X server for the whole class; each scenario is a function
    (x, check, ...) that collects what is wrong in a Checker, so that one run reports all."""

    def scenario(self, function, *args):
        check = Checker()
        result = function(self.x, check, *args)
        if check.failures:
            self.fail("\n".join(check.failures))
        return result


class Checker:
    """Collects failures so that one run reports everything that is wrong."""

    def __init__(self):
        self.failures = []

    def equal(self, what, got, expected):
        if got != expected:
            self.failures.append(f"{what}:\n   got      {got!r}\n   expected {expected!r}")

    def true(self, what, value):
        if not value:
            self.failures.append(what)

    def done(self):
        for f in self.failures:
            print("FAIL:", f)
        if self.failures:
            sys.exit(1)
        print("ok")


def session_conf(launcher, node, width=1, height=1, full_screen=0, zoom="5", pan="5",
                 image=None):
    """A conf for sessions with the stand-in launcher."""
    lines = [f"MPI:{launcher}", f"CMD:{node}", f"GRI:{width} {height}", f"FLS:{full_screen}",
             f"ZOM: {zoom}", f"PAN: {pan}"]
    if image:
        lines.append(f"IMG:{image}")
    return "\n".join(lines) + "\n"


def new_workdir():
    """A working folder with a stand-in node program file in it; returns (folder, node)."""
    workdir = tempfile.mkdtemp(prefix="quellin-test-")
    node = os.path.join(workdir, "node-program")
    with open(node, "w") as f:
        f.write("stand-in for the display node program\n")
    return workdir, node
