"""What the tests of the real node's tile windows share: test pictures, and one MPI job of a
wall with its own private X server and stand-in controller."""

import os
import shutil
import tempfile

from PIL import Image, ImageGrab

from testctl import Controller, Job, read_log, wait_until
from xserver import XServer

BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PAVIX = os.path.abspath(os.path.join(BUILD, "bin", "pavix"))


def coordinate_image(width, height):
    """Every pixel differs from its neighbours (red = x, green = y, blue mixes both), and none
    is black, so none passes for the background."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x * 7 % 256, y * 11 % 256, (x * 3 + y * 5) % 256 | 1)
                   for y in range(height) for x in range(width)])
    return image


def write_ppm(path, image):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % image.size + image.tobytes())
    return path


class TileWall:
    """One X server, one stand-in controller and one pavix job of a `grid` wall; `environment`
    is added to the job's. Waits for the relay and, unless told not to, every tile window."""

    def __init__(self, grid, one_screen=1, screen=(1280, 1024), environment=None,
                 wait_windows=True):
        self.dir = tempfile.mkdtemp(prefix="tile-wall-")
        self.grid = grid
        self.xs = XServer(*screen)
        self.ctl = self.job = None
        try:
            self.ctl = Controller()
            self.job = Job(PAVIX, [*grid, one_screen], grid[0] * grid[1] + 1, self.dir,
                           env=self.xs.env(), extra_env=environment)
            if not self.ctl.accept(timeout=60):
                raise AssertionError("the relay did not connect: " + self.job.stderr())
            ranks = range(1, grid[0] * grid[1] + 1)
            if wait_windows and not wait_until(
                    lambda: all("reshape:" in self.log(r) for r in ranks), 60):
                raise AssertionError("the tile windows did not open: " + self.job.stderr())
        except BaseException:
            self.close()
            raise

    def log(self, rank):
        return read_log(self.dir, rank) or ""

    def screen(self):
        return ImageGrab.grab(xdisplay=self.xs.display).convert("RGB")

    def end_job(self):
        """Ends the job at the close; this way, at once."""
        self.job.end()

    def close(self):
        if self.job:
            self.end_job()
        if self.ctl:
            self.ctl.close()
        self.xs.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
