"""Sessions through the controller's own buttons, with a stand-in launcher and relay:
path checks, launch command lines, the step commands, every command button, load, stop,
restart, and the failure paths of a start."""

import os
import socket
import subprocess
import unittest

import qdrive
import skips
from qdrive import NO_SESSION, command_log

LAUNCHER_PATH = "Please specify a valid path to 'MPIRun'.\nSee the 'Configuration' tab"
NODE_PATH = "Please specify a valid path to 'Zelmar'.\nSee the 'Configuration' tab"
BOTH_PATHS = "Please specify the path to both 'MPIRun' and 'Zelmar'.\nSee the 'Configuration' tab"
STOP_FIRST = "Please stop current session first"
NO_IMAGE = ("Can't find image file!\nRemember, Image file has to be in the same location on "
            "all clients")
FAILED = "Couldn't connect to client!"


def failed_log(reason):
    """The log of a start whose relay never came: why, then the failed connection."""
    return [[("red", reason + "\n" + FAILED)]]


def path_checks(x, check):
    """Each refused start shows its one error and starts nothing."""
    workdir, node = qdrive.new_workdir()
    for short in ("l", "n"):
        open(os.path.join(workdir, short), "w").close()
    cases = [  # launcher, node program, expected error
        ("", node, LAUNCHER_PATH),
        ("", "", LAUNCHER_PATH),
        ("/nonexistent/mpiexec", node, LAUNCHER_PATH),
        (qdrive.FAKE_LAUNCHER, "/nonexistent/pavix", NODE_PATH),
        (qdrive.FAKE_LAUNCHER, "", NODE_PATH),
        (qdrive.FAKE_LAUNCHER, "n", BOTH_PATHS),
        ("l", node, BOTH_PATHS),
    ]
    steps = []
    for launcher, program, _ in cases:
        steps += [f"entry mpirun_path_text {launcher}".rstrip(),
                  f"entry quellin_path_text {program}".rstrip(), "click start", "dialog ok"]
    steps += ["state", "log", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf("", ""), workdir=workdir)
    check.equal("path checks: dialogs", r.dialogs(),
                [("error", c[2]) for c in cases] + [("question", "Exit Zelmar?")])
    check.equal("path checks: state", r.states(), [(0, 1)])
    check.equal("path checks: log", r.logs(), [[]])
    check.equal("path checks: nothing launched", r.read("launcher-args.jsonl"), None)
    check.equal("path checks: exit status", r.status, 0)
    check.equal("path checks: unexpected dialogs", r.unexpected(), [])


