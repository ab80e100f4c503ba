#!/usr/bin/python3
"""Command to picture through the real controller, stage by stage: a pan from the moment its
button is pressed (or wallctl is started) until every tile window on the screen shows the
change, on a 2 x 2 and a 5 x 5 wall of 200 x 200 windows, for this build and, in the same run,
for reference builds (the walls of the builds take turns).

    latency_bench.py BUILD [REFERENCE_BUILD ...] [--pans N] [--rounds N] [--grids 2x2,5x5]

Run it in a network namespace of its own if anything else may use port 9000:
    unshare -n sh -c 'ip link set lo up && python3 bench/e2e/latency_bench.py build/bench REF'

The screen is watched from outside through X Damage on the root window: the benchmark sleeps
until the X server reports a change that covers a tile window's middle row, and counts the
window once that row reads differently from before. The controller's driver takes a script's
line as soon as it is written (inotify). Every process of the wall marks the stages of a command
on the monotonic clock when WALL_STAGE_TIMES names a folder (protocol/stage_times.h); builds
without the marks give the whole figure only. The CPU a pan of the node's processes and of the X
server is their CPU time over the pans (from /proc, counted in clock ticks: good to about a third
of a millisecond over 30 pans), divided by the pans.
"""

import argparse
import glob
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "../../tests/support"), os.path.join(HERE, "../../tests/e2e")]

import Xlib.error  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib.ext import damage  # noqa: E402

import wall as wall_module  # noqa: E402
from xserver import open_display  # noqa: E402

TILE = 200


def use_build(build):
    """Points the wall module at the programs of `build`."""
    wall_module.BUILD = build
    wall_module.BIN = os.path.abspath(os.path.join(build, "bin"))
    wall_module.PAVIX = os.path.join(wall_module.BIN, "pavix")
    wall_module.DRIVER = os.path.join(wall_module.BIN, "quellin_driven")
    wall_module.SAMPLES = os.path.join(wall_module.BIN, "samples")


