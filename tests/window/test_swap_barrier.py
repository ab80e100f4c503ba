"""The swap barrier on a private X server: the tiles of two groups that behave as two machines
show each command's frame together, and a tile that stops does not hold the others for longer
than the barrier's bound; it is named once in the first tile's log. A tile whose window is
covered (it draws nothing) does not hold the others at all."""

import os
import signal
import tempfile
import shutil
import time
import unittest

import Xlib.error
from Xlib import X

from testctl import Controller, Job, node_processes, read_log, wait_until
from xserver import XServer, open_display

BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PAVIX = os.path.abspath(os.path.join(BUILD, "bin", "pavix"))
# Tile 1 in one group, tiles 2 and 3 in the other: the launcher's fork starts both as hosts.
TWO_MACHINES = ["-launcher", "fork", "-hosts", "127.0.0.1:2,localhost:2"]
# Far above the barrier's 0.1 s, for a busy machine; a wall that waited for the stopped tile
# would not show the command at all.
SHOWN_WITHIN = 5.0
LATE_LINE = "swapBarrier: tile %d has not drawn frame"


def world_rank(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"PMI_RANK="):
                return int(item.split(b"=", 1)[1])
    return -1


def stripes(path, width=600, height=200):
    """A PPM whose columns differ, so that any pan changes every window."""
    row = b"".join(bytes((x * 5 % 256, x * 3 % 256, 255 - x % 256)) for x in range(width))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + row * height)
    return path


class BarrierWall(unittest.TestCase):
    """A wall started by a stand-in controller; its tiles' windows are read from the screen."""
    GRID = [3, 1, 1]  # three windows side by side on one screen
    LAUNCHER = TWO_MACHINES
    # The left edge and middle row of each tile's window (200 x 200 from (100, 400)).
    ROWS = [(100, 500), (300, 500), (500, 500)]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="swap-barrier-test-")
        self.xs = XServer(1000, 800)
        self.ctl = Controller()
        self.job = None
        self.stopped = None
        try:
            self.job = Job(PAVIX, self.GRID, self.GRID[0] * self.GRID[1] + 1, self.dir,
                           env=self.xs.env(), launcher_args=self.LAUNCHER)
            if not self.ctl.accept(timeout=60):
                raise AssertionError("the relay did not connect: " + self.job.stderr())
            if not wait_until(lambda: all("reshape:" in (read_log(self.dir, r) or "")
                                          for r in range(1, len(self.ROWS) + 1)), 60):
                raise AssertionError("the windows did not open: " + self.job.stderr())
            self.dpy = open_display(self.xs.display)
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        if self.stopped:
            os.kill(self.stopped, signal.SIGCONT)
        self.ctl.close()
        if self.job:
            self.job.end()
        self.xs.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def rows(self):
        """One row across the middle of each tile window on the screen."""
        for attempt in range(3):
            try:
                root = self.dpy.screen().root
                return [root.get_image(x, y, 200, 1, X.ZPixmap, 0xFFFFFFFF).data
                        for x, y in self.ROWS]
            except Xlib.error.ConnectionClosedError:
                # Watched again on a new connection.
                self.dpy = open_display(self.xs.display)
        raise AssertionError("the X server keeps dropping the connection that reads the screen")

    def logs_after(self, text, tiles=(1, 2, 3)):
        """Sends `text` (the first picture: the renderer's first draw is slow, and a tile still
        starting takes its first command late, so the wall may show that frame tile by tile),
        then gives a function for what each tile's log says from then on."""
        self.send(text, tiles, wait=30)
        time.sleep(0.3)  # the first frame's lines, if any, are written
        lengths = {r: len(read_log(self.dir, r)) for r in (1, 2, 3)}
        return lambda rank: read_log(self.dir, rank)[lengths[rank]:]

    def send(self, text, tiles=(1, 2, 3), wait=SHOWN_WITHIN):
        """Sends a command; seconds until the windows of `tiles` all show a new picture."""
        before = self.rows()
        start = time.monotonic()
        self.ctl.send(text, pause=0)
        changed = wait_until(lambda: all(self.rows()[t - 1] != before[t - 1] for t in tiles),
                             wait, step=0.002)
        if not changed:
            now = self.rows()
            still = [t for t in tiles if now[t - 1] == before[t - 1]]
            self.fail(f"{text}: the windows of tiles {still} did not change; logs: " +
                      " | ".join(read_log(self.dir, t)[-1500:] for t in still) +
                      "; the job's output: " + self.job.stdout()[-1500:] +
                      self.job.stderr()[-1500:])
        return time.monotonic() - start


