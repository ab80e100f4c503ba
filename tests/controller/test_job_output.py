"""The launcher's output: passed on to the controller's own standard output and error, error
lines in red in the log, and a job that ends by itself during a session."""

import unittest

import qdrive
from qdrive import command_log

OUT = b"argument echo\n\xff raw byte\n"
ERR = b"tile 3: bad byte \xff\n"
DYING = b"fatal: gone\nlast words"  # the last line has no line end


def env_bytes(data):
    """Bytes as the stand-in launcher's FAKE_* escapes."""
    return "".join(chr(b) if 32 <= b < 127 and b != 92 else f"\\x{b:02x}" for b in data)


class JobOutput(qdrive.XServerTest):
    def test_job_that_ends_by_itself(self):
        workdir, node = qdrive.new_workdir()
        # The job dies on the third text it receives: the zoom in after the two steps.
        steps = ["click start", "state", "click zoomin", "wait 1500", "state", "log",
                 "click stop", "dialog ok", "click start", "state", "click stop", "state",
                 "close", "dialog ok"]
        r = qdrive.run(self.x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                       workdir=workdir,
                       env={"FAKE_STDOUT": env_bytes(OUT), "FAKE_STDERR": env_bytes(ERR),
                            "FAKE_DIE_AFTER": "3", "FAKE_DIE_STDERR": env_bytes(DYING),
                            "FAKE_STATUS": "3"})
        self.assertEqual(r.status, 0)
        # Active, ended by itself, and a new start works as after a stop.
        self.assertEqual(r.states(), [(2, 1), (1, 1), (2, 1), (1, 1)])
        self.assertEqual(r.dialogs(), [("error", "No active session found!"),
                                       ("question", "Exit Zelmar?")])
        shown = "tile 3: bad byte \ufffd"
        expected = qdrive.merged(
            [("red", shown + "\n")] + command_log("5071 5.00", "5072 5.00", "5061") +
            [("red", "fatal: gone\nlast words\n"
                     "The display job ended by itself (launcher exit status 3)\n"
                     "Its last error lines:\n"
                     f"  {shown}\n  fatal: gone\n  last words\n")])
        self.assertEqual(r.logs(), [expected])
        # Every byte still reaches the controller's own output, once per launch.
        with open(f"{workdir}/quellin.stdout", "rb") as f:
            self.assertEqual(f.read(), OUT * 2)
        with open(f"{workdir}/quellin.stderr", "rb") as f:
            self.assertIn(ERR + DYING, f.read())
        self.assertEqual(r.strays, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
