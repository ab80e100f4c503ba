"""The readers' own rules, on tiny files written for each case: pixel math, row order,
refusals and their order, log lines, and the ways a tile ends."""
import io
import os
import sys
import tempfile
import unittest

from PIL import Image

import fixtures
import readerlib
from readerlib import rows

OPAQUE_BLACK = (0, 0, 0, 255)


class FileCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def run_file(self, name, data, *options):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return readerlib.check(path, *options)

    def lines(self, result):
        return readerlib.log_lines(result.log)


class BmpTest(FileCase):
    TABLE16 = [(k * 16, 255 - k * 16, k) for k in range(16)]

    def test_pixels(self):
        cases = [
            # name, file, expected rows top first
            ("24 bit, 3x2, first file row at the bottom",
             fixtures.bmp(3, 2, 24, [bytes([10, 20, 30] * 3) + b"\0" * 3,
                                     bytes([1, 2, 3] * 3) + b"\0" * 3]),
             [[(3, 2, 1, 255)] * 3, [(30, 20, 10, 255)] * 3]),
            ("4 bit, 3 wide: two pixels a byte, high half first",
             fixtures.bmp(3, 1, 4, [bytes([0x12, 0x3F, 0, 0])], table=self.TABLE16),
             [[(16, 239, 1, 255), (32, 223, 2, 255), (48, 207, 3, 255)]]),
            ("8 bit through the colour table",
             fixtures.bmp(2, 1, 8, [bytes([1, 0, 0, 0])], table=[(9, 8, 7), (1, 2, 3)]),
             [[(1, 2, 3, 255), (9, 8, 7, 255)]]),
            ("16 bit, 5 bits a channel in the top of the byte",
             fixtures.bmp(2, 1, 16, [bytes([0x1F, 0x7C, 0xE0, 0x03])]),
             [[(0xF8, 0, 0xF8, 255), (0, 0xF8, 0, 255)]]),
            ("32 bit, the fourth byte is alpha",
             fixtures.bmp(1, 1, 32, [bytes([1, 2, 3, 0])]),
             [[(3, 2, 1, 0)]]),
            ("negative height: rows stored top row first",
             fixtures.bmp(1, -2, 24, [bytes([0, 0, 255, 0]), bytes([255, 0, 0, 0])]),
             [[(255, 0, 0, 255)], [(0, 0, 255, 255)]]),
            ("other first two letters are read all the same",
             fixtures.bmp(1, 1, 24, [bytes([1, 2, 3, 0])], magic=b"XY"),
             [[(3, 2, 1, 255)]]),
            ("colour table after a 108-byte header",
             fixtures.bmp(1, 1, 8, [bytes([1, 0, 0, 0])], table=[(0, 0, 0), (10, 20, 30)],
                          hdr_size=108),
             [[(10, 20, 30, 255)]]),
            ("an index past the declared colours is black",
             fixtures.bmp(2, 1, 8, [bytes([1, 7, 0, 0])], table=[(0, 0, 0), (10, 20, 30)],
                          colors_used=2),
             [[(10, 20, 30, 255), OPAQUE_BLACK]]),
            ("rows the file does not hold are black",
             fixtures.bmp(1, 2, 24, [bytes([1, 2, 3, 0])]),
             [[OPAQUE_BLACK], [(3, 2, 1, 255)]]),
            ("pixel data past the end of the file",
             fixtures.bmp(1, 1, 24, [], data_offset=5000),
             [[OPAQUE_BLACK]]),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                result = self.run_file("case.bmp", data)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual(rows(result.picture), expected)

    def test_row_layout_lines(self):
        result = self.run_file("rgb.bmp", fixtures.bmp(3, 2, 24, [b"\0" * 12] * 2))
        lines = self.lines(result)
        self.assertIn("read_bmp: read_bmp: padding= 3\n", lines)
        self.assertIn("read_bmp: new BMPHdr.sizeImageData= 24\n", lines)
        self.assertIn("read_bmp: BytesPerPixel= 3\n", lines)
        self.assertEqual(lines[1], "read_bmp: [[BMPHeader type=BM \nfileSize=78 \ndataOffset=54 "
                         "\nhdrSize=40 \nwidth=3 \nheight=2 \nplanes=1 \nbitdepth=24 "
                         "\ncompression=0 \nsizeImageData=0 \ncolorsUsed=0 \ncolorsImportant=0\n]]")
        four = self.run_file("four.bmp", fixtures.bmp(3, 1, 4, [b"\0" * 4], table=self.TABLE16))
        self.assertIn("read_bmp: read_bmp: padding= 2\n", self.lines(four))

    def test_refusals(self):
        sorry = "read_bmp: Sorry, cannot open "
        cases = [
            # (bitdepth, header size, compression, width), message: the first test that applies
            ((1, 12, 1, 4), sorry + "a 1 bit monochrome BMP file.\n"),
            ((8, 12, 1, 4), sorry + "an os/2.1x BMP file.\n"),
            ((24, 240, 0, 4), sorry + "an os/2.1x BMP file.\n"),
            ((8, 40, 1, 4), sorry + "an rle 8-bit compressed BMP file.\n"),
            ((4, 40, 2, 4), sorry + "an rle 4-bit compressed BMP file.\n"),
            ((16, 40, 3, 4), sorry + "a bitfields BMP file.\n"),
            ((2, 40, 0, 4), sorry + "a 2 bit BMP file.\n"),
            ((24, 40, 0, 0), "read_bmp: image size 0x1 is not valid\n"),
            ((24, 40, 0, -3), "read_bmp: image size -3x1 is not valid\n"),
        ]
        for (bitdepth, hdr_size, compression, width), message in cases:
            with self.subTest(message):
                data = fixtures.bmp(width, 1, bitdepth, [b"\0" * 64], compression=compression)
                data = data[:14] + hdr_size.to_bytes(4, "little") + data[18:]
                result = self.run_file("refused.bmp", data)
                self.assertEqual(result.status, 2, result.log)
                self.assertEqual(self.lines(result)[-2:],
                                 [message, "read_bmp: Please make another selection.\n"])


class PngTest(FileCase):
    def png(self, image, **options):
        out = io.BytesIO()
        image.save(out, "PNG", **options)
        return out.getvalue()

    def test_rows_bottom_first(self):
        image = Image.new("RGB", (3, 2))
        image.putdata([(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12), (13, 14, 15), (16, 17, 18)])
        result = self.run_file("rgb.png", self.png(image))
        self.assertEqual(result.status, 0, result.log)
        self.assertEqual(rows(result.picture), [[(1, 2, 3, 255), (4, 5, 6, 255), (7, 8, 9, 255)],
                                                [(10, 11, 12, 255), (13, 14, 15, 255),
                                                 (16, 17, 18, 255)]])

    def test_colour_types(self):
        gradient = Image.linear_gradient("L").resize((16, 4))
        rgba = Image.merge("RGBA", [gradient, gradient.rotate(90), gradient.transpose(0),
                                    gradient.point(lambda v: 255 - v)])
        cases = [
            ("GRAY", gradient, "read_png: Color type GRAY converted to 8 bit, rgb, alpha\n"),
            ("GRAY 1 bit", gradient.convert("1"),
             "read_png: Color type GRAY converted to 8 bit, rgb, alpha\n"),
            ("GRAY 16 bit", gradient.convert("I").point(lambda v: v * 257),
             "read_png: Color type GRAY converted to 8 bit, rgb, alpha\n"),
            ("GRAY ALPHA", rgba.convert("LA"),
             "read_png: Color type GRAY ALPHA converted to 8 bit, rgb, alpha\n"),
            ("PALETTE", rgba.convert("RGB").convert("P"),
             "read_png: Color type PALETTE converted to 8 bit, rgb, alpha\n"),
            ("RGB", rgba.convert("RGB"), "read_png: Color type RGB converted to 8 bit, rbg, alpha\n"),
            ("RGBA", rgba, "read_png: Color type RGBA converted to 8 bit, rgb, alpha\n"),
        ]
        for name, image, line in cases:
            with self.subTest(name):
                path = self.path("case.png")
                image.save(path)
                result = readerlib.check(path)
                self.assertEqual(result.status, 0, result.log)
                colour_lines = [l for l in self.lines(result) if "read_png: Color type" in l]
                self.assertEqual(colour_lines, [line])
                reference = readerlib.pillow_rgba(path)
                self.assertIsNone(readerlib.differences(result.picture, reference))

    def test_interlaced_equals_plain(self):
        for name in ("0g01", "0g16", "2c08", "3p02", "4a16", "6a08"):
            with self.subTest(name):
                plain = readerlib.check(os.path.join(readerlib.DATA, "pngsuite", f"basn{name}.png"))
                laced = readerlib.check(os.path.join(readerlib.DATA, "pngsuite", f"basi{name}.png"))
                self.assertEqual(plain.status, 0)
                self.assertEqual(plain.picture, laced.picture)

    def test_text_file(self):
        result = self.run_file("text.png", b"this is no picture, just some text\n" * 4)
        self.assertEqual(result.status, 2)
        lines = self.lines(result)
        self.assertEqual(lines[:2], ["read_png: Error: File is not png type.",
                                     "read_png: Opened png file OK.\n"])
        self.assertTrue(lines[2].startswith("read_png: Allocated structs OK.\n"))


class JpegTest(FileCase):
    def jpeg(self, image):
        out = io.BytesIO()
        image.save(out, "JPEG", quality=95)
        return out.getvalue()

    def test_two_by_two_and_log_order(self):
        image = Image.new("RGB", (2, 2), (200, 40, 40))
        image.putpixel((0, 1), (40, 40, 200))
        data = self.jpeg(image)
        result = self.run_file("small.jpg", data)
        self.assertEqual(result.status, 0, result.log)
        reference = readerlib.pillow_rgba(self.path("small.jpg"))
        self.assertIsNone(readerlib.differences(result.picture, reference, tolerance=2))
        self.assertEqual(self.lines(result), [
            f'read_jpg: jpg "{self.path("small.jpg")}" is 2x2 with colormap= 0 and output '
            "components= 4 and actual number of colors= 0\n",
            "read_jpg: row_stride= 8\n",  # the library delivers RGBA
            "read_jpg: Allocated texture array OK.\n",
            "read_jpg: output_components= 4 \n",
            "read_jpg: out_color_components= 4 \n",
            "read_jpg: tex->height= 2 \n",
            "read_jpg: tex->width= 2 \n",
            "read_jpg: Read image data OK \n",
            "read_jpg: Finish decompression OK.\n",
            "read_jpg: Close input file OK.\n",
        ])

    def test_gray_is_replicated(self):
        image = Image.linear_gradient("L").resize((24, 16))
        result = self.run_file("gray.jpg", self.jpeg(image))
        self.assertEqual(result.status, 0, result.log)
        for row in rows(result.picture):
            for r, g, b, a in row:
                self.assertEqual((r, r, 255), (g, b, a))
        reference = readerlib.pillow_rgba(self.path("gray.jpg"))
        self.assertIsNone(readerlib.differences(result.picture, reference))

    def test_unreadable(self):
        text = self.run_file("text.jpg", b"just text\n" * 10)
        self.assertEqual(text.status, 2)
        whole = self.jpeg(Image.effect_noise((64, 64), 40).convert("RGB"))
        truncated = self.run_file("cut.jpg", whole[:len(whole) // 2])
        self.assertEqual(truncated.status, 0)  # the library ends it with gray rows
        self.assertIn("Premature end of JPEG file", truncated.log)


    def test_memory_of_a_progressive_file_is_bounded(self):
        # 274 bytes that promise a progressive 23296 x 65378 picture: the library would keep
        # every coefficient of it (4.5 GB) on top of the 5.8 GB picture.
        with open(os.path.join(readerlib.DATA, "..", "fuzz-regressions",
                               "progressive-23296x65378.jpg"), "rb") as f:
            data = f.read()
        small = self.run_file("tall.jpg", data, "-m", "64")  # refused before decoding
        self.assertEqual(small.status, 2, small.log)
        self.assertIn("read_jpg: image of 23296x65378 pixels needs 5809 MiB", small.log)
        self.assertNotIn("row_stride", small.log)
        # Room for the picture but not for the library's working memory: refused as well.
        tight = self.run_file("tall.jpg", data, "-m", "8000")
        self.assertEqual(tight.status, 2, tight.log)
        self.assertIsNone(tight.picture)


class GifTest(FileCase):
    MAP = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]

    def colours(self, picture, table):
        """The picture as rows of colour-table indices (None for any other colour)."""
        lookup = {c + (255,): k for k, c in enumerate(table)}
        return [[lookup.get(p) for p in row] for row in rows(picture)]

    def test_pictures(self):
        stripes = [[(x + y) % 4 for x in range(5)] for y in range(11)]
        other = [(9, 9, 9), (20, 20, 20), (30, 30, 30), (40, 40, 40)]
        cases = [
            ("an image placed on a larger screen of background colour",
             fixtures.gif(4, 3, fixtures.gif_image(1, 1, 2, 1, [[1, 2]]), colors=self.MAP,
                          background=3),
             self.MAP, [[3, 3, 3, 3], [3, 1, 2, 3], [3, 3, 3, 3]]),
            ("an interlaced image",
             fixtures.gif(5, 11, fixtures.gif_image(0, 0, 5, 11, stripes, interlace=True),
                          colors=self.MAP),
             self.MAP, stripes),
            ("an image ending on the right and bottom edges",
             fixtures.gif(3, 2, fixtures.gif_image(1, 1, 2, 1, [[1, 1]]), colors=self.MAP),
             self.MAP, [[0, 0, 0], [0, 1, 1]]),
            ("the second image replaces the first, its own map colours everything",
             fixtures.gif(3, 1, fixtures.gif_image(0, 0, 2, 1, [[1, 1]]),
                          fixtures.gif_image(1, 0, 2, 1, [[2, 2]], colors=other),
                          colors=self.MAP),
             other, [[1, 2, 2]]),
            ("extensions are read past; a transparent index shows its colour",
             fixtures.gif(2, 1, fixtures.gif_extension(0xFE, b"a comment"),
                          fixtures.gif_extension(0xFF, b"NETSCAPE2.0", b"\x01\x00\x00"),
                          fixtures.gif_extension(0xF9, b"\x01\x00\x00\x02"),
                          fixtures.gif_image(0, 0, 2, 1, [[2, 1]]), colors=self.MAP),
             self.MAP, [[2, 1]]),
            ("extensions only: the background everywhere",
             fixtures.gif(2, 2, fixtures.gif_extension(0xFE, b"nothing else"), colors=self.MAP,
                          background=2),
             self.MAP, [[2, 2], [2, 2]]),
            ("indices past the map are black",
             fixtures.gif(2, 1, fixtures.gif_image(0, 0, 2, 1, [[1, 200]]), colors=self.MAP[:2]),
             self.MAP, [[1, 0]]),
        ]
        for name, data, table, expected in cases:
            with self.subTest(name):
                result = self.run_file("case.gif", data)
                self.assertEqual(result.status, 0, result.log)
                self.assertEqual(self.colours(result.picture, table), expected)

    def test_log_of_one_image(self):
        data = fixtures.gif(2, 1, fixtures.gif_image(0, 0, 2, 1, [[1, 2]]), colors=self.MAP)
        result = self.run_file("one.gif", data)
        self.assertEqual(self.lines(result), [
            "read_gif: Open file OK \n",
            f'read_gif: gif "{self.path("one.gif")}" is 2x1\n',
            "read_gif: Size in bytes one row= 2\n",
            "read_gif: Background Color= 0\n",
            "read_gif: Allocated row memory and set row background color OK\n",
            "read_gif: Allocated texture array OK.\n",
            "read_gif: RecordType= 2\n",
            "read_gif: Non-Interlaced image\n",
            "read_gif: RecordType= 4\n",
            "read_gif: Read image data OK \n",
            "read_gif: Close input file OK.\n",
        ])

    def test_endings(self):
        cases = [
            ("an image one pixel wider than the screen",
             fixtures.gif(3, 2, fixtures.gif_image(1, 1, 3, 1, [[1, 1, 1]]), colors=self.MAP),
             1, "P[1]\tread_gif: Image 0 is not confined to screen dimension, aborted.\n"),
            ("a text file", b"GIF? no, text\n" * 3, 1, "GIF-LIB error: "),
            ("data cut inside the image",
             fixtures.gif(8, 8, fixtures.gif_image(0, 0, 8, 8, [[1] * 8] * 8),
                          colors=self.MAP)[:-20], 1, "GIF-LIB error: "),
            ("no colour map anywhere", fixtures.gif(2, 1, fixtures.gif_image(0, 0, 2, 1, [[1, 1]])),
             1, "read_gif: gif "),
            ("an empty screen", fixtures.gif(0, 4, colors=self.MAP), 255,
             "read_gif: image size 0x4 is not valid\n"),
        ]
        for name, data, status, text in cases:
            with self.subTest(name):
                result = self.run_file("end.gif", data)
                self.assertEqual(result.status, status, result.log)
                self.assertIn(text, result.log)
                self.assertIsNone(result.picture)

    def test_huge_screen_ends_the_tile_before_allocating(self):
        # 65535 x 65535 pixels ask for 16 GiB: over the allowance of a tile with 1 GiB to spare,
        # which the GIF reader, like any file it cannot read, answers by ending the tile.
        data = fixtures.gif(65535, 65535, colors=self.MAP)
        result = self.run_file("huge.gif", data, "-m", "1024")
        self.assertEqual(result.status, 255, result.log)
        self.assertIn("read_gif: image of 65535x65535 pixels needs 16383 MiB", result.log)


class EveryReader(FileCase):
    """What each reader does with the same trouble: the tile ends (255 for the fatal message,
    1 for the GIF reader's exit) or the file is refused (2) and the previous picture stays."""

    READERS = ["ppm", "bmp", "png", "jpg", "gif"]

    def test_missing_file(self):
        cases = {
            # reader: status, the log lines, or (None, a text the log holds)
            "ppm": (255, None, "read_ppm: error opening texture file {path}\n"),
            "bmp": (255, None, "read_texture: error opening texture file {path}\n"),
            "png": (2, [], None),
            "jpg": (2, ["read_jpg: can't open {path}\n"], None),
            "gif": (1, None, "GIF-LIB error: "),
        }
        for reader in self.READERS:
            status, lines, text = cases[reader]
            with self.subTest(reader):
                path = self.path("none." + reader)
                result = readerlib.check(path)
                self.assertEqual(result.status, status, result.log)
                self.assertIsNone(result.picture)
                if lines is not None:
                    self.assertEqual(self.lines(result), [t.format(path=path) for t in lines])
                else:
                    self.assertIn(text.format(path=path), result.log)

    def test_a_picture_over_the_allowance(self):
        """An 8 MiB picture on a tile that may take 4 MiB: PNG, JPEG and BMP refuse it; the PPM
        and GIF readers, which end the tile on any file they cannot read, end it here too.
        Either way before the picture's memory is made, with the same log line."""
        cases = {
            "ppm": (255, 'read_ppm: ppm "{path}" of 2048x1024 pixels cannot be loaded\n'),
            "bmp": (2, "read_bmp: Please make another selection.\n"),
            "png": (2, 'read_png: png "{path}" cannot be loaded'),
            "jpg": (2, None),
            "gif": (255, 'read_gif: gif "{path}" of 2048x1024 pixels cannot be loaded\n'),
        }
        picture = Image.new("RGB", (2048, 1024), (90, 60, 30))
        for reader in self.READERS:
            status, text = cases[reader]
            with self.subTest(reader):
                path = self.path("big." + reader)
                picture.save(path, {"ppm": "PPM", "bmp": "BMP", "png": "PNG", "jpg": "JPEG",
                                    "gif": "GIF"}[reader])
                result = readerlib.check(path, "-m", "4")
                self.assertEqual(result.status, status, result.log)
                self.assertIsNone(result.picture)
                self.assertIn(f"P[1]\tread_{reader}: image of 2048x1024 pixels needs 8 MiB, more "
                              "than the 4 MiB a picture may take on this machine\n", result.log)
                if text:
                    self.assertIn(text.format(path=path), result.log)
                self.assertNotIn("texture array", result.log)


if __name__ == "__main__":
    if not os.path.exists(readerlib.CHECK):
        sys.exit(f"no {readerlib.CHECK}: build pavix-check first")
    unittest.main(verbosity=2)
