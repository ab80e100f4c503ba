"""The settings file conf: the default file of a first run, the load rules, and the saved
file read back."""

import os
import re
import unittest

import qdrive


START = {"mpirun_path_text": "", "quellin_path_text": "", "image_file_path": "",
         "grid_width_spin": "1.00", "grid_height_spin": "1.00", "zoom_spin": "5.00",
         "pan_spin": "5.00", "full_screen_checkbutton": "0"}  # as project2.glade makes them

QUIT = ["close", "dialog ok"]


def launcher_on_path():
    for folder in os.environ.get("PATH", "").split(":"):
        candidate = os.path.join(folder, "mpiexec")
        if folder.startswith("/") and os.access(candidate, os.X_OK):
            return candidate
    return "/usr/bin/mpiexec"


def first_run(x, check):
    folder = os.path.realpath(qdrive.BIN)
    expected = (
        "# Configuration file: max line length is 512 characters unless specified\n"
        "# Location of the MPIRun utility\n"
        f"MPI:{launcher_on_path()}\n"
        "# Location of the quellin program\n"
        f"CMD:{folder}/pavix\n"
        "# Grid size (width x height) max of 16x9\n"
        "GRI:1 1\n"
        "# Full Screen (1 = Full Screen, 0 = No Full Screen)\n"
        "FLS:0\n"
        "# Image file \n"
        f"IMG:{folder}/samples/wall-sample.png\n"
        "# Zoom Factor \n"
        "ZOM: 5\n"
        "# Pan Factor \n"
        "PAN: 5\n")
    r = qdrive.run(x, ["file conf", "widgets", "state"] + QUIT)
    check.equal("first run: default conf", r.files(), [expected])
    check.equal("first run: widgets", r.widgets(), [dict(
        START, mpirun_path_text=launcher_on_path(), quellin_path_text=f"{folder}/pavix",
        image_file_path=f"{folder}/samples/wall-sample.png")])
    check.equal("first run: state", r.states(), [(0, 1)])
    check.equal("first run: exit status", r.status, 0)
    saved = r.read("conf") or ""
    pattern = (r"# Saved on \d+\n"
               r"# Configuration file: max line length is 512 characters unless specified\n"
               r"# Location of the MPIRun utility\n"
               f"MPI:{re.escape(launcher_on_path())}\n"
               r"# Location of the quellin program\n"
               f"CMD:{re.escape(folder)}/pavix\n"
               r"# Grid size \(width x height\) max of 5x5\n"
               r"GRI:1 1\n"
               r"# Full Screen \(1 = Full Screen, 0 = No Full Screen\)\n"
               r"FLS:0\n"
               r"# Image file \n"
               f"IMG:{re.escape(folder)}/samples/wall-sample.png\n"
               r"# Zoom Factor \n"
               r"ZOM: 5\.000000\n"
               r"# Pan Factor \n"
               r"PAN: 5\.000000\n")
    check.true(f"first run: saved conf has the wrong layout:\n{saved}", re.fullmatch(pattern, saved))
    check.equal("first run: no temporary file left", os.path.exists(
        os.path.join(r.workdir, "conf.new")), False)


LOAD_CASES = [  # conf text, widgets that differ from START, one_screen
    ("GRI:4\nFLS:1\n", {"grid_width_spin": "4.00", "full_screen_checkbutton": "1"}, 0),
    ("GRI:7 3\nFLS:2\n", {"grid_height_spin": "3.00"}, 1),
    ("GRI:0 6\nFLS:0\n", {}, 1),
    ("", {"full_screen_checkbutton": "1"}, 0),  # no FLS line selects full screen
    ("mpi:/lower\n MPI:/blank\nMPI:x\nCMD:\nIMG:/\n# Saved on 5\nFLS:0\n", {}, 1),
    ("MPI:/first\nMPI:/second\nZOM: 12.5\nPAN:abc\nFLS:0\n",
     {"mpirun_path_text": "/second", "zoom_spin": "12.50", "pan_spin": "0.00"}, 1),
    ("ZOM: 5000\nPAN: -3\nFLS:0\n", {"zoom_spin": "1000.00", "pan_spin": "0.00"}, 1),
    ("FLS:0\nMPI:/no/newline", {"mpirun_path_text": "/no/newlin"}, 1),
    # Long lines are read in pieces of 511 characters; each piece loses its last one.
    ("MPI:/" + "a" * 600 + "\n" + "IMG:/" + "c" * 505 + "\n" + "# " + "z" * 509 +
     "CMD:/tail\nFLS:0\n",
     {"mpirun_path_text": "/" + "a" * 505, "image_file_path": "/" + "c" * 505,
      "quellin_path_text": "/tail"}, 1),
]


