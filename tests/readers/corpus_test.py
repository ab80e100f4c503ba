"""Every file of tests/data/readers through pavix-check: the pictures the readers accept are
compared pixel by pixel with Pillow's, and the files they refuse must get their message.

One row a kind of file; the first row whose pattern matches a file decides its outcome, and
every file must match a row."""
import fnmatch
import glob
import os
import sys
import unittest

import readerlib
from readerlib import DATA

REFUSED_BMP = "read_bmp: Please make another selection.\n"


def refused_bmp(message):
    return ("refused", ["read_bmp: Sorry, " + message + "\n", REFUSED_BMP])


# (pattern, outcome). Outcomes:
#   ("same", options)  read; equal to Pillow (options: tolerance, mask, alpha)
#   ("read", lines)    read, not compared (Pillow refuses the file or reads it otherwise)
#   ("refused", lines) the reader gave none after these log lines
#   ("exit", status, text)  the tile ends with this status, text on standard error
#   ("survives",)      any defined outcome without a sanitizer report (hostile files)
EXPECTED = [
    # BMP. The suite's kinds this reader does not decode are refused with their message.
    ("bmpsuite/*/pal1*.bmp", refused_bmp("cannot open a 1 bit monochrome BMP file.")),
    *[(f"bmpsuite/b/{name}.bmp", refused_bmp("cannot open a 1 bit monochrome BMP file."))
      for name in ("badbitssize", "baddens1", "baddens2", "badfilesize", "badheadersize",
                   "badplanes", "badwidth", "shortfile")],
    ("bmp-image-rs/bad/Bad_shortfile.bmp", refused_bmp("cannot open a 1 bit monochrome BMP file.")),
    ("bmp-image-rs/Info_1_Bit*.bmp", refused_bmp("cannot open a 1 bit monochrome BMP file.")),
    ("*/[Bb]ad*bitcount.bmp", refused_bmp("cannot open a 30000 bit BMP file.")),
    ("bmpsuite/q/pal2*.bmp", refused_bmp("cannot open a 2 bit BMP file.")),
    # JPEG and PNG inside a BMP carry no bit depth of their own.
    ("bmpsuite/q/rgb24[jp][pn]*.bmp", refused_bmp("cannot open a 0 bit BMP file.")),
    # OS/2 1.x headers (12 bytes) are refused; the OS/2 2.x ones are read as Windows ones.
    ("bmpsuite/*/pal8os2.bmp", refused_bmp("cannot open an os/2.1x BMP file.")),
    ("bmpsuite/q/pal8os2-*.bmp", refused_bmp("cannot open an os/2.1x BMP file.")),
    ("bmpsuite/q/pal8os2sp.bmp", refused_bmp("cannot open an os/2.1x BMP file.")),
    ("bmpsuite/q/pal8os2v2-16.bmp", ("read", [])),  # a 16-byte header Pillow does not know
    # Compression 6 (bit fields with alpha) is read as uncompressed 32-bit data.
    ("bmpsuite/q/rgba32abf.bmp", ("read", [])),
    # Compression 4 at 24 bits is read as uncompressed data: a questionable file, shown as is.
    ("bmpsuite/q/rgb24rle24.bmp", ("read", [])),
    ("bmpsuite/*/*rle4*.bmp", refused_bmp("cannot open an rle 4-bit compressed BMP file.")),
    ("bmpsuite/*/pal4rle*.bmp", refused_bmp("cannot open an rle 4-bit compressed BMP file.")),
    ("bmp-image-rs/bad/Bad_unusual_extend_buffer_usage.bmp",
     refused_bmp("cannot open an rle 4-bit compressed BMP file.")),
    ("bmpsuite/*/*rle*.bmp", refused_bmp("cannot open an rle 8-bit compressed BMP file.")),
    ("bmpsuite/g/rgb16-565*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/*/rgb*bf*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/b/rgb16-880.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/q/rgb16-[23]*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/q/rgb32-*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/q/rgb*h5[26].bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/q/rgba16-*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmpsuite/q/rgba32-*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    ("bmp-image-rs/V3_*.bmp", refused_bmp("cannot open a bitfields BMP file.")),
    # Headers that promise more pixels than the machine holds are refused before allocating.
    ("*/*[Rr]eallybig.bmp", ("refused", ["more than the", REFUSED_BMP])),
    ("bmp-image-rs/bad/Bad_[hw]*.bmp", ("refused", ["more than the", REFUSED_BMP])),
    # Questionable palettes: read; an index past the file's table shows black, where Pillow
    # shows a gray ramp, and a table size Pillow refuses does not matter to this reader.
    ("bmpsuite/b/pal8badindex.bmp", ("read", [])),
    ("bmpsuite/b/badpalettesize.bmp", ("read", [])),
    ("bmpsuite/q/pal8oversizepal.bmp", ("read", [])),
    ("bmp-image-rs/bad/Bad_clrsUsed.bmp", ("read", [])),
    # 16 bits: each 5-bit value in the top of its byte (Pillow scales to 0-255).
    ("*/rgb16*.bmp", ("same", {"mask": 0xF8})),
    ("*/*R5_G5_B5*.bmp", ("same", {"mask": 0xF8})),
    # 32 bits: the fourth byte is the alpha (Pillow ignores it).
    ("*/rgb32*.bmp", ("same", {"alpha": False})),
    ("*/*A8_R8_G8_B8*.bmp", ("same", {"alpha": False})),
    ("*.bmp", ("same", {})),
    # PNG. A file whose signature is damaged but whose chunks are sound is still read.
    ("pngsuite/xs[1247]n0g01.png", ("read", ["read_png: Error: File is not png type."])),
    ("pngsuite/xcrn0g04.png", ("read", ["read_png: Error: File is not png type."])),
    ("pngsuite/x*.png", ("refused", ["read_png: Allocated structs OK.\n"], "libpng error: ")),
    # Gray and RGB files with a transparency chunk keep alpha 255; palette files take it.
    ("*.png", ("same", {"png_alpha": True})),
    # JPEG. 12-bit samples are beyond the library; a truncated file ends in gray rows.
    ("jpeg-libjpeg-turbo/testorig12.jpg", ("refused", [])),
    ("jpeg-pillow/truncated_jpeg.jpg", ("read", [])),
    ("*.jpg", ("same", {"tolerance": 2})),
    # GIF. Animations are drawn as all their images on one canvas, not as a first frame.
    ("gif-giflib/fire.gif", ("read", [])),
    ("gif-giflib/welcome2.gif", ("read", [])),
    ("gif-libnsgif/waves.gif", ("read", [])),
    ("gif-libnsgif/lzwof.gif",
     ("exit", 1, "read_gif: Image 0 is not confined to screen dimension, aborted.\n")),
    ("gif-libnsgif/lzwoob.gif", ("exit", 1, "GIF-LIB error: ")),
    ("gif-libnsgif/afl-fuzz/*.gif", ("survives",)),
    ("*.gif", ("same", {"alpha": False})),  # a transparent index shows its colour, alpha 255
]

FORMATS = (".bmp", ".png", ".jpg", ".gif")


def expectation(relative):
    for pattern, outcome in EXPECTED:
        if fnmatch.fnmatchcase(relative, pattern):
            return outcome
    return None


def corpus_files():
    files = []
    for path in glob.glob(os.path.join(DATA, "**", "*"), recursive=True):
        if path.lower().endswith(FORMATS) and "/fuzz/" not in path:
            files.append(os.path.relpath(path, DATA))
    return sorted(files)


class CorpusTest(unittest.TestCase):
    def assertInOrder(self, expected, lines, relative):
        """Each expected text within a log line, in this order."""
        at = 0
        for text in expected:
            while at < len(lines) and text not in lines[at]:
                at += 1
            self.assertLess(at, len(lines), f"{relative}: {text!r} missing or out of order")
            at += 1

    def check_file(self, relative):
        outcome = expectation(relative)
        self.assertIsNotNone(outcome, f"{relative}: no row in EXPECTED decides this file")
        path = os.path.join(DATA, relative)
        result = readerlib.check(path)  # fails on any sanitizer report
        kind = outcome[0]
        lines = readerlib.log_lines(result.log)
        if kind == "same":
            self.assertEqual(result.status, 0, f"{relative} not read:\n{result.log[-2000:]}")
            options = dict(outcome[1])
            png_alpha = options.pop("png_alpha", False)
            reference = readerlib.pillow_rgba(path, keep_alpha=True)
            if png_alpha:
                options["alpha"] = readerlib.pillow_mode(path) in ("P", "LA", "RGBA", "PA")
                if not options["alpha"]:
                    self.assertTrue(all(a == 255 for a in result.picture[2][3::4]), relative)
            diff = readerlib.differences(result.picture, reference, **options)
            self.assertIsNone(diff, relative)
        elif kind == "read":
            self.assertEqual(result.status, 0, f"{relative} not read:\n{result.log[-2000:]}")
            self.assertInOrder(outcome[1], lines, relative)
        elif kind == "refused":
            self.assertEqual(result.status, 2, f"{relative}:\n{result.log[-2000:]}")
            self.assertInOrder(outcome[1], lines, relative)
            if len(outcome) > 2:
                self.assertIn(outcome[2], result.log, relative)
        elif kind == "exit":
            self.assertEqual(result.status, outcome[1], f"{relative}:\n{result.log[-2000:]}")
            self.assertIn(outcome[2], result.log, relative)
        elif kind == "survives":
            self.assertIn(result.status, (0, 1, 2, 255), f"{relative}:\n{result.log[-2000:]}")

    def test_every_file(self):
        files = corpus_files()
        self.assertGreater(len(files), 300)
        for relative in files:
            with self.subTest(file=relative):
                self.check_file(relative)

    def test_every_row_is_used(self):
        """A row no file falls under is stale: its file was renamed or removed."""
        used = set()
        for relative in corpus_files():
            for pattern, _ in EXPECTED:
                if fnmatch.fnmatchcase(relative, pattern):
                    used.add(pattern)
                    break
        self.assertEqual([p for p, _ in EXPECTED if p not in used], [])

if __name__ == "__main__":
    if not os.path.exists(readerlib.CHECK):
        sys.exit(f"no {readerlib.CHECK}: build pavix-check first")
    unittest.main(verbosity=2)
