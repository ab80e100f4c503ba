"""The private X server's start-up wait: reading the display number never outlasts its deadline,
whatever the server writes to the pipe or leaves unwritten."""

import os
import signal
import time
import unittest

from xserver import read_display_number

WAIT = 0.3  # seconds each read may wait
BOUND = 5  # a read still waiting after this long is taken for a hang


def hang(signum, frame):
    raise AssertionError("the read went on past its deadline")


class ReadDisplayNumber(unittest.TestCase):
    def test_each_read_ends_by_its_deadline(self):
        cases = [
            # what the server writes, whether it then closes the pipe, number read
            (b"12\n", False, "12"),
            (b"", False, None),  # silent, pipe kept open
            (b"1", False, None),  # part of a line, then nothing
            (b"12", True, None),  # part of a line, then gone
            (b"", True, None),
            (b"x\n", False, None),
        ]
        signal.signal(signal.SIGALRM, hang)
        for written, closed, number in cases:
            with self.subTest(written=written, closed=closed):
                read_fd, write_fd = os.pipe()
                try:
                    os.write(write_fd, written)
                    if closed:
                        os.close(write_fd)
                        write_fd = None
                    signal.alarm(BOUND)
                    start = time.monotonic()
                    try:
                        got = read_display_number(read_fd, start + WAIT)
                    finally:
                        signal.alarm(0)
                    self.assertEqual(got, number)
                    self.assertLess(time.monotonic() - start, WAIT + 1)
                finally:
                    os.close(read_fd)
                    if write_fd is not None:
                        os.close(write_fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
