"""The live picture of the wall: the tiles' own captures put together in the wall's layout,
compared with the screen, a tile that does not answer shown as missing, an ended wall as
ended."""

import os
import time
import signal
import unittest

from PIL import Image, ImageChops

from testctl import wait_until
from wall import TILE, Wall, sample

MISSING = (230, 40, 40)
ENDED = (150, 150, 150)
GAP = (96, 96, 96)


def tile_rank(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for entry in f.read().split(b"\0"):
                if entry.startswith(b"PMI_RANK="):
                    return int(entry[9:])
    except OSError:
        pass
    return None


class Preview(unittest.TestCase):
    def preview(self, wall, name):
        path = os.path.join(wall.dir, name)
        wall.step("preview " + path)
        line = [l for l in wall.sync() if l.startswith("PREVIEW ")][-1]
        self.assertTrue(line.startswith("PREVIEW ok "), line)
        return Image.open(path).convert("RGB")

    def settled_preview(self, wall, name, screen, tries=5):
        """A preview that shows the screen, asked for again a few times: right after a load a
        busy tile's capture may come too late for one preview, which then shows it missing."""
        for _ in range(tries):
            shown = self.preview(wall, name)
            if shown.size == screen.size and self.differing(shown, screen) < 0.01:
                break
        return shown

    @staticmethod
    def differing(got, expected):
        """The share of pixels that differ by more than a little."""
        diff = ImageChops.difference(got, expected).convert("L").point(
            lambda v: 255 if v > 8 else 0)
        return diff.histogram()[255] / (got.width * got.height)

    def assertLooksLike(self, got, expected, what):
        self.assertEqual(got.size, expected.size, what)
        wrong = self.differing(got, expected)
        self.assertLess(wrong, 0.01, f"{what}: {wrong:.1%} of the pixels differ")

    def test_preview_is_what_the_tiles_show(self):
        with Wall(grid=(2, 2)) as wall:
            wall.start()
            wall.click("load_image")
            wall.sync()
            for button in ("zoomin", "zoomin", "panleft", "pandown"):
                wall.click(button)
            wall.sync()
            expected = wall.expected(sample("png"), zoom=1.5, pan=(20, 20))
            wall.wait_for_wall(expected)
            # Each 200 x 200 window comes down to 100 x 100; no bezels, no gaps.
            screen = wall.screen().crop(wall.wall_box()).reduce(2)
            shown = self.settled_preview(wall, "wall.png", screen)
            self.assertLooksLike(shown, screen, "the preview of the wall")

            # A tile that does not answer in time is shown as missing; the others as before.
            tiles = {tile_rank(pid): pid for pid in wall.node_pids()}
            stopped = tiles[4]  # column 1, row 1: the top right
            os.kill(stopped, signal.SIGSTOP)
            try:
                partial = self.preview(wall, "partial.png")
            finally:
                os.kill(stopped, signal.SIGCONT)
            half = TILE // 2
            self.assertLooksLike(partial.crop((0, 0, half, 2 * half)),
                                 screen.crop((0, 0, half, 2 * half)), "the left column")
            self.assertEqual(partial.getpixel((half + half // 2, half // 2)), MISSING)
            self.assertEqual(partial.getpixel((half + 1, 1)), MISSING)  # its frame
            # The resumed tile first answers the request it slept through: a preview right
            # after may still find its capture late, as right after a load.
            self.assertLooksLike(self.settled_preview(wall, "again.png", screen), screen,
                                 "all tiles again")

            wall.stop()
            ended = self.preview(wall, "ended.png")
            self.assertEqual(ended.size, (2 * half, 2 * half))  # no captures: cells of 100
            for corner in ((1, 1), (half + 1, 1), (1, half + 1), (half + 1, half + 1)):
                self.assertEqual(ended.getpixel(corner), ENDED)
            self.assertEqual(set(wall.statuses().values()), {0})

            # Bezels of 20 and 10 window pixels: gaps of 10 and 5 between the tiles' cells.
            wall.step("spin bezel_width_spin 20")
            wall.step("spin bezel_height_spin 10")
            wall.clear_statuses()
            wall.start()
            wall.click("load_image")
            wall.sync()
            def all_tiles_show():
                shot = wall.screen().crop(wall.wall_box())
                return all(shot.crop((x, y, x + TILE, y + TILE)).getbbox() is not None
                           for x in (0, TILE) for y in (0, TILE))
            self.assertTrue(wait_until(all_tiles_show, 30))  # the picture, on every window
            # A window may show something before the load's picture: the screen settles first.
            screen = wall.screen().crop(wall.wall_box())
            for _ in range(50):
                time.sleep(0.2)
                again = wall.screen().crop(wall.wall_box())
                if self.differing(again, screen) == 0:
                    break
                screen = again
            cells = {}  # (column, row), row 0 at the bottom: the window and its cell's box
            for column in range(2):
                for row in range(2):
                    window = screen.crop((column * TILE, (1 - row) * TILE,
                                          (column + 1) * TILE, (2 - row) * TILE)).reduce(2)
                    x, y = column * (half + 10), (1 - row) * (half + 5)
                    cells[column, row] = (window, (x, y, x + half, y + half))
            for _ in range(5):  # as settled_preview: a busy tile's capture may come late once
                gapped = self.preview(wall, "bezels.png")
                if gapped.size == (2 * half + 10, 2 * half + 5) and all(
                        self.differing(gapped.crop(box), window) < 0.01
                        for window, box in cells.values()):
                    break
            self.assertEqual(gapped.size, (2 * half + 10, 2 * half + 5))
            for (column, row), (window, box) in cells.items():
                self.assertLooksLike(gapped.crop(box), window,
                                     f"tile ({column}, {row}) with bezels")
            self.assertEqual(gapped.getpixel((half + 5, 10)), GAP)
            self.assertEqual(gapped.getpixel((10, half + 2)), GAP)
            wall.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
