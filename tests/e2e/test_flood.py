"""A busy operator: 500 zoom and pan commands through the controller at 20 a second."""

import random
import re
import unittest

from testctl import wait_until
from wall import Wall, sample

BUTTONS = {"zoomin": 5061, "zoomout": 5062, "pandown": 6061, "panup": 6062,
           "panright": 6063, "panleft": 6064}


def apply(view, code, zoom_step=0.25, pan_step=20.0):
    zoom, pan_x, pan_y = view
    if code == 5061:
        zoom += zoom_step
    elif code == 5062:
        zoom -= zoom_step
    elif code == 6061:
        pan_y += pan_step
    elif code == 6062:
        pan_y -= pan_step
    elif code == 6063:
        pan_x -= pan_step
    elif code == 6064:
        pan_x += pan_step
    return (min(10.0, max(1.0, zoom)), pan_x, pan_y)


class Flood(unittest.TestCase):
    def test_five_hundred_commands(self):
        rng = random.Random(7)
        presses = [rng.choice(list(BUTTONS)) for _ in range(500)]
        view = (1.0, 0.0, 0.0)
        for name in presses:
            view = apply(view, BUTTONS[name])
        codes = [BUTTONS[name] for name in presses]

        with Wall(grid=(2, 2)) as wall:
            wall.start()
            wall.click("load_image")
            wall.sync()
            wall.wait_for_wall(wall.expected(sample("png")))
            for name in presses:
                wall.click(name)
                wall.step("wait 50")
            wall.sync(timeout=120)

            def dispatched(rank):
                ids = [int(c) for c in re.findall(r"doCommand:  ID = (\d+)\n", wall.log(rank))]
                return ids[ids.index(7061) + 1:] if 7061 in ids else []

            self.assertTrue(wait_until(lambda: all(len(dispatched(r)) >= 500
                                                   for r in range(1, 5)), 60))
            for rank in range(1, 5):
                self.assertEqual(dispatched(rank), codes, f"tile {rank}")
            zoom, pan_x, pan_y = view
            self.assertIn("doCommand: Pan %f %f , Zoom %f\n" % (pan_x, pan_y, zoom), wall.log(1))
            wall.wait_for_wall(wall.expected(sample("png"), zoom=zoom, pan=(pan_x, pan_y)))

            wall.stop()
            recorded = [int(c) for c in re.findall(r"netCommand: (\d+)", wall.session_log())]
            self.assertEqual(recorded[recorded.index(7061) + 1:][:500], codes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
