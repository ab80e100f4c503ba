#!/usr/bin/python3
"""Skew across machines: the time between the first and the last tile window showing a new
picture, for a pan and for a load, on a 5 x 3 wall whose tiles are split over three rehearsed
machines (scripts/rehearse_wall.py: five tiles each, each machine with its own X server, the
tiles started by the launcher over ssh), against the same wall on one rehearsed machine, in
the same run; for this build and, optionally, a reference build (walls take turns).

    skew_machines_bench.py BUILD_DIR [REFERENCE_BUILD_DIR] [--pans N] [--loads N] [--rounds N]

As root (it enters network, mount and UTS namespaces of its own, as the rehearsal does, so
port 9000 and the machine's network are left alone); Release builds, of which it needs
bin/pavix.

Each machine's screen is watched through X Damage on its root window, on a connection of its
own (through the X server's abstract socket: see xserver.open_display): the benchmark sleeps
until any of the X servers reports a change over a tile window's middle row, then reads that
row. Every time is CLOCK_MONOTONIC, one clock for the whole machine and all its namespaces, so
times seen on different machines' screens compare directly. A change is stamped with the time
the benchmark woke for it; when it was busy with another report at that moment, up to that
round's length later. That round's length is the watch's resolution, printed with the figures.

The tiles mark their stages (WALL_STAGE_TIMES, protocol/stage_times.h) on the same clock: the
spread of "drawn", "released" (the barrier let the tile swap) and "swapped" over the tiles,
and over the machines' first marks, shows where a skew comes from.
"""

import argparse
import os
import select
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "../../tests/support"),
                os.path.join(HERE, "../../scripts")]

import rehearse_wall  # noqa: E402

if __name__ == "__main__":
    rehearse_wall.enter_private_lan()

import Xlib.error  # noqa: E402

import picture_bench  # noqa: E402
from latency_bench import DamageWatcher, read_marks  # noqa: E402
from testctl import Controller, Job, read_log, wait_until  # noqa: E402
from xserver import open_display  # noqa: E402

GRID = (5, 3)
TILES = GRID[0] * GRID[1]
SCREEN = (1400, 1100)
MACHINES = ("wall-a", "wall-b", "wall-c")
# The walls compared: the host file of each (the controller's machine runs the relay).
LAYOUTS = {
    "3 machines": "desk:1\nwall-a:5\nwall-b:5\nwall-c:5\n",
    "1 machine": "desk:1\nwall-a:15\n",
}


def machine_tiles(hosts):
    """{machine: [tile index]} of a host file: tiles take the ranks after the relay's in
    order, tile t being rank t + 1."""
    tiles, rank = {}, 0
    for name, slots in rehearse_wall.parse_hosts(hosts):
        for _ in range(slots):
            if rank > 0:
                tiles.setdefault(name, []).append(rank - 1)
            rank += 1
    return tiles


class MachineWatch(DamageWatcher):
    """The middle rows of one machine's tile windows, on its X server."""

    def __init__(self, name, display_name, tiles):
        self.name = name
        self.tiles = tiles
        super().__init__(open_display(display_name), GRID)
        # Every window of the 5 x 3 wall is on the screen; rows are in tile order.
        self.rows = [self.rows[t] for t in tiles]
        self.mark()


def server_seconds(stamp, near):
    """An X server's time stamp (milliseconds of CLOCK_MONOTONIC, truncated to 32 bits) as
    seconds of time.monotonic(), taking the reading at or before `near` (seconds)."""
    now_ms = int(near * 1000)
    return (now_ms - (now_ms - stamp) % (1 << 32)) / 1000


