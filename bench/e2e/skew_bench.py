#!/usr/bin/python3
"""Skew: on a 5 x 3 wall of one machine, the time between the first and the last tile window
showing a new picture, for a pan and for a load, watched from outside; this build and a
reference build in the same run.

    skew_bench.py BUILD_DIR [REFERENCE_BUILD_DIR]     (Release builds)

Run it in a network namespace of its own, as picture_bench.py. Each round reads three screen
rows, each across one row of five windows, so the times are good to about a round (~1 ms).
"""

import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "../../tests/support")]

import picture_bench  # noqa: E402
import Xlib.error  # noqa: E402
from picture_bench import WallJob  # noqa: E402
from Xlib import X  # noqa: E402

GRID = (5, 3)


def windows_rows(dpy):
    root = dpy.screen().root
    return [root.get_image(100, 400 - 200 * r + 100, 200 * GRID[0], 1, X.ZPixmap,
                           0xFFFFFFFF).data for r in range(GRID[1])]


def split(rows):
    """The row of each window, by (column, row)."""
    return {(c, r): rows[r][c * 800:(c + 1) * 800] for r in range(GRID[1]) for c in range(GRID[0])}


def skew(wall, text, timeout=30):
    """Seconds between the first and the last window changing after text; None if not all did."""
    before = split(windows_rows(wall.dpy))
    wall.ctl.send(text, pause=0)
    start = time.monotonic()
    seen = {}
    while len(seen) < len(before) and time.monotonic() - start < timeout:
        now_rows = split(windows_rows(wall.dpy))
        t = time.monotonic()
        for key, row in now_rows.items():
            if key not in seen and row != before[key]:
                seen[key] = t
    if len(seen) < len(before):
        return None
    return max(seen.values()) - min(seen.values())


def measure(build, pictures, pans=20):
    picture_bench.PAVIX = os.path.join(os.path.abspath(build), "bin", "pavix")
    wall = WallJob(GRID)
    pan, load = [], []
    try:
        wall.load(pictures[0])
        time.sleep(1)
        for i in range(pans):
            time.sleep(0.2)
            try:
                value = skew(wall, "6064")
                if value is not None:
                    pan.append(value)
                if i % 4 == 3:
                    time.sleep(0.3)
                    value = skew(wall, "7061 " + pictures[(i // 4) % 2])
                    if value is not None:
                        load.append(value)
            except Xlib.error.ConnectionClosedError:
                wall.watcher(GRID)
    finally:
        wall.close()
    return pan, load


def main():
    folder = tempfile.mkdtemp(prefix="skew-bench-")
    pictures = []
    for k in (0, 1):
        path = os.path.join(folder, f"p{k}.jpg")
        picture_bench.make_jpeg(path, 1024, k)
        pictures.append(path)
    results = [(b, measure(b, pictures)) for b in sys.argv[1:3]]
    os.system(f"rm -rf {folder}")
    print("5 x 3 wall, first to last window showing the new picture (median and max, ms)")
    for build, (pan, load) in results:
        def ms(values):
            return (f"{statistics.median(values) * 1000:.1f} / {max(values) * 1000:.1f} "
                    f"(of {len(values)})") if values else "none seen"
        print(f"  {build}: pan {ms(pan)}; load {ms(load)}")


if __name__ == "__main__":
    main()
