"""A wall without an operator: a slideshow on a 2 x 2 wall (one picture refused), kept across
a restart of the controller, and a supervised session that comes back after a tile is killed."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from PIL import Image, ImageChops

from testctl import wait_until
from test_wallctl import HeadlessWall
from wall import BIN, TILE, sample

# How far from its due time a prepared change may show on the tiles. A frame is what it takes;
# this margin is for the screen grabs' own pace and a shared machine running the tiles under
# sanitizers (the benchmark measures the time itself). A change shown when it is sent rather
# than at its time would be a quarter of a second early.
CHANGE_MARGIN = 0.15
EARLY_MARGIN = 0.1
# The controller's line of a change sent ahead of its time: the lead in milliseconds.
SWITCH_SENT = re.compile(r"Command '7063 \+(\d+)' sent")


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


def quarters_png(path, seed):
    picture(path, [((seed * 70 + i * 90) % 256, (seed * 30 + i * 60) % 256, (i * 120) % 256)
                   for i in range(4)])


class TileWatch:
    """Reads the middle row of every tile window from the screen, as another program would."""

    def __init__(self, wall):
        self.wall = wall
        w, h = wall.grid
        top = wall.wall_box()[1]
        # The wall-image y of each tile's middle row (row 0 at the bottom) and its x.
        self.rows = [(TILE * c, 400 - TILE * r + TILE // 2 - top)
                     for r in range(h) for c in range(w)]

    def showing(self, expected):
        """The tiles whose middle row shows `expected`, from one screen grab."""
        shot = self.wall.screen().crop(self.wall.wall_box())
        tiles = set()
        for i, (x, y) in enumerate(self.rows):
            box = (x, y, x + TILE, y + 1)
            diff = ImageChops.difference(shot.crop(box), expected.crop(box)).convert("L")
            if diff.point(lambda v: 255 if v > 3 else 0).histogram()[255] <= TILE // 50:
                tiles.add(i)
        return tiles

    def sent_ahead(self, timeout=30):
        """Waits for the controller's next line of a change sent ahead of its time; gives its
        due time (when the line was seen, plus the lead it names)."""
        before = len(SWITCH_SENT.findall(output(self.wall)))
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            now = time.monotonic()
            leads = SWITCH_SENT.findall(output(self.wall))
            if len(leads) > before:
                return now + int(leads[before]) / 1000
            time.sleep(0.002)
        raise AssertionError("no change was sent ahead of its time")

    def first_seen(self, expected, timeout=30):
        """When each tile was first seen showing `expected` (every tile, or an error)."""
        seen = {}
        start = time.monotonic()
        while len(seen) < len(self.rows) and time.monotonic() - start < timeout:
            now = time.monotonic()
            for i in self.showing(expected):
                seen.setdefault(i, now)
            time.sleep(0.005)
        if len(seen) < len(self.rows):
            raise AssertionError(f"not every tile showed the expected picture: {seen}")
        return seen

    def change(self, expected, timeout=30):
        """The next change sent ahead: how far from its due time the first and the last tile
        were seen showing `expected`."""
        due = self.sent_ahead(timeout)
        seen = self.first_seen(expected, timeout)
        return min(seen.values()) - due, max(seen.values()) - due


def switch_segments(log):
    """The tile log's lines of each switch to a prepared picture, up to the next command."""
    return re.findall(r"ID = 7063\n(.*?)(?=Entered doCommand|$)", log, re.S)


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
            # The first is loaded; each next one is prepared (b refused: c after it) and shown
            # when its time comes.
            loads = re.findall(r"netCommand: (706[12] \S+|7063)", wall.session_log())
            self.assertEqual(loads[:6], ["7061 " + first, "7062 " + refused, "7062 " + third,
                                         "7063", "7062 " + first, "7063"])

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

    def test_changes_come_prepared(self):
        """Each change comes from the picture prepared while the one before was on show: on
        every tile at its time, without a decode; where two pictures do not fit, from a load;
        and an operator's load made while a picture is prepared wins."""
        limit = tempfile.NamedTemporaryFile("w", suffix=".limit", delete=False)
        limit.write("max\n")
        limit.close()
        os.environ["PAVIX_MEMORY_LIMIT_FILE"] = limit.name  # read by the tiles at each picture
        try:
            self._changes_come_prepared(limit.name)
        finally:
            del os.environ["PAVIX_MEMORY_LIMIT_FILE"]
            os.remove(limit.name)

    def _changes_come_prepared(self, limit):
        with HeadlessWall(grid=(2, 2)) as wall:
            pics = os.path.join(wall.dir, "pics")
            os.mkdir(pics)
            first, refused, third = (os.path.join(pics, n) for n in ("a.png", "b.png", "c.png"))
            quarters_png(first, 1)
            with open(refused, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n not really")
            quarters_png(third, 2)
            self.assertEqual(wall.ctl("start"), (0, "", ""))
            self.assertTrue(wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                                   for r in range(1, 5)), 60))
            watch = TileWatch(wall)
            self.assertEqual(wall.ctl("show", pics, "--every", "3")[0], 0)
            wall.wait_for_wall(wall.expected(first), timeout=20)
            for path in (third, first, third):
                early, late = watch.change(wall.expected(path))
                self.assertGreater(early, -EARLY_MARGIN, path)
                self.assertLess(late, CHANGE_MARGIN, path)
            self.assertEqual(output(wall).count(f"Slideshow: skipped {refused} (tile "), 2)
            for rank in range(1, 5):
                log = wall.log(rank)
                # Prepared before its time: the reader's lines come before the switch...
                self.assertLess(log.index(f"File name  = {third}"), log.index("ID = 7063"))
                segments = switch_segments(log)
                self.assertGreaterEqual(len(segments), 3)
                for segment in segments:  # ... and none after it: the switch decodes nothing
                    self.assertIn("prepareImage:", segment)
                    self.assertNotIn("File name", segment)

            # An operator's load while a change waits for its time wins: it is not held back
            # beyond that time, and the change never shows after it.
            chosen = os.path.join(wall.dir, "chosen.png")
            quarters_png(chosen, 4)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as ctl:
                ctl.settimeout(30)
                ctl.connect(os.path.join(wall.dir, "quellin.sock"))
                before = len(output(wall))
                due = watch.sent_ahead()
                ctl.sendall(f"load {chosen}\n".encode())
                self.assertLess(time.monotonic(), due - 0.1)  # well within the lead
                seen = watch.first_seen(wall.expected(chosen))
                self.assertEqual(ctl.makefile().readline(), "ok\n")
            self.assertLess(max(seen.values()) - due, CHANGE_MARGIN)
            after = output(wall)[before:]
            self.assertLess(after.index("Command '7063 +"),
                            after.index(f"Command '7061 {chosen}' sent"))
            for _ in range(5):  # the operator's picture has its full time: 3 s
                self.assertTrue(wall.wall_matches(wall.expected(chosen)))
                time.sleep(0.1)
            status = wall.status()
            self.assertEqual((status["image"], status["slideshow"]["running"]), (chosen, True))

            # Two of these pictures no longer fit together (one does): the changes are loads,
            # and the log says so once.
            with open(limit, "w") as f:
                f.write(str(2 * 10000) + "\n")  # 10000 bytes a picture; each takes 6400
            for path in (first, third, first):
                wall.wait_for_wall(wall.expected(path), timeout=20)
            fallback = re.findall(r"Slideshow: \S+ does not fit in the tiles' memory", output(wall))
            self.assertEqual(len(fallback), 1)
            self.assertIn("Command '7061 " + third, output(wall).split(fallback[0])[1])

            # An operator's load while the tiles prepare a large picture wins; the show prepares
            # it again afterwards, and `next` shows it.
            with open(limit, "w") as f:
                f.write("max\n")
            pics2 = os.path.join(wall.dir, "pics2")
            os.mkdir(pics2)
            small, large = os.path.join(pics2, "a.png"), os.path.join(pics2, "b.jpg")
            quarters_png(small, 3)
            gradient = Image.linear_gradient("L").resize((3000, 3000))
            Image.merge("RGB", (gradient, gradient.rotate(90), gradient.rotate(180))).save(
                large, quality=95)
            self.assertEqual(wall.ctl("show", pics2, "--every", "60")[0], 0)
            preparing = f"Command '7062 {large}' sent"
            self.assertTrue(wait_until(lambda: preparing in output(wall), 30))
            self.assertEqual(wall.ctl("load", third)[0], 0)
            wall.wait_for_wall(wall.expected(third), timeout=30)
            self.assertTrue(wait_until(lambda: output(wall).count(preparing) >= 2, 30))
            self.assertTrue(wait_until(
                lambda: wall.status()["slideshow"]["prepared"] == large, 30))
            self.assertTrue(wall.wall_matches(wall.expected(third)))
            self.assertEqual(wall.ctl("next")[0], 0)
            wall.wait_for_wall(wall.expected(large), timeout=30)
            # Prepared, dropped by the operator's load, prepared again, shown.
            self.assertTrue(wait_until(lambda: "7062 7061 7062 7063" in " ".join(
                re.findall(r"netCommand: (706[123])", wall.session_log())), 10))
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