def watch_all(watches, timeout=30):
    """Waits until every window of every machine shows something new. Gives ({tile: time the
    watch woke for its change}, {tile: time its X server reported the change}, the longest
    round of the watch while waiting), or None on a timeout."""
    deadline = time.monotonic() + timeout
    woke, reported = {}, {}
    damaged = {w.name: set() for w in watches}
    last_damage = {}  # tile -> the X server's time of the latest change reported over its row
    longest = 0.0

    def take_events(w):
        waiting = damaged[w.name]
        while w.dpy.pending_events():
            event = w.dpy.next_event()
            if type(event).__name__ == "DamageNotify":
                for i in w.covered(event.area):
                    last_damage[w.tiles[i]] = event.timestamp
                    if w.tiles[i] not in woke:
                        waiting.add(i)

    while len(woke) < TILES:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        # Rows reported but not yet read anew are read at once; otherwise sleep until a report.
        if not any(damaged.values()) and not any(w.dpy.pending_events() for w in watches):
            select.select([w.dpy.fileno() for w in watches], [], [], min(remaining, 0.05))
        now = time.monotonic()
        for w in watches:
            take_events(w)
            waiting = damaged[w.name]
            found = [i for i in sorted(waiting) if w.read(i) != w.seen[i]]
            waiting.clear()  # a row read unchanged waits for its next report
            # Reports that came in meanwhile: read at once; among them, maybe those of the
            # changes just found, whose times they give.
            take_events(w)
            for i in found:
                woke[w.tiles[i]] = now
                reported[w.tiles[i]] = server_seconds(last_damage[w.tiles[i]], time.monotonic())
            waiting.difference_update(found)
        longest = max(longest, time.monotonic() - now)
    for w in watches:
        w.mark()
    return woke, reported, longest


class MachinesWall:
    """A pavix job of the 5 x 3 wall on the rehearsal's machines, as a host file places it,
    driven by a stand-in controller."""

    def __init__(self, rehearsal, controller, pavix, hosts, marks):
        self.rehearsal, self.controller = rehearsal, controller
        self.dir = tempfile.mkdtemp(prefix="skew-machines-", dir=rehearsal.root)
        os.chmod(self.dir, 0o755)
        with open(rehearsal.host_file, "w") as f:
            f.write(hosts)
        self.tiles = machine_tiles(hosts)
        env = dict(os.environ)
        env.pop(rehearse_wall.IN_LAN, None)
        env.update(rehearsal.launcher_env())
        env["DISPLAY"] = rehearsal.machine(MACHINES[0]).display  # the relay opens no window
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        env["WALL_STAGE_TIMES"] = marks
        self.job = Job(pavix, [GRID[0], GRID[1], 1], TILES + 1, self.dir, env=env)
        self.watches = []
        try:
            if not controller.accept(timeout=120):
                raise RuntimeError("the relay did not connect: " + self.job.stderr()[-2000:])
            if not wait_until(lambda: all("reshape:" in (read_log(self.dir, r) or "")
                                          for r in range(1, TILES + 1)), 120):
                raise RuntimeError("the windows did not open: " + self.job.stderr()[-2000:])
            time.sleep(1)
            self.watch()
        except BaseException:
            self.close()
            raise

    def watch(self):
        for w in self.watches:
            w.dpy.close()
        self.watches = [MachineWatch(name, self.rehearsal.machine(name).display, tiles)
                        for name, tiles in self.tiles.items()]

    def send(self, text, timeout=60):
        """Sends a command; gives (sent, {tile: time seen}, {tile: time reported}, the watch's
        longest round), or None when not every window was seen to change."""
        for w in self.watches:
            w.mark()
        sent = time.monotonic()
        self.controller.send(text, pause=0)
        seen = watch_all(self.watches, timeout)
        return None if seen is None else (sent,) + seen

    def close(self):
        for w in self.watches:
            try:
                w.dpy.close()
            except Exception:
                pass
        self.controller.close_connection()
        self.job.end()
        shutil.rmtree(self.dir, ignore_errors=True)


def spread(marks, stage, start, end, machine_of):
    """For the tiles' marks of `stage` between start and end: (last - first over the tiles,
    last - first over each machine's first mark, the machine of the last mark)."""
    found = {}
    for t, s, rank in marks:
        if s == stage and start <= t <= end and rank >= 1:
            found.setdefault(rank, t)
    if len(found) < TILES:
        return None
    firsts = {}
    for rank, t in found.items():
        machine = machine_of[rank - 1]
        firsts[machine] = min(firsts.get(machine, t), t)
    last = max(found, key=found.get)
    return (max(found.values()) - min(found.values()),
            max(firsts.values()) - min(firsts.values()), machine_of[last - 1])


