"""A whole session through wallctl alone: the controller without a window (it opens no
display; the tiles use the private X server), mpiexec and the real pavix."""

import json
import os
import signal
import subprocess
import sys
import unittest

from PIL import Image

from testctl import wait_until
from wall import BIN, Wall, sample

WALLCTL = os.path.join(BIN, "wallctl")


class HeadlessWall(Wall):
    """The wall of the end-to-end tests, with `quellin --headless` as its controller."""

    def _start_driver(self):
        environment = self.xs.env()  # handed on to the job; the controller opens no display
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        with open(os.path.join(self.dir, "quellin.stdout"), "wb") as out, \
                open(os.path.join(self.dir, "quellin.stderr"), "wb") as err:
            self.proc = subprocess.Popen([os.path.join(BIN, "quellin"), "--headless"],
                                         cwd=self.dir, env=environment, stdout=out, stderr=err,
                                         start_new_session=True)
        if not wait_until(lambda: os.path.exists(os.path.join(self.dir, "quellin.sock")), 20):
            raise AssertionError("no control socket")

    def step(self, line):
        pass  # nothing to drive: wallctl does it

    def sync(self, timeout=60):
        return []

    def ctl(self, *args):
        r = subprocess.run([WALLCTL, "-C", self.dir, *args], capture_output=True, text=True,
                           timeout=180)
        return r.returncode, r.stdout.strip(), r.stderr.strip()

    def status(self):
        code, out, err = self.ctl("status")
        if code != 0:
            raise AssertionError("status: " + err)
        return json.loads(out)


class WallctlSession(unittest.TestCase):
    def test_session_through_wallctl(self):
        with HeadlessWall(grid=(2, 2)) as wall:
            self.assertEqual(wall.ctl("start"), (0, "", ""))
            self.assertTrue(wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                                   for r in range(1, 5)), 60))
            self.assertEqual(wall.ctl("--wait", "load", sample("png")), (0, "", ""))
            with Image.open(sample("png")) as picture:
                size = picture.size
            status = wall.status()
            self.assertEqual([(t["tile"], t["outcome"], t["load"], t["width"], t["height"])
                              for t in status["tiles"]],
                             [(r, "shown", 1, *size) for r in range(1, 5)])
            self.assertEqual((status["session"], status["grid"], status["image"]),
                             ("active", [2, 2], sample("png")))
            wall.wait_for_wall(wall.expected(sample("png")))

            for args in (("zoom", "in"), ("zoom", "in"), ("pan", "left"), ("pan", "down")):
                self.assertEqual(wall.ctl(*args)[0], 0, args)
            wall.wait_for_wall(wall.expected(sample("png"), zoom=1.5, pan=(20, 20)))
            status = wall.status()
            self.assertEqual((status["zoom"], status["pan"]), (1.5, [20.0, 20.0]))
            # The whole view in one command, at values no step reaches; the steps go on from it.
            self.assertEqual(wall.ctl("view", "2.75", "-37.5", "51"), (0, "", ""))
            wall.wait_for_wall(wall.expected(sample("png"), zoom=2.75, pan=(-37.5, 51)))
            status = wall.status()
            self.assertEqual((status["zoom"], status["pan"]), (2.75, [-37.5, 51.0]))
            self.assertEqual(wall.ctl("pan", "left")[0], 0)
            wall.wait_for_wall(wall.expected(sample("png"), zoom=2.75, pan=(-17.5, 51)))
            self.assertEqual(wall.ctl("view", "1.5", "20", "20"), (0, "", ""))

            # A file the tiles refuse: --wait says so, every tile reports it, the picture stays.
            refused = os.path.join(wall.dir, "notes.txt")
            with open(refused, "w") as f:
                f.write("not a picture\n")
            code, _, err = wall.ctl("--wait", "load", refused)
            self.assertEqual((code, err), (1, "tile 1 refused the picture"))
            self.assertEqual({t["outcome"] for t in wall.status()["tiles"]}, {"refused"})
            wall.wait_for_wall(wall.expected(sample("png")))

            self.assertEqual(wall.ctl("stop"), (0, "", ""))
            self.assertTrue(wait_until(lambda: len(wall.statuses()) == 5, 15))
            self.assertEqual(wall.statuses(), {r: 0 for r in range(5)})
            self.assertEqual(wall.ctl("quit"), (0, "", ""))
            self.assertEqual(wall.proc.wait(timeout=20), 0)
            with open(os.path.join(wall.dir, "conf")) as f:
                self.assertIn("IMG:" + refused + "\n", f.read())
            self.assertIn("netCommand: 7061 " + sample("png"), wall.session_log())
            self.assertFalse(os.path.exists(os.path.join(wall.dir, "quellin.sock")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