class DamageWatcher:
    """The middle row of every tile window on the screen, watched through X Damage."""

    def __init__(self, dpy, grid):
        self.dpy = dpy
        self.root = dpy.screen().root
        dpy.damage_query_version()
        height = dpy.screen().height_in_pixels
        # Each window's left edge and middle row: windows lie at x = 100 + 200 x column.
        self.rows = [(TILE // 2 + TILE * c, 400 - TILE * r + TILE // 2)
                     for c in range(grid[0]) for r in range(grid[1])
                     if 0 <= 400 - TILE * r and 400 - TILE * r + TILE <= height]
        self.damage = self.root.damage_create(damage.DamageReportRawRectangles)
        dpy.sync()
        self.mark()

    def read(self, i):
        x, y = self.rows[i]
        return self.root.get_image(x, y, TILE, 1, X.ZPixmap, 0xFFFFFFFF).data

    def drain(self):
        while self.dpy.pending_events():
            self.dpy.next_event()

    def mark(self):
        self.drain()
        self.seen = [self.read(i) for i in range(len(self.rows))]

    def covered(self, area):
        hits = []
        for i, (x, y) in enumerate(self.rows):
            if area.x < x + TILE and x < area.x + area.width and area.y <= y < area.y + area.height:
                hits.append(i)
        return hits

    def wait_all(self, timeout=10):
        """Monotonic times at which each window was seen to change; None on a timeout."""
        deadline = time.monotonic() + timeout
        changed = {}
        damaged = set()
        while len(changed) < len(self.rows):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            if not self.dpy.pending_events():
                select.select([self.dpy.fileno()], [], [], min(remaining, 0.05))
            now = time.monotonic()
            while self.dpy.pending_events():
                event = self.dpy.next_event()
                if type(event).__name__ == "DamageNotify":
                    damaged.update(i for i in self.covered(event.area) if i not in changed)
            for i in sorted(damaged):
                if self.read(i) != self.seen[i]:
                    changed[i] = now
            damaged -= set(changed)
        self.mark()
        return changed


def read_marks(folder):
    """Every process's stage marks: (seconds, stage, value), in time order."""
    marks = []
    for path in glob.glob(os.path.join(folder, "stages.*")):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    marks.append((float(parts[0]), parts[1], int(parts[2])))
    marks.sort()
    return marks


# The stages of a command, as times from the press: (label, stage, which of the processes'
# marks: first or last).
STAGES = [
    ("button handler / wallctl's request reaches the controller", "controller.asked", "first"),
    ("text written to the relay's socket", "controller.sent", "first"),
    ("relay has received it", "relay.received", "first"),
    ("relay has posted the broadcast and woken the tiles", "relay.announced", "first"),
    ("every tile's command thread awake", "tile.woken", "last"),
    ("every tile has the command (broadcast through, view changed)", "tile.command", "last"),
    ("every tile's window thread awake", "tile.window_woken", "last"),
    ("every tile drawing", "tile.draw", "last"),
    ("every tile has drawn (glFinish)", "tile.drawn", "last"),
    ("barrier: first tile released", "tile.released", "first"),
    ("barrier: last tile released", "tile.released", "last"),
    ("every tile's swap returned", "tile.swapped", "last"),
]


def stage_times(marks, start, end):
    """For one command: seconds from `start` to each stage's first or last mark before `end`."""
    found = {}
    for label, stage, which in STAGES:
        times = [t for t, s, _ in marks if s == stage and start <= t <= end]
        if times:
            found[label] = (min(times) if which == "first" else max(times)) - start
    return found


def cpu_seconds(names):
    """CPU time (user and system) so far of every process whose command name is in `names`,
    summed by name."""
    tick = os.sysconf("SC_CLK_TCK")
    spent = dict.fromkeys(names, 0.0)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name in spent:
            fields = stat[stat.rindex(")") + 2:].split()
            spent[name] += (int(fields[11]) + int(fields[12])) / tick
    return spent


# The wall's own processes whose CPU a pan is counted: the node's and the X server's.
CPU_NAMES = ("pavix", "Xvfb")


def run_wall(build, grid, pans, marks_folder):
    """One wall of `build`: pans by button and by wallctl in turn. Gives a list of
    (kind, start, first seen, last seen)."""
    use_build(build)
    wallctl = os.path.join(build, "bin", "wallctl")
    for old in glob.glob(os.path.join(marks_folder, "stages.*")):
        os.remove(old)
    os.environ["WALL_STAGE_TIMES"] = marks_folder
    results = []
    try:
        with wall_module.Wall(grid=grid, screen=(1400, 1100)) as wall:
            wall.start(timeout=180)
            watch = DamageWatcher(open_display(wall.xs.display), grid)
            wall.click("load_image")
            wall.sync()
            try:
                if watch.wait_all(timeout=120) is None:
                    raise SystemExit("the picture did not show")
            except Xlib.error.ConnectionClosedError:
                time.sleep(2)  # the picture shows meanwhile; a new connection watches on
                watch = DamageWatcher(open_display(wall.xs.display), grid)
            time.sleep(0.5)
            watch.mark()
            cpu_before = cpu_seconds(CPU_NAMES)
            for i in range(pans * 2):
                time.sleep(0.25)
                kind = "wallctl" if (i // 2) % 2 == 0 else "button"
                direction = "left" if i % 2 else "right"
                client = None
                try:
                    watch.mark()
                    started = time.monotonic()
                    if kind == "wallctl":
                        client = subprocess.Popen([wallctl, "-C", wall.dir, "pan", direction],
                                                  env=wall.xs.env())
                    else:
                        wall.click("pan" + direction)
                    seen = watch.wait_all()
                except Xlib.error.ConnectionClosedError:
                    # The virtual X server now and then drops a connection that reads the
                    # screen: that press is not counted.
                    seen = None
                    watch = DamageWatcher(open_display(wall.xs.display), grid)
                if client is not None:
                    client.wait(timeout=30)
                if seen is not None:
                    results.append((kind, started, min(seen.values()), max(seen.values())))
            cpu_after = cpu_seconds(CPU_NAMES)
            cpu = {n: (cpu_after[n] - cpu_before[n]) / (pans * 2) for n in CPU_NAMES}
            wall.stop()
            watch.dpy.close()
    finally:
        del os.environ["WALL_STAGE_TIMES"]
    marks = read_marks(marks_folder)
    return results, marks, len(watch.rows), cpu


def median_ms(values):
    return statistics.median(values) * 1000 if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--pans", type=int, default=15, help="pans of each kind a wall")
    parser.add_argument("--rounds", type=int, default=2, help="walls of each build a grid")
    parser.add_argument("--grids", default="2x2,5x5")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    grids = [tuple(int(n) for n in g.split("x")) for g in args.grids.split(",")]
    folder = tempfile.mkdtemp(prefix="latency-bench-")
    try:
        for grid in grids:
            collected = {b: {"button": [], "wallctl": [], "skew": [], "stages": {}, "cpu": []}
                         for b in builds}
            visible = 0
            for round_number in range(args.rounds):
                order = builds if round_number % 2 == 0 else list(reversed(builds))
                for build in order:
                    results, marks, visible, cpu = run_wall(build, grid, args.pans, folder)
                    got = collected[build]
                    got["cpu"].append(cpu)
                    for kind, started, first, last in results:
                        got[kind].append(last - started)
                        got["skew"].append(last - first)
                        if kind == "button":
                            for label, took in stage_times(marks, started, last + 0.1).items():
                                got["stages"].setdefault(label, []).append(took)
            print(f"{grid[0]} x {grid[1]} wall ({visible} of {grid[0] * grid[1]} windows on the "
                  f"screen), pan until every window shows it, medians:")
            for build in builds:
                got = collected[build]
                print(f"  {build}:")
                print(f"    button: {median_ms(got['button']):.1f} ms (of {len(got['button'])}, "
                      f"largest {max(got['button'], default=0) * 1000:.1f} ms); wallctl: "
                      f"{median_ms(got['wallctl']):.1f} ms (of {len(got['wallctl'])}); first to "
                      f"last window: {median_ms(got['skew']):.2f} ms")
                print("    CPU a pan (mean over the walls): " + ", ".join(
                    f"{n} {statistics.mean(c[n] for c in got['cpu']) * 1000:.1f} ms"
                    for n in CPU_NAMES))
                if got["stages"]:
                    print("    button press, stage by stage (ms from the press, median):")
                    for label, _, _ in STAGES:
                        if label in got["stages"]:
                            print(f"      {median_ms(got['stages'][label]):6.2f}  {label}")
                    print(f"      {median_ms(got['button']):6.2f}  every window seen changed")
            sys.stdout.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
