"""The TIFF reader: pictures read whole (strips and one-level tiles, made by vips and by hand),
the limits on tiled pictures, and malformed or truncated files, which are refused with a
reason while libtiff's own messages stay out of standard error."""
import os
import subprocess
import sys
import tempfile
import unittest

import readerlib
import tiff_fixtures as tf

SOURCE = os.path.join(readerlib.DATA, "pngsuite", "basn2c08.png")  # 32x32 RGB


def vips(*args):
    subprocess.run(["vips", *args], check=True, capture_output=True, timeout=60)


class TiffCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertOnlyLogLines(self, result):
        # Everything on standard error is a tile's log line: libtiff printed nothing itself.
        stray = [line for line in result.log.splitlines()
                 if line and not line.startswith("P[1]\t") and not line.startswith("[")]
        self.assertEqual(stray, [], result.log)


class WholeTest(TiffCase):
    def test_read_whole_like_pillow(self):
        big = self.path("big.png")
        vips("resize", SOURCE, big, "5")  # 160x160: several strips and tiles
        rgba = self.path("rgba.v")
        vips("bandjoin_const", big, rgba, "77")
        grey = self.path("grey.v")
        vips("colourspace", big, grey, "b-w")
        cases = [
            # name, vips tiffsave source and options, tolerance against Pillow
            ("strips, uncompressed", big, [], 0),
            ("strips, LZW", big, ["--compression", "lzw"], 0),
            ("strips, RGBA, deflate", rgba, ["--compression", "deflate"], 0),
            ("tiles, grey, deflate", grey, ["--tile", "--tile-width", "64", "--tile-height", "48",
                                            "--compression", "deflate"], 0),
            ("tiles, JPEG", big, ["--tile", "--tile-width", "64", "--tile-height", "64",
                                  "--compression", "jpeg"], 3),
        ]
        for name, source, options, tolerance in cases:
            with self.subTest(name):
                out = self.path("case.tif")
                vips("tiffsave", source, out, *options)
                result = readerlib.check(out)
                self.assertEqual(result.status, 0, result.log)
                self.assertOnlyLogLines(result)
                self.assertIsNone(readerlib.differences(
                    result.picture, readerlib.pillow_rgba(out), tolerance=tolerance))

    def test_hand_made_levels_and_ending(self):
        # Edge tiles cut to the picture; the reduced levels (pages or SubIFDs) do not change
        # the full picture read; .tiff and upper case name the same reader.
        for name, data in [
            ("one tiled level.TIFF", tf.tiff([tf.Level(50, 35, tile=(32, 16))])),
            ("pages.tif", tf.tiff(tf.halving(50, 35, 3, tile=(32, 16)))),
            ("subifds.tif", tf.tiff(tf.halving(50, 35, 3, tile=(32, 16)), subifds=True)),
        ]:
            with self.subTest(name):
                result = readerlib.check(self.write(name, data))
                self.assertEqual(result.status, 0, result.log)
                width, height, pixels = result.picture
                self.assertEqual((width, height), (50, 35))
                pixel = tf.Level(50, 35).pixel
                for x, y in [(0, 0), (49, 0), (0, 34), (49, 34), (33, 17)]:
                    at = (y * 50 + x) * 4
                    self.assertEqual(tuple(pixels[at:at + 4]), pixel(x, y) + (255,), (x, y))


