"""Pyramids (tiled TIFFs with reduced levels) on a real 2 x 2 wall of 200 x 200 windows under
Xvfb. The pyramids are made here by vips (levels as pages, and as SubIFDs of a BigTIFF) and by
tiffcp, with lossless tiles, so that every window can be compared pixel for pixel with the wall
mapping over the full-resolution picture, read at the level the zoom needs."""

import os
import subprocess
import tempfile
import unittest

from PIL import Image

import test_wall_geometry as geometry
from picture_memory import picture_memory
from testctl import node_processes, wait_until
from tile_wall import PAVIX

WIDTH, HEIGHT = 4000, 2400  # 64 x 64 tiles: levels 4000, 2000, 1000, 500, 250, 125, 62
TILE = 64
CACHE_MIB = 16


def vips(*args):
    subprocess.run(["vips", *args], check=True, capture_output=True, timeout=120)


def make_picture(folder):
    """A picture whose every pixel tells where it is, as PNG (for the expected pictures)."""
    xy = os.path.join(folder, "xy.v")
    vips("xyz", xy, str(WIDTH), str(HEIGHT))
    bands = os.path.join(folder, "bands.v")
    # (x * 7, y * 11, x * 3 + y * 5) modulo 256, as the geometry test's coordinate picture
    matrix = os.path.join(folder, "recomb.mat")
    with open(matrix, "w") as f:
        f.write("2 3 1 0\n7 0\n0 11\n3 5\n")
    vips("recomb", xy, bands, matrix)
    wrapped = os.path.join(folder, "wrapped.v")
    vips("remainder_const", bands, wrapped, "256")
    png = os.path.join(folder, "picture.png")
    vips("cast", wrapped, png, "uchar")
    return png


def level_sizes():
    sizes = [(WIDTH, HEIGHT)]
    while sizes[-1][0] > TILE or sizes[-1][1] > TILE:
        w, h = sizes[-1]
        sizes.append((max(1, w // 2), max(1, h // 2)))
    return sizes


def expected_tile(levels, level, tile, view):
    """What the wall's layout rules over the full picture show on `tile`, each full-resolution
    pixel read from `level` (a picture of that level's size, top row first)."""
    columns, rows = geometry.source_axes(tile, view, geometry.Settings(), (WIDTH, HEIGHT))
    picture = levels[level]
    lw, lh = picture.size
    source = picture.load()
    image = Image.new("RGB", (geometry.WINDOW, geometry.WINDOW))
    pixels = image.load()
    for top in range(geometry.WINDOW):
        row = rows[geometry.WINDOW - 1 - top]
        for c, column in enumerate(columns):
            if row is None or column is None:
                continue
            x, y = column, HEIGHT - 1 - row
            pixels[c, top] = source[x * lw // WIDTH, y * lh // HEIGHT]
    return image


class PyramidWall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = cls.tmp.name
        cls.png = make_picture(folder)
        full = Image.open(cls.png).convert("RGB")
        cls.levels = [full] + [full.resize(size, Image.Resampling.BOX)
                               for size in level_sizes()[1:]]
        cls.files = {}
        pages = os.path.join(folder, "pages.tif")
        tile = ["--tile", "--tile-width", str(TILE), "--tile-height", str(TILE), "--pyramid"]
        vips("tiffsave", cls.png, pages, *tile, "--compression", "deflate")
        cls.files["vips pages"] = pages
        subifd = os.path.join(folder, "subifd.tif")
        vips("tiffsave", cls.png, subifd, *tile, "--subifd", "--bigtiff", "--compression", "lzw")
        cls.files["vips SubIFDs, BigTIFF"] = subifd
        copied = os.path.join(folder, "tiffcp.tif")
        subprocess.run(["tiffcp", "-c", "zip", pages, copied], check=True, timeout=120)
        cls.files["tiffcp"] = copied
        # The levels as the file holds them (vips averages 2 x 2 pixels for each level).
        cls.stored = [Image.open(pages).convert("RGB")]
        for page in range(1, len(level_sizes())):
            out = os.path.join(folder, "level%d.png" % page)
            vips("copy", pages + "[page=%d]" % page, out)
            cls.stored.append(Image.open(out).convert("RGB"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.wall = geometry.Wall({"PAVIX_TILE_CACHE_MIB": str(CACHE_MIB)})
        self.addCleanup(self.wall.close)

    def expect(self, view, level):
        expected = {tile: expected_tile(self.stored, level, tile, view)
                    for tile in geometry.TILES}
        return self.wall.wait_for(expected, timeout=30)

    def test_load_zoom_to_full_detail_and_pan(self):
        for name, path in self.files.items():
            with self.subTest(name):
                self.wall.load(path)
                # The wall is 400 x 400: at zoom 1 the coarsest level with 400 pixels each way.
                self.assertEqual(self.expect((1, 0, 0), 2), {})
                # Full detail in the lower-left corner, then panned: the zoom goes past 10.
                self.wall.set_view(20, 0, 0)
                self.assertEqual(self.expect((20, 0, 0), 0), {})
                self.wall.set_view(20, -300, -150)
                self.assertEqual(self.expect((20, -300, -150), 0), {})
                logs = [self.wall.log(rank) for rank in range(1, 5)]
                for log in logs:
                    self.assertIn("read_tif: tiff \"%s\" is %dx%d" % (path, WIDTH, HEIGHT), log)
                    self.assertIn("first picture from level %d" % (len(level_sizes()) - 1), log)
                self.assertIn("Zoom 20.000000", self.wall.log(1))

    def test_shared_memory_within_the_cache(self):
        self.wall.load(self.files["vips pages"])
        self.assertEqual(self.expect((1, 0, 0), 2), {})
        for view in [(20, 0, 0), (20, -1500, -800), (20, -7000, -7000), (15, -500, -2500)]:
            self.wall.set_view(*view)
            self.assertEqual(self.expect(view, 0), {})
        pids = node_processes(PAVIX)
        shared = {}
        for pid in pids:
            for mapping, pss in shared_mappings(pid):
                shared[mapping] = shared.get(mapping, 0) + pss
        self.assertLessEqual(max(shared.values()), CACHE_MIB << 20, shared)


def shared_mappings(pid):
    """(device, inode) and PSS of each shared file mapping of a process."""
    found = []
    with open(f"/proc/{pid}/smaps") as f:
        mapping = None
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and "-" in fields[0] and len(fields[1]) == 4:
                mapping = (fields[3], fields[4]) if fields[1][3] == "s" else None
            elif mapping and fields[0] == "Pss:":
                found.append((mapping, int(fields[1]) * 1024))
                mapping = None
    return found


if __name__ == "__main__":
    unittest.main(verbosity=2)