class SwapBarrierTest(BarrierWall):
    def test_a_stopped_tile_delays_the_others_by_the_bound_only(self):
        logs = self.logs_after("7061 " + stripes(os.path.join(self.dir, "stripes.ppm")))
        self.send("6064")  # every tile draws and shows the commands' frames together
        for rank in (1, 2, 3):
            self.assertNotIn("swapBarrier:", logs(rank))

        # Either tile of the second machine, its first one too: every tile is woken for
        # commands on its own, so a stopped tile holds up no other.
        for stop, others in ((3, (1, 2)), (2, (1, 3))):
            with self.subTest(stopped=stop):
                late = LATE_LINE % stop
                tile = next(p for p in node_processes(PAVIX) if world_rank(p) == stop)
                os.kill(tile, signal.SIGSTOP)
                self.stopped = tile
                for text in ("6064", "6064", "6063"):
                    self.send(text, tiles=others)
                wait_until(lambda: late in read_log(self.dir, 1), SHOWN_WITHIN)
                first = read_log(self.dir, 1)
                self.assertEqual(first.count(late), 1, first[-3000:])

                # Back again, the tile catches up and the wall goes on together.
                os.kill(tile, signal.SIGCONT)
                self.stopped = None
                self.send("6064")
                self.send("6064")
                self.assertEqual(read_log(self.dir, 1).count(late), 1)

    def test_a_held_switch_shows_together_at_its_time(self):
        """A switch to a prepared picture sent ahead of its time ("7063 +MS"): drawn at once,
        shown on every tile of both machines at that time, not before, and none alone."""
        self.send("7061 " + stripes(os.path.join(self.dir, "stripes.ppm")))
        self.ctl.send("7062 " + stripes(os.path.join(self.dir, "wider.ppm"), width=900))
        self.assertTrue(wait_until(lambda: all("File name  = " + os.path.join(self.dir, "wider")
                                               in read_log(self.dir, r) for r in (1, 2, 3)), 30))
        time.sleep(0.5)  # read and put aside
        took = self.send("7063 +600")
        self.assertGreaterEqual(took, 0.6)
        self.assertLess(took, 0.6 + SHOWN_WITHIN)
        for rank in (1, 2, 3):
            switch = read_log(self.dir, rank).split("ID = 7063")[1]
            self.assertIn("prepareImage:", switch)
            self.assertNotIn("swapBarrier:", switch)  # neither waited for nor shown alone

class CoveredTileTest(BarrierWall):
    """Three windows side by side on one machine; another window covers the middle one, which
    the toolkit then draws nothing into."""
    LAUNCHER = ()
    ROWS = [(100, 500), (500, 500)]  # the windows of tiles 1 and 3

    def test_a_covered_window_does_not_hold_the_wall(self):
        root = self.dpy.screen().root
        cover = root.create_window(300, 400, 200, 200, 0, self.dpy.screen().root_depth,
                                   background_pixel=self.dpy.screen().white_pixel,
                                   override_redirect=True)
        cover.map()
        self.dpy.sync()
        logs = self.logs_after("7061 " + stripes(os.path.join(self.dir, "stripes.ppm")), (1, 2))
        for text in ("6064", "6063", "6064"):
            self.send(text, tiles=(1, 2))
        # A wall that waited for the tile logs it once the bound has passed: the first tile names
        # the tile, the others say they showed their frame alone.
        time.sleep(0.5)
        for rank in (1, 2, 3):
            log = logs(rank)
            self.assertNotIn("swapBarrier:", log, f"tile {rank}: " + log[-2000:])


if __name__ == "__main__":
    unittest.main()