class PyramidCheckTest(TiffCase):
    def test_levels_of_each_layout(self):
        big = self.path("big.png")
        vips("resize", SOURCE, big, "10")  # 320x320
        pages = self.path("pages.tif")
        vips("tiffsave", big, pages, "--tile", "--pyramid", "--tile-width", "64",
             "--tile-height", "64", "--compression", "jpeg")
        layouts = [("vips, pages", pages)]
        for name, options in [("vips, SubIFDs", ["--subifd"]),
                              ("vips, BigTIFF SubIFDs, deflate",
                               ["--subifd", "--bigtiff", "--compression", "deflate"])]:
            out = self.path(name.replace(" ", "_").replace(",", "") + ".tif")
            vips("tiffsave", big, out, "--tile", "--pyramid", "--tile-width", "64",
                 "--tile-height", "64", *options)
            layouts.append((name, out))
        copied = self.path("tiffcp.tif")
        subprocess.run(["tiffcp", "-c", "lzw", pages, copied], check=True, timeout=60)
        layouts.append(("tiffcp of the pages", copied))
        made = self.path("made.tif")
        proc = subprocess.run([readerlib.CHECK, "--pyramid", big, made], capture_output=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        layouts.append(("pavix-check --pyramid", made))
        for name, path in layouts:
            with self.subTest(name):
                result = readerlib.check(path)
                self.assertEqual(result.status, 0, result.log)
                self.assertOnlyLogLines(result)
                self.assertIn("320x320 pyramid of", result.stdout)
                self.assertIn("level 1: 160x160", result.stdout)
                self.assertIn("every one of", result.stdout)

    def test_a_bad_tile_in_a_reduced_level_is_refused(self):
        def spoil(index, data):
            return data[:len(data) // 2] if index == 0 else data

        levels = tf.halving(64, 64, 3, compression=tf.DEFLATE)
        levels[2].tile_data = spoil
        path = self.write("spoilt.tif", tf.tiff(levels))
        result = readerlib.check(path)
        self.assertEqual(result.status, 2, result.log)
        self.assertIn("read_tif: level 2: tile 0,0 does not decode to its size", result.log)
        self.assertIn("1 of its 21 tiles do not decode", result.log)
        self.assertOnlyLogLines(result)


class RefusedTest(TiffCase):
    def test_malformed(self):
        def short_tile(index, data):
            return tf.zlib.compress(tf.zlib.decompress(data)[:100]) if index == 1 else data

        many = [tf.Level(200 - i, 16) for i in range(66)]
        cases = [
            # name, file, the reason's words
            ("tiles not multiples of 16", tf.tiff([tf.Level(48, 48, tile=(24, 24))]),
             "tiles of 24x24 pixels (multiples of 16 up to 4096 only)"),
            ("tiles over 4096", tf.tiff([tf.Level(16, 16, tile=(16, 8192))]),
             "tiles of 16x8192 pixels"),
            ("a reduced level with odd tiles",
             tf.tiff([tf.Level(64, 64), tf.Level(32, 32, tile=(32, 40))]),
             "level 1 has tiles of 32x40"),
            ("more than 64 levels", tf.tiff(many), "more than 64 levels"),
            ("a level larger than the one above",
             tf.tiff([tf.Level(64, 64), tf.Level(32, 32), tf.Level(48, 16)]),
             "level 2 of 48x16 pixels is not smaller than the level above it"),
            ("a level as large as the picture, as SubIFD",
             tf.tiff([tf.Level(64, 64), tf.Level(64, 64)], subifds=True),
             "level 1 of 64x64 pixels is not smaller"),
            ("a level in strips", tf.tiff([tf.Level(64, 64), tf.Level(32, 32, tile=None)]),
             "level 1 is not tiled"),
            ("a tile that decodes short",
             tf.tiff([tf.Level(64, 32, compression=tf.DEFLATE, tile_data=short_tile)]),
             "tile 1,0 does not decode to its size"),
            ("16-bit samples", tf.tiff([tf.Level(16, 16, bits=16)]),
             "3 samples of 16 bits, photometric 2"),
            ("grey and alpha", tf.tiff([tf.Level(16, 16, samples=2, photometric=1)]),
             "2 samples of 8 bits"),
            ("CMYK", tf.tiff([tf.Level(16, 16, samples=4, photometric=5)]),
             "4 samples of 8 bits, photometric 5"),
            ("not a TIFF", b"II*\0\xff\xff\xff\x7f" + b"\0" * 40, "not a TIFF file"),
            ("empty", b"", "not a TIFF file"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = self.write("bad.tif", data)
                result = readerlib.check(path)
                self.assertEqual(result.status, 2, result.log)
                self.assertIn(f'read_tif: tiff "{path}" cannot be loaded: ', result.log)
                self.assertIn(reason, result.log)
                self.assertOnlyLogLines(result)

    def test_truncated(self):
        whole = self.path("whole.tif")
        vips("tiffsave", SOURCE, whole, "--tile", "--pyramid", "--tile-width", "16",
             "--tile-height", "16", "--compression", "jpeg")
        with open(whole, "rb") as f:
            data = f.read()
        # Cut in the header, the directories and the full picture's tiles (vips writes the
        # reduced levels' JPEG tables last: a file cut there still holds the whole picture).
        for length in [4, 8, 200, 400, len(data) // 2]:
            with self.subTest(length):
                result = readerlib.check(self.write("cut.tif", data[:length]))
                self.assertEqual(result.status, 2, result.log)
                self.assertIn("cannot be loaded: ", result.log)
                self.assertOnlyLogLines(result)

    def test_missing_file(self):
        result = readerlib.check(self.path("none.tif"))
        self.assertEqual(result.status, 2, result.log)
        self.assertIn("cannot be loaded: the file cannot be opened", result.log)


if __name__ == "__main__":
    if not os.path.exists(readerlib.CHECK):
        sys.exit(f"no {readerlib.CHECK}: build pavix-check first")
    unittest.main(verbosity=2)