def run_wall(rehearsal, controller, build, hosts, pictures, pans, loads, marks_folder):
    for name in os.listdir(marks_folder):
        os.remove(os.path.join(marks_folder, name))
    pavix = os.path.join(build, "bin", "pavix")
    results = {"pan": [], "load": []}  # what MachinesWall.send gives
    lost = 0
    wall = MachinesWall(rehearsal, controller, pavix, hosts, marks_folder)
    try:
        first = wall.send("7061 " + pictures[0], timeout=120)
        if first is None:
            raise RuntimeError("the first picture did not show on every window")
        time.sleep(1)
        plan = ["pan"] * pans
        for k in range(loads):  # loads among the pans
            plan.insert((k + 1) * len(plan) // (loads + 1), "load")
        shown = 0
        for kind in plan:
            time.sleep(0.3 if kind == "load" else 0.2)
            if kind == "load":
                shown += 1
                text = "7061 " + pictures[shown % 2]
            else:
                text = "6064"
            try:
                got = wall.send(text)
            except Xlib.error.ConnectionClosedError:
                got = None
                wall.watch()
            if got is None:
                lost += 1
            else:
                results[kind].append(got)
    finally:
        wall.close()
    marks = read_marks(marks_folder)
    machine_of = {t: name for name, tiles in wall.tiles.items() for t in tiles}
    figures = {}
    for kind, presses in results.items():
        rows = figures[kind] = []
        for sent, seen, reported, resolution in presses:
            stages = {s: spread(marks, s, sent, max(seen.values()) + 0.05, machine_of)
                      for s in ("tile.drawn", "tile.released", "tile.swapped")}
            rows.append({"skew": max(reported.values()) - min(reported.values()),
                         "seen skew": max(seen.values()) - min(seen.values()),
                         "resolution": resolution,
                         "last machine": machine_of[max(reported, key=reported.get)],
                         "stages": stages})
    return figures, lost


def ms(values, digits=1):
    if not values:
        return "none"
    return (f"{statistics.median(values) * 1000:.{digits}f} / {max(values) * 1000:.{digits}f} ms"
            f" (of {len(values)})")


def report(build, layout, figures, lost):
    print(f"  {build}, {layout}" + (f" ({lost} presses not seen on every window)" if lost else ""))
    for kind in ("pan", "load"):
        rows = figures[kind]
        print(f"    {kind}: first to last window by the X servers' reports (1 ms steps) "
              f"{ms([r['skew'] for r in rows])} (median / largest), within 2 ms: "
              f"{sum(round(r['skew'] * 1000) <= 2 for r in rows)}")
        print(f"      as the watch woke for them {ms([r['seen skew'] for r in rows], 2)}; the "
              f"watch's longest round (its resolution) {ms([r['resolution'] for r in rows], 2)}")
        for stage in ("tile.drawn", "tile.released", "tile.swapped"):
            got = [r["stages"][stage] for r in rows if r["stages"][stage] is not None]
            if got:
                print(f"      {stage:13} over the tiles {ms([g[0] for g in got], 2)}; over the "
                      f"machines' first marks {ms([g[1] for g in got], 2)}")
        if "machines" in layout and rows:
            lasts = {}
            for r in rows:
                lasts[r["last machine"]] = lasts.get(r["last machine"], 0) + 1
            print("      last window seen on: " +
                  ", ".join(f"{m} {n}" for m, n in sorted(lasts.items())))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="Release builds: this one, then references")
    parser.add_argument("--pans", type=int, default=20, help="pans a wall")
    parser.add_argument("--loads", type=int, default=5, help="loads a wall, among the pans")
    parser.add_argument("--rounds", type=int, default=1, help="walls of each build and layout")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    rehearsal = rehearse_wall.Rehearsal("desk:1\n" + "".join(f"{m}:5\n" for m in MACHINES),
                                        screen=SCREEN)
    controller = Controller()
    collected = {}
    try:
        pictures = []
        for k in (0, 1):
            path = os.path.join(rehearsal.images, f"p{k}.jpg")
            picture_bench.make_jpeg(path, 1024, k)
            for m in rehearsal.machines:
                shutil.copy(path, m.images)
            pictures.append(path)
        marks = os.path.join(rehearsal.root, "marks")
        os.makedirs(marks)
        for round_number in range(args.rounds):
            walls = [(b, layout) for b in builds for layout in LAYOUTS]
            if round_number % 2:
                walls.reverse()
            for build, layout in walls:
                figures, lost = run_wall(rehearsal, controller, build, LAYOUTS[layout], pictures,
                                         args.pans, args.loads, marks)
                got = collected.setdefault((build, layout), [{"pan": [], "load": []}, 0])
                for kind in figures:
                    got[0][kind] += figures[kind]
                got[1] += lost
    finally:
        controller.close()
        rehearsal.close()
    print(f"{GRID[0]} x {GRID[1]} wall, first to last window showing the new picture, "
          f"three machines of five tiles against one of fifteen (rehearsed):")
    for (build, layout), (figures, lost) in collected.items():
        report(build, layout, figures, lost)


if __name__ == "__main__":
    main()