def full_session(x, check):
    workdir, node = qdrive.new_workdir()
    spaced = os.path.join(workdir, "my pictures", "sun set.png")
    os.makedirs(os.path.dirname(spaced))
    open(spaced, "wb").close()
    # An existing image whose load command is longer than a text may be.
    deep = os.path.join(workdir, *(["d" * 200] * 5), "image.png")
    os.makedirs(os.path.dirname(deep))
    open(deep, "wb").close()
    open(os.path.join(workdir, "x"), "wb").close()
    buttons = [("zoomin", "5061"), ("zoomout", "5062"), ("zoom_reset", "5063"),
               ("panup", "6062"), ("pandown", "6061"), ("panleft", "6064"),
               ("panright", "6063"), ("panreset", "6065")]
    steps = ["click zoomin", "dialog ok", "log", "click start", "log", "state"]
    for name, _ in buttons:
        steps += [f"click {name}", "wait 100"]
    steps += [f"entry image_file_path {spaced}", "click load_image", "wait 100",
              f"entry image_file_path {deep}", "click load_image",
              "entry image_file_path /nonexistent.png", "click load_image", "dialog ok",
              "entry image_file_path x", "click load_image", "dialog ok",
              "entry image_file_path", "click load_image", "dialog ok",
              "click start", "dialog ok",
              "toggle full_screen_checkbutton", "dialog ok", "state",
              "toggle full_screen_checkbutton", "dialog ok",
              "close", "dialog ok", "click quit1", "dialog ok",
              "state", "log", "click stop", "log", "state", "click stop", "dialog ok",
              # a second session: 1 x 1, full screen (no dialog while no session is active)
              "spin grid_width_spin 1", "spin grid_height_spin 1",
              "toggle full_screen_checkbutton", "state", "click start", "state",
              "click stop", "state", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node, 3, 2),
                   workdir=workdir)

    check.equal("session: exit status", r.status, 0)
    check.equal("session: unexpected dialogs", r.unexpected(), [])
    check.equal("session: dialogs", r.dialogs(), [
        ("error", NO_SESSION), ("error", NO_IMAGE), ("error", "Please select an image file to load"),
        ("error", NO_IMAGE), ("error", STOP_FIRST),
        ("info", "Full screen applies if set before starting the display!"),
        ("info", "Full screen applies if set before starting the display!"),
        ("error", STOP_FIRST), ("error", STOP_FIRST), ("error", "No active session found!"),
        ("question", "Exit Zelmar?")])
    check.equal("session: states", r.states(),
                [(2, 1), (2, 0), (2, 1), (1, 1), (1, 0), (2, 0), (1, 0)])

    sent = [t for _, t in buttons] + ["7061 " + spaced]
    logs = r.logs()
    if len(logs) == 4:
        check.equal("session: nothing logged for a command without a session", logs[0], [])
        check.equal("session: the two step commands", logs[1], command_log("5071 5.00", "5072 5.00"))
        during = command_log("5071 5.00", "5072 5.00", *sent)
        during = qdrive.merged(during + [("red", "Failed to send command\n")])
        check.equal("session: commands, load, failed long load", logs[2], during)
        check.equal("session: stop", logs[3], qdrive.merged(during + command_log("9999")))
    else:
        check.true(f"session: expected 4 log dumps, got {len(logs)}", False)

    launches = r.jsonl("launcher-args.jsonl")
    check.equal("session: launch command lines", [l["argv"] for l in launches],
                [["-np", "7", node, "3", "2", "1"], ["-np", "2", node, "1", "1", "0"]])
    received = r.jsonl("received.jsonl")
    for n, launch in enumerate(launches):
        texts = "".join(e["text"] for e in received if e["pid"] == launch["pid"])
        expected = ["5071 5.00", "5072 5.00"] + (sent if n == 0 else []) + ["9999"]
        check.equal(f"session {n + 1}: texts received by the relay", texts, "".join(expected))
        steps_received = [e for e in received if e["pid"] == launch["pid"]][:2]
        if len(steps_received) == 2 and steps_received[0]["text"] == "5071 5.00":
            gap = steps_received[1]["t"] - steps_received[0]["t"]
            check.true(f"session {n + 1}: step commands {gap:.2f} s apart, not about 1 s",
                       0.9 <= gap <= 2.0)
        else:
            check.true(f"session {n + 1}: step commands not received one per receive: "
                       f"{steps_received}", False)
    check.equal("session: processes left", r.strays, [])


def failed_starts(x, check):
    """Starts that fail without the 30 s wait for the relay: the failed connection in red, no
    session, nothing left running, and the controller lives on."""
    cases = [
        # name, the launcher (None: the stand-in), its environment, port 9000 taken, the
        # error dialogs before the question at the close, the red line that says why
        ("launcher exits", None, {"FAKE_MODE": "exit"}, False, [NO_SESSION, NO_SESSION],
         "The display job ended before its relay connected (launcher exit status 1)"),
        # A program that does not start: its own error, then the failed connection.
        ("no launcher", "node", {}, False,
         ["Failed to launch display clients!", NO_SESSION, NO_SESSION],
         "No display job runs whose relay could connect"),
        # Port 9000 taken: the failed-connection path at once, and the launcher that would
        # never be reached is ended with its whole process group.
        ("port taken", None, {"FAKE_MODE": "hang", "FAKE_CHILD": "1"}, True,
         [NO_SESSION, NO_SESSION],
         "Cannot listen on port 9000 for the display's relay: another process holds the port"),
    ]
    for name, launcher, env, port_taken, errors, reason in cases:
        workdir, node = qdrive.new_workdir()
        steps = ["click start"] + ["dialog ok"] * len(errors) + ["log", "state", "close",
                                                                  "dialog ok"]
        conf = qdrive.session_conf(node if launcher == "node" else qdrive.FAKE_LAUNCHER, node)
        with socket.socket() as busy:
            if port_taken:
                busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                busy.bind(("127.0.0.1", 9000))
                busy.listen(1)
            r = qdrive.run(x, steps, conf=conf, workdir=workdir, env=env)
        check.equal(f"{name}: dialogs", r.dialogs(),
                    [("error", e) for e in errors] + [("question", "Exit Zelmar?")])
        check.equal(f"{name}: log", r.logs(), failed_log(reason))
        check.equal(f"{name}: state", r.states(), [(1, 1)])
        check.true(f"{name}: the start took {r.elapsed:.1f} s", r.elapsed < 20)
        check.equal(f"{name}: processes left", r.strays, [])
        check.equal(f"{name}: exit status", r.status, 0)


