#!/usr/bin/python3
"""The live picture of the wall: from the request until the PNG is ready, on a 5 x 5 wall and,
in the same run, on a 2 x 2 wall as the reference (the real controller, mpiexec and pavix under
Xvfb, the picture loaded; the time is taken inside the controller, request to PNG).

    preview_bench.py BUILD_DIR      (a Release build with tests, for quellin_driven)

Run it in a network namespace of its own if anything else may use port 9000:
    unshare -n sh -c 'ip link set lo up && python3 bench/e2e/preview_bench.py build/bench'
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build"))
os.environ["WALL_BUILD_DIR"] = BUILD
sys.path[:0] = [os.path.join(HERE, "../../tests/support"), os.path.join(HERE, "../../tests/e2e")]

from wall import Wall  # noqa: E402


def previews(grid, repeats):
    """Milliseconds of each preview, and the size of the last PNG."""
    times = []
    with Wall(grid=grid, screen=(1400, 1100)) as wall:
        wall.start(timeout=240)
        wall.click("load_image")
        wall.sync()
        path = os.path.join(wall.dir, "wall.png")
        for _ in range(3):  # the first ones wait for windows still settling
            wall.step("preview " + path)
        wall.sync(timeout=120)
        for _ in range(repeats):
            wall.step("preview " + path)
            wall.step("wait 50")
        lines = [l for l in wall.sync(timeout=240) if l.startswith("PREVIEW ")][3:]
        for line in lines:
            if not line.startswith("PREVIEW ok "):
                raise SystemExit(f"{grid}: {line}")
            times.append(float(line.split()[2]))
        size = os.path.getsize(path)
        wall.stop()
    return times, size


def main(repeats=20):
    results = {}
    for grid in ((2, 2), (5, 5)):
        times, size = previews(grid, repeats)
        results[grid] = times
        q = statistics.quantiles(times, n=10)
        print(f"{grid[0]} x {grid[1]}: median {statistics.median(times):.1f} ms, "
              f"p90 {q[-1]:.1f} ms, max {max(times):.1f} ms over {len(times)}; PNG {size} bytes")
    ratio = statistics.median(results[(5, 5)]) / statistics.median(results[(2, 2)])
    print(f"5 x 5 against 2 x 2: {ratio:.2f} x")


if __name__ == "__main__":
    main()
