"""The window itself: the quit question, the about box, the three browse buttons, the
full-screen check button, and a missing or broken interface file."""

import os
import unittest

import qdrive


QUESTION = ("question", "Exit Zelmar?")


def quit_question(x, check):
    # Cancel, the question's own close and the menu all keep the window; OK saves and exits.
    steps = ["close", "dialog cancel", "state", "click quit1", "dialog cancel",
             "click quit1", "dialog close", "state", "click quit1", "dialog ok"]
    r = qdrive.run(x, steps, conf="FLS:0\n")
    check.equal("quit: dialogs", r.dialogs(), [QUESTION] * 4)
    check.equal("quit: window kept after Cancel", r.states(), [(0, 1), (0, 1)])
    check.equal("quit: exit status", r.status, 0)
    check.true("quit: conf not saved", (r.read("conf") or "").startswith("# Saved on "))
    check.equal("quit: leaks or sanitizer reports", "ERROR: " in r.stderr, False)


def about_and_full_screen(x, check):
    steps = ["click help1", "dialog ok", "toggle full_screen_checkbutton", "state",
             "toggle full_screen_checkbutton", "state", "log", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf="FLS:0\n")
    dialogs = r.dialogs()
    check.equal("about: an info dialog first", dialogs[:1] and dialogs[0][0], "info")
    check.true("about: two maintainers' addresses", dialogs and dialogs[0][1].count("@") == 2)
    # With no session the toggle shows nothing and only changes the node's argument.
    check.equal("full screen: states", r.states(), [(0, 0), (0, 1)])
    check.equal("full screen: no dialog", r.unexpected(), [])
    check.equal("full screen: saved", "FLS:0\n" in (r.read("conf") or ""), True)


def browse(x, check):
    workdir, _ = qdrive.new_workdir()
    files = {}
    for name in ("launcher", "node", "my image.png"):
        files[name] = os.path.join(workdir, name)
        open(files[name], "w").close()
    steps = [
        "click mpi_browse", f"choose {files['launcher']}",
        "click quellin_browse", f"choose {files['node']}",
        "click image_file_browse", f"choose {files['my image.png']}",
        "log",
        "click mpi_browse", "choose-cancel", "log", "widgets", "close", "dialog ok"]
    r = qdrive.run(x, steps, conf="FLS:0\nMPI:/before\n", workdir=workdir)
    chosen = [("orange", "".join(f"File '{files[n]}' selected\n"
                                 for n in ("launcher", "node", "my image.png")))]
    check.equal("browse: log (a cancelled browse adds nothing)", r.logs(), [chosen, chosen])
    widgets = r.widgets()[0] if r.widgets() else {}
    check.equal("browse: entries", [widgets.get(n) for n in
                                   ("mpirun_path_text", "quellin_path_text", "image_file_path")],
                [files["launcher"], files["node"], files["my image.png"]])
    check.equal("browse: exit status", r.status, 0)


BAD_INTERFACES = [  # contents of project2.glade (None: no file), words expected on stderr
    (None, "project2.glade"),
    ("<glade-interface><widget class=", "project2.glade"),
    ('<?xml version="1.0"?>\n<glade-interface>\n<widget class="GtkWindow" id="main_window">\n'
     '<property name="visible">True</property>\n</widget>\n</glade-interface>\n', "'log'"),
]


def bad_interface_file(x, check):
    for contents, words in BAD_INTERFACES:
        workdir, _ = qdrive.new_workdir()
        if contents is not None:
            with open(os.path.join(workdir, "project2.glade"), "w") as f:
                f.write(contents)
        r = qdrive.run(x, ["state"], workdir=workdir, glade=False, timeout=60)
        what = f"interface file {contents and contents[:30]!r}"
        check.equal(f"{what}: exit status", r.status, 1)
        check.true(f"{what}: no message naming {words} on stderr:\n{r.stderr}",
                   "quellin:" in r.stderr and words in r.stderr)
        check.equal(f"{what}: no step ran", r.states(), [])


class Window(qdrive.ScenarioTest):
    def test_quit_question(self):
        self.scenario(quit_question)

    def test_about_and_full_screen(self):
        self.scenario(about_and_full_screen)

    def test_browse(self):
        self.scenario(browse)

    def test_bad_interface_file(self):
        self.scenario(bad_interface_file)


if __name__ == "__main__":
    unittest.main(verbosity=2)
