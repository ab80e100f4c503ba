#!/usr/bin/python3
"""Scripts against buttons on one 2 x 2 wall through the real controller, the two kinds taking
turns: a pan, from the moment wallctl is started (or the button is pressed) until the picture
has changed on every tile window; and a whole start, from `wallctl start` followed by
`wallctl load` (or the start button, then the load button) until every window shows the
picture.

    wallctl_bench.py BUILD_DIR      (a Release build with tests, for quellin_driven)

Run it in a network namespace of its own if anything else may use port 9000:
    unshare -n sh -c 'ip link set lo up && python3 bench/e2e/wallctl_bench.py build/bench'

The window's driver takes a step as soon as the benchmark writes it (it watches its script
with inotify).
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from wall_bench import BUILD, Watcher  # noqa: E402  (sets up the paths of the wall tests)
from xserver import open_display  # noqa: E402

from wall import Wall  # noqa: E402

WALLCTL = os.path.join(BUILD, "bin", "wallctl")


def wall_image(wall):
    """The image path of the wall's conf."""
    with open(os.path.join(wall.dir, "conf")) as f:
        return next(l[4:].rstrip("\n") for l in f if l.startswith("IMG:"))


def shows(watch, picture, timeout=60):
    """Waits until every watched row shows the picture's; False on a timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if [watch.read(x, y) for x, y in watch.rows] == picture:
            return True
    return False


def main(repeats=30, starts=4):
    grid = (2, 2)
    times = {"wallctl": [], "button": []}
    start_times = {"wallctl": [], "button": []}
    with Wall(grid=grid, screen=(1400, 1100)) as wall:
        wall.start(timeout=180)
        dpy = open_display(wall.xs.display)
        watch = Watcher(dpy, grid)
        wall.click("load_image")
        wall.sync()
        if watch.wait_all(timeout=120) is None:
            raise SystemExit("the picture did not show")
        picture = list(watch.seen)
        for i in range(repeats * 2):
            time.sleep(0.25)
            watch.mark()
            direction = "left" if i % 2 else "right"
            kind = "wallctl" if (i // 2) % 2 == 0 else "button"
            started = time.monotonic()
            if kind == "wallctl":
                client = subprocess.Popen([WALLCTL, "-C", wall.dir, "pan", direction])
            else:
                wall.click("pan" + direction)
            took = watch.wait_all()
            if took is not None:
                times[kind].append(time.monotonic() - started)
            if kind == "wallctl":
                client.wait(timeout=30)
        for i in range(starts * 2):
            wall.stop()
            time.sleep(0.5)
            kind = "wallctl" if i % 2 == 0 else "button"
            started = time.monotonic()
            if kind == "wallctl":
                subprocess.run([WALLCTL, "-C", wall.dir, "start"], check=True)
                subprocess.run([WALLCTL, "-C", wall.dir, "load", wall_image(wall)], check=True)
            else:
                wall.click("start")
                wall.click("load_image")
            if shows(watch, picture):
                start_times[kind].append(time.monotonic() - started)
            wall.sync()
        wall.stop()
        dpy.close()
    ctl, button = (statistics.median(times[k]) * 1000 for k in ("wallctl", "button"))
    print(f"2 x 2 wall, pan until the picture changes on every tile, median of "
          f"{len(times['wallctl'])} and {len(times['button'])}:")
    print(f"  wallctl started: {ctl:.1f} ms (max {max(times['wallctl']) * 1000:.1f} ms)")
    print(f"  button pressed:  {button:.1f} ms (max {max(times['button']) * 1000:.1f} ms)")
    print(f"  wallctl / button: {ctl / button:.2f}")
    ctl, button = (statistics.median(start_times[k]) for k in ("wallctl", "button"))
    print(f"start and load until every tile shows the picture, median of "
          f"{len(start_times['wallctl'])} and {len(start_times['button'])}:")
    print(f"  wallctl start, wallctl load: {ctl:.2f} s")
    print(f"  start button, load button:   {button:.2f} s")
    print(f"  wallctl / button: {ctl / button:.2f}")


if __name__ == "__main__":
    main()
