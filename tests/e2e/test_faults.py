"""Faults a wall survives: a killed tile, relay, launcher or controller, and broken images."""

import os
import signal
import subprocess
import unittest

from testctl import ranks_of, wait_until
from wall import Wall, sample

GONE_WITHIN = 5  # seconds in which no process of a broken job may be left


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def launcher_pid(wall):
    """The mpiexec that the controller started."""
    out = subprocess.run(["pgrep", "-x", "-P", str(wall.proc.pid), "mpiexec"],
                         capture_output=True, text=True).stdout.split()
    if not out:
        out = subprocess.run(["pgrep", "-P", str(wall.proc.pid)], capture_output=True,
                             text=True).stdout.split()
    return int(out[0])


def rank_pid(wall, rank):
    """The pavix process of a rank: the child of the wrapper that records that rank."""
    pid = ranks_of(wall.node_pids()).get(rank)
    if pid is None:
        raise AssertionError(f"no process of rank {rank}")
    return pid


class Faults(unittest.TestCase):
    def assert_job_gone(self, wall):
        self.assertTrue(wait_until(lambda: not wall.node_pids(), GONE_WITHIN),
                        "node processes left: %r" % wall.node_pids())

    def assert_session_ended(self, wall):
        self.assertTrue(wait_until(lambda: wall.state() != 2, GONE_WITHIN),
                        "the controller did not notice that the job ended")
        red = "".join(text for colour, text in wall.log_view() if colour == "red")
        self.assertIn("The display job ended by itself (launcher ", red)

    def test_killed_processes_end_the_job_and_the_wall_starts_again(self):
        victims = {
            "tile": lambda wall: rank_pid(wall, 3),
            "relay": lambda wall: rank_pid(wall, 0),
            "launcher": launcher_pid,
        }
        with Wall(grid=(2, 2)) as wall:
            for name, victim in victims.items():
                with self.subTest(killed=name):
                    wall.start()
                    os.kill(victim(wall), signal.SIGKILL)
                    self.assert_job_gone(wall)
                    # The controller notices by itself, ends the session and says why.
                    self.assert_session_ended(wall)
            # After all that a new session shows the picture.
            wall.start()
            wall.click("load_image")
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("png")))
            wall.stop()
            self.assert_job_gone(wall)

    def test_killed_controller_ends_the_job(self):
        with Wall(grid=(2, 1)) as wall:
            wall.start()
            self.assertTrue(wall.node_pids())
            os.killpg(wall.proc.pid, signal.SIGKILL)
            self.assert_job_gone(wall)

    def test_broken_images(self):
        """Each reader's answer to a broken file: a BMP or JPEG cut short after its headers
        loads with what it holds, a PNG cut short is refused and the picture stays; a GIF cut short or a PPM
        with a broken header ends the job (those readers treat it as fatal), and nothing is
        left hanging."""
        with Wall(grid=(2, 1)) as wall:
            broken = {}
            for ext in ("bmp", "png", "jpg", "gif", "ppm"):
                with open(sample(ext), "rb") as f:
                    data = f.read()
                if ext == "ppm":
                    data = b"Q6" + data[2:]
                else:  # the headers stay, the rest is garbled and cut short
                    keep = 2000 if ext == "jpg" else 60
                    data = data[:keep] + bytes((b * 7 + 3) % 256 for b in data[keep:keep + 400])
                broken[ext] = os.path.join(wall.dir, "broken." + ext)
                with open(broken[ext], "wb") as f:
                    f.write(data)
            wall.start()
            wall.click("load_image")
            wall.sync()
            picture = wall.expected(sample("png"))
            wall.wait_for_wall(picture)
            loads = 1
            for ext, shown in (("png", False), ("bmp", True), ("jpg", True)):
                with self.subTest(ext=ext):
                    prepared = wall.log(1).count("prepareImage:")
                    wall.step("entry image_file_path " + broken[ext])
                    wall.click("load_image")
                    wall.sync()
                    loads += 1
                    self.assertTrue(wait_until(lambda: all(
                        wall.log(r).count("Command #7061 received") == loads
                        for r in (1, 2)), 20), "the tiles did not get through the load")
                    self.assertEqual(wall.log(1).count("prepareImage:"), prepared + shown)
                    if not shown:
                        wall.wait_for_wall(picture)
                    self.assertEqual(len(wall.node_pids()), 3)
            for ext, status in (("gif", 1), ("ppm", 255)):
                with self.subTest(ext=ext):
                    wall.clear_statuses()
                    wall.step("entry image_file_path " + broken[ext])
                    wall.click("load_image")
                    wall.sync()
                    self.assert_job_gone(wall)
                    self.assertIn(status, wall.statuses().values())
                    self.assert_session_ended(wall)
                    wall.start()


if __name__ == "__main__":
    unittest.main(verbosity=2)
