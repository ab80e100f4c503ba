"""Bezels, fit and photo orientation on a real 2 x 2 wall of 200 x 200 windows under Xvfb.

Every picture a tile shows is compared pixel for pixel with the one worked out here from the
layout rules the README states (`reference_tile`), independently of the node's own mapping; on
top of that, properties that do not depend on those rules: a straight line stays straight across
the bezels, a 4:3 picture keeps its proportions, and tagged photos come out upright as Pillow's
own reading of the tag has them. Each session is one X server and one job started with its
settings in the environment, as the controller starts it."""

import math
import os
import struct
import subprocess
import unittest

from PIL import Image, ImageChops, ImageDraw, ImageOps

from testctl import wait_until
from tile_wall import BUILD, TileWall, coordinate_image, write_ppm

CHECK = os.path.abspath(os.path.join(BUILD, "bin", "pavix-check"))

GRID = (2, 2)
WINDOW = 200
TILES = [(c, r) for c in range(GRID[0]) for r in range(GRID[1])]


def tile_box(tile):
    """Screen box of a tile window: side by side from (100, 400), rows going up."""
    x, y = 100 + WINDOW * tile[0], 400 - WINDOW * tile[1]
    return (x, y, x + WINDOW, y + WINDOW)


def decoded(path, folder):
    """The stored picture a tile holds for the file (as pavix-check writes it), top row first."""
    out = os.path.join(folder, "decoded.pam")
    subprocess.run([CHECK, path, "-o", out], check=True, capture_output=True, timeout=30)
    with open(out, "rb") as f:
        data = f.read()
    header, pixels = data.split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if b" " in line)
    size = (int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]))
    return Image.frombytes("RGBA", size, pixels).convert("RGB")


class Settings:
    def __init__(self, bezel=(0, 0), fit="stretch", orient=0):
        self.bezel, self.fit, self.orient = bezel, fit, orient


def f32(value):
    """A value as the float the drawing hands the rasteriser."""
    return struct.unpack("f", struct.pack("f", value))[0]


def raster_round(value):
    """A raster position rounded to a whole pixel: halves away from zero."""
    return math.floor(value + 0.5) if value >= 0 else -math.floor(-value + 0.5)


# Pillow's turns that show a stored photo as its orientation tag says (its exif_transpose).
T = Image.Transpose
UPRIGHT = {2: T.FLIP_LEFT_RIGHT, 3: T.ROTATE_180, 4: T.FLIP_TOP_BOTTOM, 5: T.TRANSPOSE,
           6: T.ROTATE_270, 7: T.TRANSVERSE, 8: T.ROTATE_90}


def source_axes(tile, view, settings, size):
    """Per window pixel of each axis of tile `tile` (counted from the left, and from the
    bottom), the pixel of a picture of `size` (as it is to be seen) that it shows, or None, from
    the rules: the picture covers the wall, bezels included (stretch), or the largest centred
    area of its own proportions (keep); the wall's lower-left corner lies at
    column·(window + bezel width), row·(window + bezel height) left of and below the tile's; the
    picture's corner moves by the pan and the picture grows by the zoom away from it; the corner
    is rounded to a whole window pixel and window pixel c shows picture pixel
    floor((c + 0.5 - corner) / scale), with the scale a float."""
    zoom, pan_x, pan_y = view
    width, height = size
    bezel_w, bezel_h = settings.bezel
    wall_w = GRID[0] * WINDOW + (GRID[0] - 1) * bezel_w
    wall_h = GRID[1] * WINDOW + (GRID[1] - 1) * bezel_h
    band_x = band_y = 0.0
    if settings.fit == "keep":
        if wall_w * height <= wall_h * width:  # as wide as the wall: bands above and below
            scale_x = scale_y = f32(wall_w * zoom / width)
            band_y = (wall_h - wall_w * height / width) / 2
        else:
            scale_x = scale_y = f32(wall_h * zoom / height)
            band_x = (wall_w - wall_h * width / height) / 2
    else:
        scale_x, scale_y = f32(wall_w * zoom / width), f32(wall_h * zoom / height)

    def shows(index, bezel, offset, scale, extent):
        corner = raster_round(f32(-index * (WINDOW + bezel) + f32(offset)))
        out = []
        for c in range(WINDOW):
            t = (c + 0.5 - corner) / scale
            out.append(int(t) if 0 <= t < extent else None)
        return out

    return (shows(tile[0], bezel_w, pan_x + band_x, scale_x, width),
            shows(tile[1], bezel_h, pan_y + band_y, scale_y, height))


