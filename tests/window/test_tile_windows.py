"""The real display node on a private X server: window placement, what the windows show, the
window commands. Each session is one X server and one MPI job; the cases of a session follow
one another in it, and every picture is checked against the expected pixels of a screenshot."""

import os
import re
import subprocess
import time
import unittest

from PIL import Image, ImageChops

from testctl import node_processes, wait_until
from tile_wall import PAVIX, TileWall, coordinate_image, write_ppm

def zoomed(image, box, factor):
    """The part `box` of `image` (PIL box, top-down rows), each pixel grown to factor x factor."""
    part = image.crop(box)
    return part.resize((part.width * factor, part.height * factor), Image.NEAREST)


class Session(TileWall):
    """A w x h wall of the real node, driven by texts as the controller sends them."""

    def __init__(self, width, height, one_screen, screen=(1280, 1024), wait_windows=True):
        super().__init__((width, height), one_screen, screen, wait_windows=wait_windows)

    def send(self, text, pause=0.3):
        self.ctl.send(text, pause=pause)

    def wait_for(self, box, expected, timeout=20):
        """Waits until the screen area `box` shows `expected`; returns the last screenshot's area."""
        shot = None

        def matches():
            nonlocal shot
            shot = self.screen().crop(box)
            return ImageChops.difference(shot, expected).getbbox() is None

        wait_until(matches, timeout, step=0.1)
        return shot

    def windows(self):
        """Title -> (x, y, width, height) of every tile window, from xwininfo."""
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.xs.env(),
                             capture_output=True, text=True, timeout=20).stdout
        found = {}
        for m in re.finditer(r'"(Zelmar \[\d+,\d+\])".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
            found[m.group(1)] = (int(m.group(4)), int(m.group(5)), int(m.group(2)),
                                 int(m.group(3)))
        return found

    def quit(self, timeout=30):
        self.send("9999", pause=0)
        return self.job.wait(timeout)


def tile_box(x, y, width=200, height=200):
    return (x, y, x + width, y + height)


class TwoByOneWall(unittest.TestCase):
    """A 2 x 1 wall of 200 x 200 windows side by side: tile (0,0) at (100,400), (1,0) at (300,400)."""

    def setUp(self):
        self.s = Session(2, 1, 1)
        self.left, self.right = tile_box(100, 400), tile_box(300, 400)

    def tearDown(self):
        self.s.close()

    def expect(self, left, right, what):
        for box, image, name in ((self.left, left, "tile (0,0)"), (self.right, right, "tile (1,0)")):
            shot = self.s.wait_for(box, image)
            diff = ImageChops.difference(shot, image).getbbox()
            self.assertIsNone(diff, f"{what}: {name} differs within {diff}")

    def test_pictures_follow_the_commands(self):
        s = self.s
        black = Image.new("RGB", (200, 200))
        # No stereo on this X server: the double-buffered fallback, logged in order.
        for rank in (1, 2):
            lines = [l for l in s.log(rank).splitlines() if "initWindow:" in l]
            self.assertEqual(lines, [f"P[{rank}]\tinitWindow: [{rank}] [200,200]",
                                     f"P[{rank}]\tinitWindow: No stereo -- set to double buffer",
                                     f"P[{rank}]\tinitWindow: Should have opened window"])
        self.assertIn("reshape: My coord [1,0], grid [2,1], w = 200, h = 200", s.log(2))
        self.expect(black, black, "before the first load")

        wide = coordinate_image(400, 200)
        s.send("7061 " + write_ppm(os.path.join(s.dir, "wide.ppm"), wide))
        self.expect(wide.crop((0, 0, 200, 200)), wide.crop((200, 0, 400, 200)), "400x200 at zoom 1")

        s.send("5071 100.00")  # zoom step 1: the next zoom-in gives zoom 2
        s.send("5061")
        # Zoom 2 grows the picture from the wall's lower-left corner: tile (0,0) shows the
        # lower-left 100 x 100 of the image (PIL rows count from the top).
        self.expect(zoomed(wide, (0, 100, 100, 200), 2), zoomed(wide, (100, 100, 200, 200), 2),
                    "zoom 2")

        s.send("5063")
        s.send("6064")  # pan_x += 5: the picture moves 5 window pixels right on every tile
        left = Image.new("RGB", (200, 200))
        left.paste(wide.crop((0, 0, 195, 200)), (5, 0))
        self.expect(left, wide.crop((195, 0, 395, 200)), "pan 5")

        s.send("5061")  # pan stays while zooming: zoom 2, picture's corner 5 pixels right
        left = Image.new("RGB", (200, 200))
        left.paste(zoomed(wide, (0, 100, 98, 200), 2).crop((0, 0, 195, 200)), (5, 0))
        self.expect(left, zoomed(wide, (97, 100, 198, 200), 2).crop((1, 0, 201, 200)),
                    "zoom 2 and pan 5")

        # A 100 x 50 image on the same wall: pixel zoom 4 on both tiles, view reset by the load.
        small = coordinate_image(100, 50)
        s.send("7061 " + write_ppm(os.path.join(s.dir, "small.ppm"), small))
        self.expect(zoomed(small, (0, 0, 50, 50), 4), zoomed(small, (50, 0, 100, 50), 4),
                    "100x50 at pixel zoom 4")

        # A load the readers refuse (a format they do not know) keeps the picture, drawn with
        # the view that the load reset.
        s.send("5061")
        s.send("6061")
        s.send("7061 " + os.path.join(s.dir, "photo.tif"), pause=0.5)
        self.expect(zoomed(small, (0, 0, 50, 50), 4), zoomed(small, (50, 0, 100, 50), 4),
                    "after a refused load")
        self.assertEqual(s.log(1).count("prepareImage:"), 2, "the refused load prepared nothing")

        # An idle tile sleeps: no more than a few per cent of a core over two seconds.
        pids = node_processes(PAVIX)
        before = {pid: cpu_seconds(pid) for pid in pids}
        time.sleep(2.0)
        for pid in pids:
            used = cpu_seconds(pid) - before[pid]
            self.assertLess(used, 0.1, f"process {pid} used {used:.2f} s of CPU while idle")

        self.assertEqual(s.quit(), 0)
        self.assertTrue(wait_until(lambda: not node_processes(PAVIX), 10))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ThreeByTwoWall(unittest.TestCase):
    def test_windows_sit_side_by_side(self):
        # The load goes out as soon as the relay connects, while the tile windows may still be
        # opening: a redraw asked for before a window exists is not lost.
        s = Session(3, 2, 1, wait_windows=False)
        try:
            image = coordinate_image(600, 400)
            s.send("7061 " + write_ppm(os.path.join(s.dir, "wall.ppm"), image))
            self.assertTrue(wait_until(lambda: len(s.windows()) == 6, 30), s.windows())
            windows = s.windows()
            for column in range(3):
                for row in range(2):
                    title = f"Zelmar [{column},{row}]"
                    self.assertEqual(windows.get(title),
                                     (100 + column * 200, 400 - row * 200, 200, 200), title)
            # One picture across the six windows: a 600 x 400 image at zoom 1 is shown one to one.
            wall = s.wait_for((100, 200, 700, 600), image)
            self.assertIsNone(ImageChops.difference(wall, image).getbbox())
            self.assertEqual(s.quit(), 0)
        finally:
            s.close()


class FullScreenTiles(unittest.TestCase):
    """one_screen 0 on a 640 x 480 screen without a window manager."""

    def test_full_screen_and_restore(self):
        s = Session(1, 1, 0, screen=(640, 480))
        try:
            self.assertTrue(wait_until(lambda: s.windows().get("Zelmar [0,0]") == (0, 0, 640, 480),
                                       10), s.windows())
            self.assertTrue(wait_until(lambda: "w = 640, h = 480" in s.log(1), 10), s.log(1))
            # The whole screen shows the picture: a 64 x 48 image at pixel zoom 10.
            image = coordinate_image(64, 48)
            s.send("7061 " + write_ppm(os.path.join(s.dir, "tiny.ppm"), image))
            expected = image.resize((640, 480), Image.NEAREST)
            shot = s.wait_for((0, 0, 640, 480), expected)
            self.assertIsNone(ImageChops.difference(shot, expected).getbbox())
            # Restore: the size reshape recorded last (the screen's) at the start position.
            s.send("1056")
            self.assertTrue(wait_until(
                lambda: s.windows().get("Zelmar [0,0]") == (100, 400, 640, 480), 10), s.windows())
            s.send("1057")
            self.assertTrue(wait_until(
                lambda: s.windows().get("Zelmar [0,0]") == (0, 0, 640, 480), 10), s.windows())
            self.assertEqual(s.quit(), 0)
        finally:
            s.close()


class XServerGone(unittest.TestCase):
    def test_tiles_end_when_the_x_server_goes(self):
        s = Session(2, 1, 1)
        try:
            s.xs.stop()
            self.assertIsNotNone(s.job.wait(30), "the job outlived its X server")
            self.assertIn("tileWindow: the connection to the X server is lost", s.job.stderr())
            self.assertTrue(wait_until(lambda: not node_processes(PAVIX), 10))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