def load_rules(x, check):
    for n, (text, differs, one_screen) in enumerate(LOAD_CASES, 1):
        r = qdrive.run(x, ["widgets", "state", "log"] + QUIT, conf=text)
        check.equal(f"load case {n} {text[:40]!r}: widgets", r.widgets(), [dict(START, **differs)])
        check.equal(f"load case {n}: state", r.states(), [(0, one_screen)])
        # Setting the steps from conf runs no handler: no dialog, nothing logged.
        check.equal(f"load case {n}: dialogs at start-up", r.unexpected(), [])
        check.equal(f"load case {n}: log", r.logs(), [[]])


def saved_and_read_back(x, check):
    steps = ["entry mpirun_path_text /opt/mpi/bin/mpiexec", "entry quellin_path_text /opt/wall/pavix",
             "entry image_file_path /pictures/a b.png", "spin grid_width_spin 3",
             "spin grid_height_spin 4", "toggle full_screen_checkbutton",
             "spin zoom_spin 12.5", "dialog ok", "spin pan_spin 7.25", "dialog ok"] + QUIT
    r = qdrive.run(x, steps, conf="FLS:0\n")
    check.equal("save: exit status", r.status, 0)
    lines = (r.read("conf") or "").splitlines()
    check.equal("save: lines", lines[1:], [
        "# Configuration file: max line length is 512 characters unless specified",
        "# Location of the MPIRun utility", "MPI:/opt/mpi/bin/mpiexec",
        "# Location of the quellin program", "CMD:/opt/wall/pavix",
        "# Grid size (width x height) max of 5x5", "GRI:3 4",
        "# Full Screen (1 = Full Screen, 0 = No Full Screen)", "FLS:1", "# Image file ",
        "IMG:/pictures/a b.png", "# Zoom Factor ", "ZOM: 12.500000", "# Pan Factor ",
        "PAN: 7.250000"])
    again = qdrive.run(x, ["widgets", "state"] + QUIT, workdir=r.workdir)
    check.equal("read back: widgets", again.widgets(), [{
        "mpirun_path_text": "/opt/mpi/bin/mpiexec", "quellin_path_text": "/opt/wall/pavix",
        "image_file_path": "/pictures/a b.png", "grid_width_spin": "3.00",
        "grid_height_spin": "4.00", "zoom_spin": "12.50", "pan_spin": "7.25",
        "full_screen_checkbutton": "1"}])
    check.equal("read back: state", again.states(), [(0, 0)])


def save_fails(x, check):
    r = qdrive.run(x, ["state"], conf=None)  # a first run, to have a folder
    os.remove(os.path.join(r.workdir, "conf"))
    os.mkdir(os.path.join(r.workdir, "conf"))  # conf cannot be replaced
    r = qdrive.run(x, QUIT + ["dialog ok"], workdir=r.workdir)
    check.equal("failed save: dialogs", r.dialogs(),
                [("question", "Exit Zelmar?"), ("error", "Couldn't save configuration file")])
    check.equal("failed save: exit status", r.status, 0)
    check.equal("failed save: no temporary file left",
                os.path.exists(os.path.join(r.workdir, "conf.new")), False)


class Conf(qdrive.ScenarioTest):
    def test_first_run(self):
        self.scenario(first_run)

    def test_load_rules(self):
        self.scenario(load_rules)

    def test_saved_and_read_back(self):
        self.scenario(saved_and_read_back)

    def test_save_fails(self):
        self.scenario(save_fails)


if __name__ == "__main__":
    unittest.main(verbosity=2)
