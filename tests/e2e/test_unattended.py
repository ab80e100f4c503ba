"""A wall without an operator: a slideshow on a 2 x 2 wall (one picture refused), kept across
a restart of the controller, and a supervised session that comes back after a tile is killed."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from PIL import Image

from testctl import wait_until
from test_wallctl import HeadlessWall
from wall import BIN, sample


def output(wall):
    """What the headless controller has logged so far."""
    with open(os.path.join(wall.dir, "quellin.stdout"), errors="replace") as f:
        return f.read()


def picture(path, colours):
    """A 40 x 40 picture of four coloured quarters, distinct per test picture."""
    image = Image.new("RGB", (40, 40))
    for i, colour in enumerate(colours):
        image.paste(colour, ((i % 2) * 20, (i // 2) * 20, (i % 2) * 20 + 20, (i // 2) * 20 + 20))
    image.save(path)


class SupervisedWall(HeadlessWall):
    """The headless controller with --supervise: it starts the session by itself."""

    def _start_driver(self):
        environment = self.xs.env()
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        self.out = open(os.path.join(self.dir, "quellin.stdout"), "ab")
        self.proc = subprocess.Popen([os.path.join(BIN, "quellin"), "--headless", "--supervise"],
                                     cwd=self.dir, env=environment, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_until(lambda: os.path.exists(os.path.join(self.dir, "quellin.sock")), 20):
            raise AssertionError("no control socket")


class Unattended(unittest.TestCase):
    def test_slideshow_order_skip_and_restart(self):
        with HeadlessWall(grid=(2, 2)) as wall:
            pics = os.path.join(wall.dir, "pics")
            os.mkdir(pics)
            first, refused, third = (os.path.join(pics, n) for n in ("a.png", "b.png", "c.png"))
            picture(first, [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)])
            with open(refused, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n not really")
            picture(third, [(0, 255, 255), (255, 0, 255), (255, 255, 255), (90, 90, 90)])
            with open(os.path.join(pics, "notes.txt"), "w") as f:
                f.write("not a picture: never in the show\n")
            self.assertEqual(wall.ctl("start"), (0, "", ""))
            self.assertTrue(wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                                   for r in range(1, 5)), 60))
            # A relative folder, from wallctl's own working folder.
            r = subprocess.run([os.path.join(BIN, "wallctl"), "-C", wall.dir, "show", "pics",
                                "--every", "3"], cwd=wall.dir, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            wall.wait_for_wall(wall.expected(first), timeout=10)
            show = wall.status()["slideshow"]
            self.assertEqual((show["running"], show["source"], show["files"], show["every"]),
                             (True, pics, [first, refused, third], 3))
            # The refused picture is skipped at once: the third follows the first.
            wall.wait_for_wall(wall.expected(third), timeout=15)
            self.assertIn(f"Slideshow: skipped {refused} (tile ", output(wall))
            wall.wait_for_wall(wall.expected(first), timeout=15)  # round again
            loads = re.findall(r"netCommand: 7061 (\S+)", wall.session_log())
            self.assertEqual(loads[:4], [first, refused, third, first])

            self.assertEqual(wall.ctl("previous")[0], 0)
            self.assertEqual(wall.ctl("show", "stop"), (0, "", ""))
            self.assertFalse(wall.status()["slideshow"]["running"])
            code, _, err = wall.ctl("show", "stop")
            self.assertEqual((code, err), (1, "No slideshow is running"))
            self.assertEqual(wall.ctl("show", os.path.join(wall.dir, "missing"))[0], 1)

            # A running show survives a restart of the controller, where it was.
            self.assertEqual(wall.ctl("show", pics, "--every", "60")[0], 0)
            wall.wait_for_wall(wall.expected(first), timeout=10)
            self.assertEqual(wall.ctl("next")[0], 0)  # b is refused: on to c
            wall.wait_for_wall(wall.expected(third), timeout=15)
            self.assertEqual(wall.ctl("stop")[0], 0)
            self.assertEqual(wall.ctl("quit")[0], 0)
            self.assertEqual(wall.proc.wait(timeout=20), 0)
            with open(os.path.join(wall.dir, "conf")) as f:
                conf = f.read()
            # conf keeps its own lines only; the show is in a file of its own.
            self.assertEqual({l[:4] for l in conf.splitlines() if not l.startswith("#")},
                             {"MPI:", "CMD:", "GRI:", "FLS:", "IMG:", "ZOM:", "PAN:"})
            self.assertTrue(os.path.exists(os.path.join(wall.dir, "slideshow.state")))

            wall._start_driver()
            show = wall.status()["slideshow"]
            self.assertEqual((show["running"], show["position"], show["current"]),
                             (True, 2, third))
            self.assertEqual(wall.ctl("start")[0], 0)
            wall.wait_for_wall(wall.expected(third), timeout=30)
            self.assertEqual(wall.ctl("show", "stop")[0], 0)
            self.assertEqual(wall.ctl("stop")[0], 0)
            self.assertEqual(wall.ctl("quit")[0], 0)

    def test_supervised_session_comes_back(self):
        with SupervisedWall(grid=(2, 2)) as wall:
            # Started by the controller itself, with conf's grid and picture.
            wall.wait_for_wall(wall.expected(sample("png")), timeout=60)
            for args in (("zoom", "in"), ("zoom", "in"), ("pan", "left"), ("pan", "down")):
                self.assertEqual(wall.ctl(*args)[0], 0, args)
            view = wall.expected(sample("png"), zoom=1.5, pan=(20, 20))
            wall.wait_for_wall(view)

            tiles = [p for p in wall.node_pids()]
            self.assertEqual(len(tiles), 5)
            os.kill(tiles[-1], signal.SIGKILL)
            self.assertTrue(wait_until(lambda: "attempt 1: the session is active again"
                                       in output(wall), 60), output(wall)[-2000:])
            self.assertIn("Supervision: starting the session again in 1 s", output(wall))
            wall.wait_for_wall(view, timeout=30)
            status = wall.status()
            self.assertEqual((status["session"], status["grid"], status["image"]),
                             ("active", [2, 2], sample("png")))
            self.assertEqual((status["supervise"]["state"], status["supervise"]["attempts"]),
                             ("watching", 1))
            self.assertIn("supervision: attempt 1: the session is active again",
                          wall.session_log())

            # Killed again soon after: the back-off doubles, and a stop during it ends the
            # supervision.
            os.kill(wall.node_pids()[0], signal.SIGKILL)
            self.assertTrue(wait_until(lambda: "starting the session again in 2 s"
                                       in output(wall), 30), output(wall)[-2000:])
            self.assertEqual(wall.ctl("stop"), (0, "", ""))
            time.sleep(3)
            status = wall.status()
            self.assertEqual((status["session"], status["supervise"]["state"],
                              status["supervise"]["attempts"]), ("ended", "stopped", 1))
            self.assertEqual(wall.node_pids(), [])
            self.assertEqual(wall.ctl("quit"), (0, "", ""))
            self.assertEqual(wall.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
