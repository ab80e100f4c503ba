#!/usr/bin/python3
"""Whole-wall figures through the real controller: start-to-picture time, command-to-picture
latency and memory per tile, for a 2 x 2 and a 5 x 5 wall.

    wall_bench.py BUILD_DIR      (a Release build with tests, for quellin_driven)

Run it in a network namespace of its own if anything else may use port 9000:
    unshare -n sh -c 'ip link set lo up && python3 bench/e2e/wall_bench.py build/bench'

A new picture is seen as a change of one row of pixels across each tile window. On one screen a 5 x 5 wall's top
two rows lie above the screen's edge (windows at y = 400 - row x 200), so the figures for it
count the windows that are on the screen. The driver takes a step as soon as the benchmark
writes it.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build"))
os.environ["WALL_BUILD_DIR"] = BUILD
sys.path[:0] = [os.path.join(HERE, "../../tests/support"), os.path.join(HERE, "../../tests/e2e")]

from Xlib import X  # noqa: E402
from xserver import open_display  # noqa: E402
from wall import Wall  # noqa: E402


class Watcher:
    """Sees new pictures on the tile windows that are on the screen, by reading one row of
    pixels across the middle of each window again and again."""

    def __init__(self, dpy, grid, nap=0.0):
        """nap: seconds to rest between rounds of reading, so that the watching does not take
        a core from what it watches (0: read without rest)."""
        self.root = dpy.screen().root
        self.nap = nap
        height = dpy.screen().height_in_pixels
        self.rows = [(100 + 200 * c, 400 - 200 * r + 100) for c in range(grid[0])
                     for r in range(grid[1]) if 0 <= 400 - 200 * r and 400 - 200 * r + 200 <= height]
        self.mark()

    def read(self, x, y):
        return self.root.get_image(x, y, 200, 1, X.ZPixmap, 0xFFFFFFFF).data

    def mark(self):
        self.seen = [self.read(x, y) for x, y in self.rows]

    def wait_all(self, timeout=30):
        """Seconds from now until every window shows something new; None on a timeout."""
        start = time.monotonic()
        waiting = set(range(len(self.rows)))
        while waiting and time.monotonic() - start < timeout:
            for i in list(waiting):
                if self.read(*self.rows[i]) != self.seen[i]:
                    waiting.discard(i)
            if waiting and self.nap > 0:
                time.sleep(self.nap)
        took = time.monotonic() - start
        self.mark()
        return None if waiting else took


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(grid, repeats=20):
    tiles = grid[0] * grid[1]
    with Wall(grid=grid, screen=(1400, 1100)) as wall:
        started = time.monotonic()
        wall.start(timeout=180)
        dpy = open_display(wall.xs.display)
        watch = Watcher(dpy, grid)
        wall.click("load_image")
        shown = watch.wait_all(timeout=120)
        start_to_picture = time.monotonic() - started if shown is not None else None

        latencies = []
        for i in range(repeats):
            time.sleep(0.2)
            watch.mark()
            wall.click("panleft" if i % 2 else "panright")
            took = watch.wait_all()
            if took is not None:
                latencies.append(took)
        pids = wall.node_pids()
        total = sum(pss_kib(p) for p in pids)
        wall.stop()
        dpy.close()
    return {
        "grid": grid, "visible": len(watch.rows), "tiles": tiles,
        "start_to_picture": start_to_picture,
        "latency_median": statistics.median(latencies) if latencies else None,
        "latency_max": max(latencies) if latencies else None,
        "pss_per_tile_mib": total / 1024 / tiles if pids else None,
    }


def main():
    for grid in ((2, 2), (5, 5)):
        r = measure(grid)
        print(f"{grid[0]} x {grid[1]} wall ({r['visible']} of {r['tiles']} windows on the "
              f"screen):")
        print(f"  start to picture (press start, then load, until every window shows it): "
              f"{r['start_to_picture']:.2f} s")
        print(f"  command to picture, pan through the controller: median "
              f"{r['latency_median'] * 1000:.1f} ms, max {r['latency_max'] * 1000:.1f} ms")
        print(f"  memory of the job per tile (PSS, relay and image buffers included): "
              f"{r['pss_per_tile_mib']:.1f} MiB")


if __name__ == "__main__":
    main()
