"""sessionlog.txt: what the relay reports, recorded with its time; with a stand-in relay
(a flood of reports, a relay that hangs up) and with the real node under mpiexec."""

import os
import re
import shutil
import time
import unittest

import qdrive
import testctl


QUIT = ["close", "dialog ok"]
HEADER = re.compile(r"Logging started at (\d+)\n")
RECORD = re.compile(r"(\d+):\t(.*?)\n(?=\d+:\t|\Z)", re.S)


def records(text):
    """(start time, [(time, text)]) of a session log; None when its layout is wrong."""
    header = HEADER.match(text or "")
    if header is None:
        return None
    body = text[header.end():]
    found = [(int(t), s) for t, s in RECORD.findall(body)]
    if "".join(f"{t}:\t{s}\n" for t, s in found) != body:
        return None
    return int(header.group(1)), found


def no_session(x, check):
    before = int(time.time())
    r = qdrive.run(x, QUIT)
    after = int(time.time())
    text = r.read("sessionlog.txt")
    parsed = records(text)
    check.true(f"no session: layout of {text!r}", parsed is not None and parsed[1] == [])
    if parsed:
        check.true("no session: start time", before <= parsed[0] <= after)
    return r.workdir


def flood(x, check, workdir):
    _, node = qdrive.new_workdir()
    reports = 300
    before = int(time.time())
    steps = ["click start", "wait 1500", "click stop", "wait 1500"] + QUIT
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                   workdir=workdir, env={"FAKE_MODE": "flood", "FAKE_REPORTS": str(reports)})
    after = int(time.time())
    check.equal("flood: exit status", r.status, 0)
    parsed = records(r.read("sessionlog.txt"))
    check.true("flood: layout of sessionlog.txt", parsed is not None)
    if not parsed:
        return
    start, found = parsed
    check.true("flood: a later run replaces the earlier file", start >= before)
    check.true("flood: record times", all(before <= t <= after for t, _ in found))
    check.equal("flood: empty records (a stop writes none)", [s for _, s in found if not s], [])
    stream = "".join(s for _, s in found)
    expected = "".join(f"report {n}\n" for n in range(reports))
    expected += "netCommand: 5071 5.00\nnetCommand: 5072 5.00\n"
    check.true("flood: the reports, in order, then the answers to both step commands",
               re.fullmatch(r"main: Time:\t\d+\n" + re.escape(expected) +
                            r"(netCommand: 9999\n)?", stream))
    check.true(f"flood: only {len(found)} records for {reports} reports: not all taken at once",
               len(found) < reports)


def hangup(x, check):
    """A relay that closes its end: later sends fail in red, nothing more is recorded, the
    controller lives on and the stop still ends the stand-in."""
    workdir, node = qdrive.new_workdir()
    steps = ["click start", "wait 300"] + ["click zoomin", "wait 300"] * 3 + [
        "state", "log", "click stop", "state"] + QUIT
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                   workdir=workdir, env={"FAKE_MODE": "hangup"})
    check.equal("hangup: exit status", r.status, 0)
    check.equal("hangup: states", r.states(), [(2, 1), (1, 1)])
    logs = r.logs()
    check.true("hangup: a failed send in red", logs and any(
        c == "red" and "Failed to send command\n" in t for c, t in logs[0]))
    parsed = records(r.read("sessionlog.txt"))
    check.true("hangup: only the start-up report recorded",
               parsed is not None and [s for _, s in parsed[1]] and
               all(s.startswith("main: Time:") for _, s in parsed[1]))
    check.equal("hangup: processes left", r.strays, [])


def real_node(x, check):
    """The real launcher and the display node (headless): the relay's reports arrive, and
    the stop leaves no node process."""
    mpiexec = shutil.which("mpiexec")
    node = os.path.join(qdrive.BIN, "pavix_headless")
    if not mpiexec or not os.path.exists(node):
        check.true("real node: mpiexec or pavix_headless missing", False)
        return
    workdir, _ = qdrive.new_workdir()
    steps = ["click start", "wait 1000", "click zoomin", "wait 1500", "state", "click stop",
             "wait 1500", "state"] + QUIT
    # Processes under mpiexec run without leak checking (the MPI transports leak).
    r = qdrive.run(x, steps, conf=qdrive.session_conf(mpiexec, node, 2, 1), workdir=workdir,
                   leaks=False)
    check.equal("real node: exit status", r.status, 0)
    check.equal("real node: states", r.states(), [(2, 1), (1, 1)])
    stream = "".join(s for _, s in (records(r.read("sessionlog.txt")) or (0, []))[1])
    for line in ("netCommand: 5071 5.00\n", "net data = '5.00'\n", "netCommand: 5072 5.00\n",
                 "doCommand: Command #5061 received"):
        check.true(f"real node: {line!r} not recorded:\n{stream}", line in stream)
    left = testctl.wait_until(lambda: not testctl.node_processes(os.path.abspath(node)), 10)
    check.true("real node: node processes left after the stop", left)


class Recorder(qdrive.ScenarioTest):
    def test_no_session_then_flood(self):
        self.scenario(flood, self.scenario(no_session))

    def test_hangup(self):
        self.scenario(hangup)

    def test_real_node(self):
        self.scenario(real_node)


if __name__ == "__main__":
    unittest.main(verbosity=2)
