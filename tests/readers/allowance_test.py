"""How large a picture may be: half of the machine's available memory, half of the memory
limit of the control group where that is lower, and the checker's -m below both. The limit is
read from a file of the test's own (PAVIX_MEMORY_LIMIT_FILE), never the machine's."""
import io
import os
import tempfile
import unittest

from PIL import Image

import readerlib

MIB = 1 << 20


class AllowanceTest(unittest.TestCase):
    def test_the_lowest_limit_decides(self):
        with tempfile.TemporaryDirectory() as tmp:
            pictures = {}
            for w, h in ((2048, 1024), (2048, 2048)):  # 8 and 16 MiB of RGBA
                pictures[w, h] = os.path.join(tmp, f"{w}x{h}.png")
                Image.new("RGB", (w, h), (10, 20, 30)).save(pictures[w, h])
            limit_file = os.path.join(tmp, "memory.max")
            cases = [
                # limit file content (None: no file), options, picture, allowance in MiB
                # (None: read)
                (b"20971520\n", (), (2048, 1024), None),
                (b"20971520\n", (), (2048, 2048), 10),
                (b"max\n", (), (2048, 2048), None),  # v2 without a limit
                (b"9223372036854771712\n", (), (2048, 2048), None),  # v1 without a limit
                (None, (), (2048, 2048), None),
                (b"not a number\n", (), (2048, 2048), None),
                (b"20971520\n", ("-m", "4"), (2048, 1024), 4),
                (b"12582912\n", ("-m", "100"), (2048, 1024), 6),
            ]
            for content, options, size, allowance in cases:
                with self.subTest(content=content, options=options, size=size):
                    if content is None:
                        if os.path.exists(limit_file):
                            os.remove(limit_file)
                    else:
                        with open(limit_file, "wb") as f:
                            f.write(content)
                    result = readerlib.check(pictures[size], *options,
                                             env={"PAVIX_MEMORY_LIMIT_FILE": limit_file})
                    if allowance is None:
                        self.assertEqual(result.status, 0, result.log)
                        continue
                    self.assertEqual(result.status, 2, result.log)
                    need = size[0] * size[1] * 4 // MIB
                    self.assertIn(f"read_png: image of {size[0]}x{size[1]} pixels needs {need} MiB"
                                  f", more than the {allowance} MiB a picture may take on this "
                                  "machine\n", result.log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