def reference_tile(stored, tile, view, settings, orientation=1):
    """What tile `tile` shows of the picture `stored` (top row first, as the file stores it):
    the picture as it is to be seen (turned by its tag when the settings say so), laid out as
    source_axes says; black elsewhere."""
    shown = stored
    if settings.orient and orientation in UPRIGHT:
        shown = stored.transpose(UPRIGHT[orientation])
    width, height = shown.size
    columns, rows = source_axes(tile, view, settings, shown.size)
    source = shown.load()
    image = Image.new("RGB", (WINDOW, WINDOW))
    target = image.load()
    for r, v in enumerate(rows):
        if v is None:
            continue
        for c, u in enumerate(columns):
            if u is not None:
                target[c, WINDOW - 1 - r] = source[u, height - 1 - v]
    return image


class Wall(TileWall):
    """One X server and one pavix job of the 2 x 2 wall, with `environment` added."""

    def __init__(self, environment):
        super().__init__(GRID, environment=environment)
        self.failed = False

    def send(self, *texts):
        """Sends each text once the tiles have taken the one before: two texts the relay finds
        waiting together would reach it as one command (the controller keeps its texts 40 ms
        apart; on a busy machine a pause alone does not keep them apart)."""
        for text in texts:
            done = f"Command #{text.split()[0]} received"
            before = [self.log(r).count(done) for r in range(1, 5)]
            self.ctl.send(text, pause=0)
            if not wait_until(lambda: all(self.log(r).count(done) > before[r - 1]
                                          for r in range(1, 5)), 30):
                raise AssertionError(f"the tiles did not take {text!r}")

    def load(self, path):
        self.send("7061 " + path)  # the view goes back to zoom 1 and no pan

    def set_view(self, zoom, pan_x, pan_y):
        """Zoom and pan through the commands: steps in per cent and pixels, then one press each."""
        self.send("5063", "6065")
        if zoom != 1:
            self.send("5071 %.2f" % ((zoom - 1) * 100), "5061")
        if pan_x:
            self.send("5072 %.2f" % abs(pan_x), "6064" if pan_x > 0 else "6063")
        if pan_y:
            self.send("5072 %.2f" % abs(pan_y), "6061" if pan_y > 0 else "6062")

    def tiles(self):
        shot = self.screen()
        return {tile: shot.crop(tile_box(tile)) for tile in TILES}

    def wait_for(self, expected, timeout=20):
        """Waits until every tile shows its expected picture; returns the tiles that do not.
        Once a picture has been wrong, later ones get a short wait: the session has failed, and
        it should say so well within its time limit."""
        timeout = 3 if self.failed else timeout
        wrong = {}

        def all_match():
            wrong.clear()
            for tile, shot in self.tiles().items():
                box = ImageChops.difference(shot, expected[tile]).getbbox()
                if box:
                    wrong[tile] = box
            return not wrong

        wait_until(all_match, timeout, step=0.1)
        self.failed = self.failed or bool(wrong)
        return wrong

    def end_job(self):
        self.ctl.send("9999", pause=0)
        if self.job.wait(20) is None:
            self.job.end()


class WallCase(unittest.TestCase):
    settings = Settings()
    environment = {}

    def setUp(self):
        self.wall = Wall(self.environment)

    def tearDown(self):
        self.wall.close()

    def expect_views(self, picture, path, views, orientation=1, stored=None):
        """Loads `path` and checks each view against the reference picture of `stored`."""
        self.wall.load(path)
        for view in views:
            with self.subTest(view=view):
                self.wall.set_view(*view)
                expected = {tile: reference_tile(stored or picture, tile, view, self.settings,
                                                 orientation) for tile in TILES}
                wrong = self.wall.wait_for(expected)
                self.assertEqual(wrong, {}, "tiles differing from the reference (within boxes)")


# The table of views each settings session is checked with: zoom 1, zoomed, zoomed and panned.
VIEWS = [(1, 0, 0), (2.5, 0, 0), (1.75, 35, -20), (3, -60, 45)]


