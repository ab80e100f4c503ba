"""display.conf: the bezel, fit and orientation settings kept beside conf, shown on the
Configuration tab, and handed to the node in the launcher's environment only when they differ
from the defaults; the launch command line and conf stay as they are."""

import os
import unittest

import qdrive
from qsocket import Headless

QUIT = ["close", "dialog ok"]
SESSION = ["click start", "click stop"]


def launches(r):
    return [(l["argv"], l["display"]) for l in r.jsonl("launcher-args.jsonl") or []]


def defaults(x, check):
    # No display.conf: the command line as ever and no display variables for the node, not even
    # one the controller itself was started with; no display.conf appears at quit.
    workdir, node = qdrive.new_workdir()
    r = qdrive.run(x, SESSION + ["log"] + QUIT, workdir=workdir,
                   conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node, 2, 2),
                   env={"PAVIX_FIT": "keep", "PAVIX_BEZEL": "9 9"})
    check.equal("defaults: launch", launches(r), [(["-np", "5", node, "2", "2", "1"], {})])
    check.equal("defaults: no display.conf written", r.read("display.conf"), None)
    check.equal("defaults: nothing red in the log",
                [t for log in r.logs() for c, t in log if c == "red"], [])
    saved = r.read("conf").splitlines()
    check.equal("defaults: conf as saved before: its date line and fifteen", len(saved), 16)
    check.equal("defaults: no display setting in conf",
                [l for l in saved if l.startswith(("BEZEL", "FIT", "ORIENT"))], [])


def settings_reach_the_node(x, check):
    workdir, node = qdrive.new_workdir()
    with open(os.path.join(workdir, "display.conf"), "w") as f:
        f.write("BEZEL: 24 12\nFIT: keep\nORIENT: 1\n")
    # Started with the file's settings, then with the widgets set back to the defaults.
    steps = SESSION + ["spin bezel_width_spin 0", "spin bezel_height_spin 0", "combo fit_combo 0",
                       "toggle orientation_checkbutton"] + SESSION + QUIT
    r = qdrive.run(x, steps, workdir=workdir,
                   conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node, 2, 1))
    argv = ["-np", "3", node, "2", "1", "1"]
    check.equal("settings: launches", launches(r), [
        (argv, {"PAVIX_BEZEL": "24 12", "PAVIX_FIT": "keep", "PAVIX_ORIENT": "1"}), (argv, {})])
    check.equal("settings: the file keeps what the window shows at quit",
                (r.read("display.conf") or "").splitlines()[-3:],
                ["BEZEL: 0 0", "FIT: stretch", "ORIENT: 0"])


def written_and_read_back(x, check):
    workdir, node = qdrive.new_workdir()
    steps = ["spin bezel_width_spin 30", "spin bezel_height_spin 7", "combo fit_combo 1"] + QUIT
    r = qdrive.run(x, steps, workdir=workdir, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node))
    check.equal("written: the settings' lines", (r.read("display.conf") or "").splitlines()[-3:],
                ["BEZEL: 30 7", "FIT: keep", "ORIENT: 0"])
    again = qdrive.run(x, SESSION + QUIT, workdir=workdir)
    check.equal("read back: launch", [d for _, d in launches(again)][-1:],
                [{"PAVIX_BEZEL": "30 7", "PAVIX_FIT": "keep"}])


BAD_CASES = [  # display.conf text, what reaches the node, red log lines
    ("BEZEL: 24\nFIT: tight\nORIENT: 2\n", {}, [
        "display.conf: the value of BEZEL (24) is not valid and is ignored\n",
        "display.conf: the value of FIT (tight) is not valid and is ignored\n",
        "display.conf: the value of ORIENT (2) is not valid and is ignored\n"]),
    ("# comment: 1\nOTHER: 5\nBEZEL: -3 4\nFIT: keep\nBEZEL 5 5\n", {"PAVIX_FIT": "keep"}, [
        "display.conf: the value of BEZEL (-3 4) is not valid and is ignored\n"]),
    ("BEZEL: 10001 1\nBEZEL: 8 6\nORIENT: 1 1\n" + "FIT: " + "k" * 700 + "\n",
     {"PAVIX_BEZEL": "8 6"}, [
         "display.conf: the value of BEZEL (10001 1) is not valid and is ignored\n",
         "display.conf: the value of ORIENT (1 1) is not valid and is ignored\n",
         "display.conf: the value of FIT (" + "k" * 60 + ") is not valid and is ignored\n"]),
    ("\0\xff\nBEZEL: 3 3", {"PAVIX_BEZEL": "3 3"}, []),
]


def bad_values(x, check):
    for n, (text, display, red) in enumerate(BAD_CASES, 1):
        workdir, node = qdrive.new_workdir()
        with open(os.path.join(workdir, "display.conf"), "w", encoding="latin-1") as f:
            f.write(text)
        r = qdrive.run(x, ["log"] + SESSION + QUIT, workdir=workdir,
                       conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node))
        logs = r.logs()
        check.equal(f"bad case {n}: red log lines", [t for c, t in logs[0]] if logs else None,
                    ["".join(red)] if red else [])
        check.equal(f"bad case {n}: launch", [d for _, d in launches(r)], [display])
        check.equal(f"bad case {n}: no dialog", r.unexpected(), [])


class DisplayConf(qdrive.ScenarioTest):
    def test_defaults(self):
        self.scenario(defaults)

    def test_settings_reach_the_node(self):
        self.scenario(settings_reach_the_node)

    def test_written_and_read_back(self):
        self.scenario(written_and_read_back)

    def test_bad_values(self):
        self.scenario(bad_values)


class ThroughTheControlSocket(unittest.TestCase):
    def test_set_used_and_kept(self):
        workdir, node = qdrive.new_workdir()
        c = Headless(qdrive.session_conf(qdrive.FAKE_LAUNCHER, node), workdir)
        self.addCleanup(c.close)
        for args, expected in [
                (("bezel", "20", "10"), (0, "", "")), (("fit", "keep"), (0, "", "")),
                (("orient", "1"), (0, "", "")),
                (("bezel", "10001", "0"), (1, "", "usage: bezel WIDTH HEIGHT (pixels, 0 to 10000)")),
                (("bezel", "-1", "0"), (1, "", "usage: bezel WIDTH HEIGHT (pixels, 0 to 10000)")),
                (("fit", "tight"), (1, "", "usage: fit stretch|keep")),
                (("orient", "yes"), (1, "", "usage: orient 0|1"))]:
            self.assertEqual(c.wallctl(*args), expected, args)
        self.assertEqual(c.wallctl("bezel", "20")[0], 2, "a usage error of wallctl's own")
        self.assertEqual(c.wallctl("start"), (0, "", ""))
        self.assertEqual(c.wallctl("stop"), (0, "", ""))
        self.assertEqual(c.wallctl("orient", "0"), (0, "", ""))
        self.assertEqual(c.wallctl("quit"), (0, "", ""))
        self.assertEqual(c.wait(), 0)
        launches = qdrive.Run(0, [], workdir, "", 0).jsonl("launcher-args.jsonl")
        self.assertEqual([l["display"] for l in launches],
                         [{"PAVIX_BEZEL": "20 10", "PAVIX_FIT": "keep", "PAVIX_ORIENT": "1"}])
        self.assertEqual(c.read("display.conf").splitlines()[-3:],
                         ["BEZEL: 20 10", "FIT: keep", "ORIENT: 0"])
        self.assertEqual(qdrive.end_strays(workdir), [])


if __name__ == "__main__":
    unittest.main()
