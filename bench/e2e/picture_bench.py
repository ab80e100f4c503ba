#!/usr/bin/python3
"""Loading a picture on a wall of one machine, watched from outside: time until every tile
window on the screen shows the new picture, against one decode of the same file by
pavix-check in the same run; the job's memory for the picture against its RGBA size; the CPU
an idle tile uses; and a 32768 x 32768 JPEG (4 GiB of RGBA) on a 5 x 5 wall.

    picture_bench.py BUILD_DIR [--no-huge]     (a Release build)

It drives the node through a stand-in controller on port 9000: run it in a network namespace
of its own, e.g. unshare -n sh -c 'ip link set lo up && python3 bench/e2e/picture_bench.py
build/bench'. The pictures are JPEGs of noisy, photo-like content made here.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build"))
sys.path[:0] = [HERE, os.path.join(HERE, "../../tests/support")]

from PIL import Image, ImageDraw  # noqa: E402
import Xlib.error  # noqa: E402

from testctl import Controller, Job, node_processes, read_log, wait_until  # noqa: E402
from wall_bench import Watcher, pss_kib  # noqa: E402
from xserver import XServer, open_display  # noqa: E402

PAVIX = os.path.join(BUILD, "bin", "pavix")
CHECK = os.path.join(BUILD, "bin", "pavix-check")
TICKS = os.sysconf("SC_CLK_TCK")
# While a load is watched, the screen is read every 2 ms: read without pause, the watching (this
# process and the X server) takes most of a core from the tiles being timed, while pavix-check
# decodes with the machine to itself.
WATCH_NAP = 0.002


def photo_like(size, seed):
    """Soft shapes and gradients under grain: compresses like a photograph, not like noise."""
    small = Image.new("RGB", (256, 256))
    draw = ImageDraw.Draw(small)
    for i in range(40):
        k = (seed * 97 + i * 53) % 256
        box = [(k * 7) % 256, (k * 13) % 256, (k * 7) % 256 + 60, (k * 13) % 256 + 90]
        draw.ellipse(box, fill=((k * 3) % 256, (k * 5 + seed * 40) % 256, (k * 11) % 256))
    base = small.resize((size, size), Image.BICUBIC)
    grain = Image.effect_noise((size, size), 24).convert("RGB")
    return Image.blend(base, grain, 0.25)


def make_jpeg(path, size, seed):
    if size <= 8192:
        photo_like(size, seed).save(path, quality=90)
        return
    # Larger: a tile of 8192 x 8192 repeated, turned each time, so no two neighbours match.
    tile = photo_like(8192, seed)
    picture = Image.new("RGB", (size, size))
    turns = [None, Image.FLIP_LEFT_RIGHT, Image.FLIP_TOP_BOTTOM, Image.ROTATE_180]
    for y in range(0, size, 8192):
        for x in range(0, size, 8192):
            turn = turns[(x // 8192 + 3 * (y // 8192)) % 4]
            picture.paste(tile if turn is None else tile.transpose(turn), (x, y))
    del tile
    picture.save(path, quality=90)


def decode_seconds(path, runs=3):
    """One decode by pavix-check, the median of a few runs."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        done = subprocess.run([CHECK, path], capture_output=True)
        times.append(time.monotonic() - start)
        if done.returncode != 0:
            raise RuntimeError(f"pavix-check {path}: {done.stderr.decode()[-500:]}")
    return statistics.median(times)


def shared_pss_kib(pid):
    """PSS of the shared file mappings of a process (where the tiles keep the picture)."""
    total, shared = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                shared = fields[1][3] == "s" and fields[4] != "0"
            elif shared and fields[0] == "Pss:":
                total += int(fields[1])
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class WallJob:
    """Xvfb, a stand-in controller and a pavix job of a w x h wall of 200 x 200 windows."""

    def __init__(self, grid):
        self.grid = grid
        self.dir = tempfile.mkdtemp(prefix="picture-bench-")
        self.xs = XServer(1400, 1100)
        self.ctl = Controller()
        tiles = grid[0] * grid[1]
        self.job = Job(PAVIX, [grid[0], grid[1], 1], tiles + 1, self.dir, env=self.xs.env())
        if not self.ctl.accept(timeout=120):
            raise RuntimeError("the relay did not connect: " + self.job.stderr())
        if not wait_until(lambda: all("reshape:" in (read_log(self.dir, r) or "")
                                      for r in range(1, tiles + 1)), 120):
            raise RuntimeError("the windows did not open")
        time.sleep(1)
        self.dpy = None
        self.watch = wait_until(lambda: self.watcher(grid), 30, step=0.5)
        self.loads = 0

    def watcher(self, grid):
        """A watcher on a connection of its own (through the X server's abstract socket: see
        open_display), made anew when a connection was closed."""
        try:
            if self.dpy is not None:
                self.dpy.close()
        except Exception:
            pass
        try:
            self.dpy = open_display(self.xs.display)
            return Watcher(self.dpy, grid, nap=WATCH_NAP)
        except Exception as error:
            print("  (watching the screen failed once:", error, ")")
            return None

    def tiles_ready(self):
        return all((read_log(self.dir, r) or "").count("Command #7061 received") >= self.loads
                   for r in range(1, self.grid[0] * self.grid[1] + 1))

    def load(self, path, timeout=120):
        """Seconds until every window on the screen shows the new picture (None: not seen)."""
        for attempt in range(3):
            try:
                self.watch.mark()
            except Xlib.error.ConnectionClosedError:
                # This shared machine's X server now and then drops the watching connection
                # (not the tiles'): watch again on a new one.
                self.watch = wait_until(lambda: self.watcher(self.grid), 30, step=0.5)
                continue
            self.loads += 1
            self.ctl.send("7061 " + path, pause=0)
            try:
                took = self.watch.wait_all(timeout)
            except Xlib.error.ConnectionClosedError:
                took = None
            wait_until(self.tiles_ready, timeout)
            if took is not None or attempt == 2:
                return took
            self.watch = wait_until(lambda: self.watcher(self.grid), 30, step=0.5)
        return None

    def pan(self, timeout=60):
        self.watch.mark()
        self.ctl.send("6064", pause=0)  # pan left
        return self.watch.wait_all(timeout)

    def pids(self):
        return node_processes(self.job.program)

    def close(self):
        try:
            self.dpy.close()
        except Exception as error:
            print(f"  (the X server had gone: {error}; Xvfb status {self.xs.proc.poll()})")
        self.ctl.close()
        self.job.end()
        self.xs.stop()