class FollowsTheRules:
    """A coordinate picture of `picture_size` through the table of views, on a wall whose
    tiles log `logged` at their start."""
    picture_size = None
    logged = ()

    def test_pictures_follow_the_rules(self):
        picture = coordinate_image(*self.picture_size)
        path = write_ppm(os.path.join(self.wall.dir, "coords.ppm"), picture)
        self.expect_views(picture, path, VIEWS)
        for rank in range(1, 5):
            for line in self.logged:
                self.assertIn(f"P[{rank}]\twallSettings: {line}\n", self.wall.log(rank))


class Bezels(FollowsTheRules, WallCase):
    settings = Settings(bezel=(20, 10))
    environment = {"PAVIX_BEZEL": "20 10"}
    picture_size = (300, 200)
    logged = ("bezels of 20 x 10 pixels",)


    def test_lines_stay_straight_across_the_seams(self):
        # The wall with its bezels is 420 x 410 wall pixels: the picture maps one to one. Each
        # line crosses three tiles and a vertical and a horizontal seam; together they cross
        # all four tiles.
        wall_w, wall_h = 2 * WINDOW + 20, 2 * WINDOW + 10
        for name, start, end in (("rising", 0.1, 0.7), ("falling", 0.9, 0.3)):
            with self.subTest(line=name):
                picture = Image.new("RGB", (wall_w, wall_h), (255, 255, 255))
                ImageDraw.Draw(picture).line(
                    [(0, (1 - start) * (wall_h - 1)), (wall_w - 1, (1 - end) * (wall_h - 1))],
                    fill=(0, 0, 0), width=3)
                self.wall.load(write_ppm(os.path.join(self.wall.dir, name + ".ppm"), picture))
                expected = {tile: reference_tile(picture, tile, (1, 0, 0), self.settings)
                            for tile in TILES}
                self.assertEqual(self.wall.wait_for(expected), {})
                self.expect_straight(self.wall.tiles(), (end - start) * (wall_h - 1) / (wall_w - 1))

    def expect_straight(self, shots, slope_wanted):
        """The line's centre in each window column, in wall pixels (y up), on one line. Without
        the bezels in the layout the line would step by about a bezel's width times its slope
        at each seam."""
        points, tiles = [], set()
        for (c, r), shot in shots.items():
            for x in range(WINDOW):
                dark = [y for y in range(WINDOW) if shot.getpixel((x, y))[0] < 128]
                if dark:
                    tiles.add((c, r))
                if not dark or dark[0] == 0 or dark[-1] == WINDOW - 1:
                    continue  # a column where the window's edge cuts the line off
                points.append((c * (WINDOW + 20) + x + 0.5,
                               r * (WINDOW + 10) + WINDOW - 0.5 - sum(dark) / len(dark)))
        self.assertEqual(len(tiles), 3, "the line crosses three tiles")
        n = len(points)
        mx, my = sum(p[0] for p in points) / n, sum(p[1] for p in points) / n
        slope = (sum((p[0] - mx) * (p[1] - my) for p in points) /
                 sum((p[0] - mx) ** 2 for p in points))
        worst = max(abs(p[1] - (my + slope * (p[0] - mx))) for p in points)
        self.assertLess(worst, 1.0, "the line's points lie off one straight line")
        self.assertAlmostEqual(slope, slope_wanted, delta=0.01)


class KeepProportions(FollowsTheRules, WallCase):
    settings = Settings(fit="keep")
    environment = {"PAVIX_FIT": "keep"}
    picture_size = (160, 120)  # as wide as the wall, bands above and below
    logged = ("fit keep",)


    def test_a_four_by_three_picture_keeps_its_proportions(self):
        picture = Image.new("RGB", (160, 120), (255, 255, 255))
        self.wall.load(write_ppm(os.path.join(self.wall.dir, "white.ppm"), picture))
        expected = {tile: reference_tile(picture, tile, (1, 0, 0), self.settings) for tile in TILES}
        self.assertEqual(self.wall.wait_for(expected), {})
        wall = Image.new("RGB", (2 * WINDOW, 2 * WINDOW))
        for (c, r), shot in self.wall.tiles().items():
            wall.paste(shot, (c * WINDOW, (1 - r) * WINDOW))
        left, top, right, bottom = wall.getbbox()
        self.assertEqual((right - left, bottom - top), (400, 300), "4:3, as wide as the wall")
        self.assertEqual((top, 2 * WINDOW - bottom), (50, 50), "centred, black above and below")


