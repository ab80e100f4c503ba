"""The private X server's start-up wait: reading the display number never outlasts its deadline,
whatever the server writes to the pipe or leaves unwritten. A watcher's connection reaches the X
server of its display's number in this network namespace, whichever server's socket file of
that number lies in /tmp/.X11-unix."""

import ctypes
import os
import signal
import subprocess
import time
import unittest

from xserver import SOCKET_FOLDER, XServer, open_display, read_display_number

CLONE_NEWNS = 0x00020000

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


@unittest.skipUnless(os.geteuid() == 0, "needs a mount namespace of its own (root)")
class OpenDisplay(unittest.TestCase):
    def test_reaches_the_server_of_this_namespace_not_the_socket_file(self):
        # A socket folder of this process's own, as a rehearsed machine has; in it, the file of
        # the watched server's number is another server's, as when an X server of another
        # network namespace took the same number.
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNS) != 0:
            self.skipTest("unshare: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "x11", SOCKET_FOLDER],
                       check=True)
        with XServer(320, 200) as watched, XServer(640, 480) as other:
            watched_file = SOCKET_FOLDER + "X" + watched.display[1:]
            os.rename(SOCKET_FOLDER + "X" + other.display[1:], watched_file)
            dpy = open_display(watched.display)
            try:
                self.assertEqual(dpy.screen().width_in_pixels, 320)
            finally:
                dpy.close()
            os.remove(watched_file)  # no file at all: the abstract socket still
            dpy = open_display(watched.display)
            try:
                self.assertEqual(dpy.screen().width_in_pixels, 320)
            finally:
                dpy.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
