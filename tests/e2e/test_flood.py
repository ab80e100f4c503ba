"""A busy operator: 500 zoom and pan commands through the controller at 20 a second, and
commands through the window and the control socket with no pause at all between them."""

import os
import random
import re
import socket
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


def dispatched(wall, rank, after):
    """The commands a tile took after the last `after` it took."""
    ids = [int(c) for c in re.findall(r"doCommand:  ID = (\d+)\n", wall.log(rank))]
    return ids[len(ids) - ids[::-1].index(after):] if after in ids else []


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

            self.assertTrue(wait_until(lambda: all(len(dispatched(wall, r, 7061)) >= 500
                                                   for r in range(1, 5)), 60))
            for rank in range(1, 5):
                self.assertEqual(dispatched(wall, rank, 7061), codes, f"tile {rank}")
            zoom, pan_x, pan_y = view
            self.assertIn("doCommand: Pan %f %f , Zoom %f\n" % (pan_x, pan_y, zoom), wall.log(1))
            wall.wait_for_wall(wall.expected(sample("png"), zoom=zoom, pan=(pan_x, pan_y)))

            wall.stop()
            recorded = [int(c) for c in re.findall(r"netCommand: (\d+)", wall.session_log())]
            self.assertEqual(recorded[recorded.index(7061) + 1:][:500], codes)

    def test_commands_back_to_back(self):
        """Buttons pressed and control socket lines sent with no pause between them: the
        controller keeps its texts apart, so every command reaches every tile, in order."""
        presses = ["zoomin", "panleft", "zoomin", "pandown", "zoomout", "panright", "panup",
                   "zoomin"] * 3
        lines = ["zoom in", "pan left", "pan up", "zoom out", "pan right", "zoom in",
                 "pan down", "pan left"] * 3
        codes = [BUTTONS[name] for name in presses]
        codes += [BUTTONS[line.replace(" ", "")] for line in lines]
        with Wall(grid=(2, 2)) as wall:
            wall.start()
            # The start ends with the pan step; every command after it is one of ours.
            self.assertTrue(wait_until(lambda: all("ID = 5072\n" in wall.log(r)
                                                   for r in range(1, 5)), 20))
            for name in presses:
                wall.click(name)
            wall.sync()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(30)
                s.connect(os.path.join(wall.dir, "quellin.sock"))
                s.sendall("".join(line + "\n" for line in lines).encode())
                answers = b""
                while answers.count(b"\n") < len(lines):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answers += chunk
            self.assertEqual(answers.decode().splitlines(), ["ok"] * len(lines))
            wait_until(lambda: all(len(dispatched(wall, r, 5072)) >= len(codes)
                                   for r in range(1, 5)), 20)
            for rank in range(1, 5):
                self.assertEqual(dispatched(wall, rank, 5072), codes, f"tile {rank}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