# The stored pixels that show `upright` when tagged with each orientation (Pillow's transposes).
TO_STORED = {1: None, 2: T.FLIP_LEFT_RIGHT, 3: T.ROTATE_180, 4: T.FLIP_TOP_BOTTOM,
             5: T.TRANSPOSE, 6: T.ROTATE_90, 7: T.TRANSVERSE, 8: T.ROTATE_270}


def tagged_jpeg(folder, upright, orientation):
    turn = TO_STORED[orientation]
    stored = upright if turn is None else upright.transpose(turn)
    exif = Image.Exif()
    exif[0x0112] = orientation
    path = os.path.join(folder, f"tagged{orientation}.jpg")
    stored.save(path, "JPEG", quality=100, subsampling=0, exif=exif.tobytes())
    return path


def blocks_image():
    """6 x 4 blocks of 8 x 8 pixels, each its own colour: no two blocks alike, no symmetry."""
    image = Image.new("RGB", (48, 32))
    draw = ImageDraw.Draw(image)
    for bx in range(6):
        for by in range(4):
            colour = ((bx * 50 + 5) % 256, (by * 80 + 20) % 256, ((bx + 2 * by) * 37) % 256)
            draw.rectangle([bx * 8, by * 8, bx * 8 + 7, by * 8 + 7], fill=colour)
    return image


def close_enough(a, b, tolerance=6):
    """Largest channel difference within tolerance (a JPEG's colour conversion rounds)."""
    return max(high for _, high in ImageChops.difference(a, b).getextrema()) <= tolerance


class BezelsKeepAndOrientation(FollowsTheRules, WallCase):
    settings = Settings(bezel=(30, 20), fit="keep", orient=1)
    environment = {"PAVIX_BEZEL": "30 20", "PAVIX_FIT": "keep", "PAVIX_ORIENT": "1"}
    picture_size = (300, 170)
    logged = ("bezels of 30 x 20 pixels", "fit keep", "orientation tags applied")


    def test_tagged_photos_show_upright(self):
        upright = blocks_image()
        for orientation in range(1, 9):
            with self.subTest(orientation=orientation):
                path = tagged_jpeg(self.wall.dir, upright, orientation)
                # The fixture itself: Pillow reads the tag and turns the photo upright.
                self.assertTrue(close_enough(ImageOps.exif_transpose(Image.open(path)), upright))
                stored = decoded(path, self.wall.dir)
                self.expect_views(upright, path, [(1, 0, 0), (2, 15, -10)], orientation, stored)
                # Upright: the same picture as the upright photo's, up to JPEG rounding.
                shots = self.wall.tiles()
                for tile in TILES:
                    self.assertTrue(close_enough(
                        shots[tile], reference_tile(upright, tile, (2, 15, -10), self.settings)),
                        f"tile {tile} does not show the photo upright")


class DefaultSettings(WallCase):
    """No settings in the environment: the plain wall, tags ignored, no new log lines."""

    def test_plain_wall(self):
        picture = coordinate_image(300, 200)
        self.expect_views(picture, write_ppm(os.path.join(self.wall.dir, "c.ppm"), picture), VIEWS)
        upright = blocks_image()
        path = tagged_jpeg(self.wall.dir, upright, 6)
        self.expect_views(upright, path, [(1, 0, 0)], 6, decoded(path, self.wall.dir))
        for rank in range(1, 5):
            self.assertNotIn("wallSettings", self.wall.log(rank))


class BadValues(WallCase):
    """Values that are no settings are ignored, each with a log line: the plain wall."""
    environment = {"PAVIX_BEZEL": "12 x", "PAVIX_FIT": "tight", "PAVIX_ORIENT": "yes"}

    def test_ignored_with_a_log_line(self):
        picture = coordinate_image(300, 200)
        self.expect_views(picture, write_ppm(os.path.join(self.wall.dir, "c.ppm"), picture),
                          [(1, 0, 0)])
        log = self.wall.log(1)
        self.assertIn('wallSettings: PAVIX_BEZEL "12 x" is no bezel', log)
        self.assertIn('wallSettings: PAVIX_FIT "tight" is no fit (stretch or keep); ignored', log)
        self.assertIn('wallSettings: PAVIX_ORIENT "yes" is not 0 or 1; ignored', log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