def load_figures(grid, size, folder, repeats=5):
    files = [os.path.join(folder, f"p{size}-{k}.jpg") for k in (0, 1)]
    for k, path in enumerate(files):
        if not os.path.exists(path):
            make_jpeg(path, size, k)
    small = os.path.join(folder, "small.jpg")
    if not os.path.exists(small):
        make_jpeg(small, 256, 2)
    wall = WallJob(grid)
    try:
        pids = wall.pids()
        # The memory before: with a small picture shown, so that what the first drawing
        # brings in (the renderer's code and buffers) is not counted as the picture's.
        wall.load(small)
        time.sleep(1)
        before = sum(pss_kib(p) for p in pids)
        shared_before = sum(shared_pss_kib(p) for p in pids)
        # Decodes and loads in turn, so that both see the same moments of a busy machine.
        decodes, loads = [], []
        for i in range(repeats):
            decodes.append(decode_seconds(files[i % 2], runs=1))
            loads.append(wall.load(files[i % 2]))
        time.sleep(1)
        memory = (sum(pss_kib(p) for p in pids) - before) * 1024
        shared = (sum(shared_pss_kib(p) for p in pids) - shared_before) * 1024
        # An idle tile: nothing sent for a few seconds.
        cpu = {p: cpu_seconds(p) for p in pids}
        time.sleep(5)
        idle = max(cpu_seconds(p) - cpu[p] for p in pids) / 5
    finally:
        wall.close()
    decode = statistics.median(decodes)
    seen = [t for t in loads if t is not None]
    load = statistics.median(seen) if seen else float("nan")
    rgba = size * size * 4
    print(f"{grid[0]} x {grid[1]} wall, {size} x {size} JPEG ({rgba >> 20} MiB RGBA):")
    print(f"  load until every window shows it: {load * 1000:.0f} ms, one decode by pavix-check: "
          f"{decode * 1000:.0f} ms (medians of {len(seen)} and {len(decodes)}, in turn), ratio "
          f"{load / decode:.2f}")
    print(f"  job memory for the picture (PSS after the loads minus before): {memory >> 20} MiB "
          f"= {memory / rgba:.2f} x the RGBA picture; in shared memory: {shared >> 20} MiB = "
          f"{shared / rgba:.2f} x")
    print(f"  idle tile CPU (busiest process of the job over 5 s): {idle * 100:.2f} % of a core")
    sys.stdout.flush()


def huge_figures(folder):
    size = 32768
    path = os.path.join(folder, "p32768.jpg")
    start = time.monotonic()
    make_jpeg(path, size, 0)
    print(f"5 x 5 wall, 32768 x 32768 JPEG ({os.path.getsize(path) >> 20} MiB file, made in "
          f"{time.monotonic() - start:.0f} s, 4096 MiB RGBA):")
    decode = decode_seconds(path, runs=1)
    wall = WallJob((5, 5))
    try:
        processes = len(wall.pids())
        took = wall.load(path, timeout=600)
        ready = wall.tiles_ready()
        prepared = all("prepareImage: pixH = 32768" in (read_log(wall.dir, r) or "")
                       for r in range(1, 26))
        pan = wall.pan(timeout=300)
        alive = len(wall.pids())
    finally:
        wall.close()
    print(f"  load until every window on the screen shows it: "
          f"{'not seen' if took is None else f'{took:.1f} s'}, one decode by pavix-check: "
          f"{decode:.1f} s, ratio {(took or float('nan')) / decode:.2f}")
    print(f"  every tile loaded it: {ready and prepared}; pan until the picture changes: "
          f"{'not seen' if pan is None else f'{pan * 1000:.0f} ms'}; processes before and after: "
          f"{processes}, {alive}")
    os.remove(path)


def main():
    folder = tempfile.mkdtemp(prefix="picture-bench-files-")
    runs = [lambda: load_figures((5, 3), 4096, folder), lambda: load_figures((2, 2), 8192, folder)]
    if "--no-huge" not in sys.argv:
        runs.append(lambda: huge_figures(folder))
    try:
        for run in runs:
            try:
                run()
            except Exception as error:  # one failed figure does not take the others with it
                print(f"  failed: {type(error).__name__}: {error}")
    finally:
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