def long_command_line(x, check):
    """Paths too long for the launch command line are refused, not cut."""
    workdir, _ = qdrive.new_workdir()
    node = os.path.join(workdir, *(["n" * 250] * 4), "pavix")
    os.makedirs(os.path.dirname(node))
    open(node, "w").close()
    # Too long for a line of conf, so it is typed in.
    steps = [f"entry quellin_path_text {node}", "click start", "dialog ok", "state", "close",
             "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, "/unused"),
                   workdir=workdir)
    check.equal("long command line: dialogs", r.dialogs(), [
        ("error", "The launch command line is too long!\n"
                  "Please use shorter paths for 'MPIRun' and 'Zelmar'"),
        ("question", "Exit Zelmar?")])
    check.equal("long command line: state", r.states(), [(0, 1)])
    check.equal("long command line: nothing launched", r.read("launcher-args.jsonl"), None)


def relay_never_comes(x, check):
    """A launcher that runs but whose relay never connects: the wait gives up after 30 s
    and the launcher is ended."""
    workdir, node = qdrive.new_workdir()
    steps = ["click start", "dialog ok", "dialog ok", "log", "state", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                   workdir=workdir, env={"FAKE_MODE": "hang", "FAKE_CHILD": "1"})
    check.equal("no relay: log", r.logs(),
                failed_log("The display's relay did not connect within 30 seconds"))
    check.equal("no relay: state", r.states(), [(1, 1)])
    check.true(f"no relay: the start took {r.elapsed:.1f} s", 29 <= r.elapsed <= 50)
    check.equal("no relay: processes left", r.strays, [])


def stubborn_job(x, check):
    """A job that ignores SIGTERM and outlives the quit command is still ended by the stop."""
    workdir, node = qdrive.new_workdir()
    steps = ["click start", "state", "click stop", "state", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                   workdir=workdir,
                   env={"FAKE_STAY": "1", "FAKE_CHILD": "1", "FAKE_IGNORE_TERM": "1"})
    check.equal("stubborn job: states", r.states(), [(2, 1), (1, 1)])
    check.equal("stubborn job: processes left", r.strays, [])
    check.equal("stubborn job: exit status", r.status, 0)


def comma_locale(x, check):
    """Under a locale that writes decimal commas, step texts and conf keep their points."""
    workdir, node = qdrive.new_workdir()
    locales = os.path.join(workdir, "locales")
    os.makedirs(locales)
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                           os.path.join(locales, "de_DE.UTF-8")], capture_output=True)
    if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(locales, "de_DE.UTF-8")):
        raise unittest.SkipTest("localedef cannot make de_DE.UTF-8: " +
                                made.stderr.decode(errors="replace"))
    steps = ["click start", "click stop", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node, zoom="12.5"),
                   workdir=workdir, env={"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8"})
    texts = "".join(e["text"] for e in r.jsonl("received.jsonl"))
    check.equal("comma locale: texts received", texts, "5071 12.505072 5.009999")
    check.true("comma locale: saved zoom step", "ZOM: 12.500000\n" in (r.read("conf") or ""))


def killed_controller(x, check):
    """A controller killed during a session takes its launcher with it."""
    workdir, node = qdrive.new_workdir()
    r = qdrive.run(x, ["click start", "state", "wait 60000"], timeout=15, env={"FAKE_STAY": "1"},
                   conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node), workdir=workdir)
    check.equal("killed controller: session started", r.states(), [(2, 1)])
    check.equal("killed controller: killed", r.status, -9)
    check.equal("killed controller: processes left", r.strays, [])


class Session(qdrive.ScenarioTest):
    def test_path_checks(self):
        self.scenario(path_checks)

    def test_full_session(self):
        self.scenario(full_session)

    def test_failed_starts(self):
        self.scenario(failed_starts)

    def test_stubborn_job(self):
        self.scenario(stubborn_job)

    def test_long_command_line(self):
        self.scenario(long_command_line)

    def test_relay_never_comes(self):
        self.scenario(relay_never_comes)

    def test_killed_controller(self):
        self.scenario(killed_controller)

    def test_comma_locale(self):
        self.scenario(comma_locale)


if __name__ == "__main__":
    skips.main()
