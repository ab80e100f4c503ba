"""A whole session as an operator runs it: start a 2 x 2 wall, load, zoom and pan, load
another format, stop, start again, quit."""

import os
import re
import subprocess
import time
import unittest

from testctl import wait_until
from wall import Wall, sample


def tile_windows(wall):
    """Title -> (x, y, width, height) of every tile window on the screen."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=wall.xs.env(),
                         capture_output=True, text=True, timeout=20).stdout
    return {m.group(1): (int(m.group(4)), int(m.group(5)), int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r'"(Zelmar \[\d,\d\])".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out)}


class Session(unittest.TestCase):
    def test_operator_session(self):
        with Wall(grid=(2, 2)) as wall:
            wall.start()
            self.assertEqual(tile_windows(wall), {
                "Zelmar [0,0]": (100, 400, 200, 200), "Zelmar [0,1]": (100, 200, 200, 200),
                "Zelmar [1,0]": (300, 400, 200, 200), "Zelmar [1,1]": (300, 200, 200, 200)})
            # The two step commands of a start reach every tile.
            self.assertTrue(wait_until(lambda: all(
                "ID = 5071\n" in wall.log(r) and "ID = 5072\n" in wall.log(r)
                for r in range(1, 5)), 10))

            wall.click("load_image")
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("png")))
            for button in ("zoomin", "zoomin", "panleft", "pandown"):  # zoom 1.5, pan 20, 20
                wall.click(button)
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("png"), zoom=1.5, pan=(20, 20)))

            wall.step("entry image_file_path " + sample("jpg"))
            wall.click("load_image")
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("jpg")), tolerance=12, allowed=0.02)

            wall.stop()
            self.assertTrue(wait_until(lambda: len(wall.statuses()) == 5, 15),
                            "not every node process ended")
            self.assertEqual(wall.statuses(), {r: 0 for r in range(5)})
            self.assertTrue(wait_until(lambda: not wall.node_pids(), 5))
            records = re.findall(r"^(\d+):\t", wall.session_log(), re.M)
            self.assertTrue(records)
            self.assertRegex(wall.session_log(), r"^Logging started at \d+\n")
            for code in ("5071", "5072", "5061", "6064", "6061", "7061"):
                self.assertIn("netCommand: " + code, wall.session_log())

            # Start again: a new wall, with the picture loaded anew.
            wall.clear_statuses()
            wall.start()
            wall.click("load_image")
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("jpg")), tolerance=12, allowed=0.02)
            wall.stop()
            self.assertTrue(wait_until(lambda: len(wall.statuses()) == 5, 15))
            self.assertEqual(set(wall.statuses().values()), {0})

            # Quit: the question, then conf saved and the controller gone with status 0.
            wall.click("quit1")
            wall.step("dialog ok")
            wall.proc.wait(timeout=20)
            self.assertEqual(wall.proc.returncode, 0)
            with open(os.path.join(wall.dir, "conf")) as f:
                conf = f.read()
            self.assertRegex(conf, r"^# Saved on \d+\n")
            self.assertIn("IMG:" + sample("jpg") + "\n", conf)
            self.assertIn("GRI:2 2\n", conf)


if __name__ == "__main__":
    unittest.main(verbosity=2)
