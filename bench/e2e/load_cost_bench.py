#!/usr/bin/python3
"""The same large JPEG loaded several times in a row on a 2 x 2 wall of one machine: time
until every tile window shows it, and the CPU time and page faults of the reading tile (the
machine's first tile) for each load, against one decode by pavix-check in the same run.

    load_cost_bench.py BUILD_DIR [PICTURE.jpg] [--loads N]     (a Release build)

Without a picture it makes a 24000 x 16000 photo-like JPEG. Run it in a network namespace of
its own, as picture_bench.py.
"""

import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "../../tests/support")]

from picture_bench import TICKS, WallJob, decode_seconds, photo_like  # noqa: E402
from PIL import Image  # noqa: E402


def make_picture(path, width=24000, height=16000, part=8000):
    tile = photo_like(part, 1)
    picture = Image.new("RGB", (width, height))
    turns = [None, Image.FLIP_LEFT_RIGHT, Image.FLIP_TOP_BOTTOM, Image.ROTATE_180]
    for y in range(0, height, part):
        for x in range(0, width, part):
            turn = turns[(x // part + 3 * (y // part)) % 4]
            picture.paste(tile if turn is None else tile.transpose(turn), (x, y))
    del tile
    picture.save(path, quality=90)


def process_figures(pid):
    """CPU seconds (user, system) and page faults (minor, major) of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) / TICKS, int(fields[12]) / TICKS, int(fields[7]), int(fields[9]))


def world_rank(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"PMI_RANK="):
                return int(item.split(b"=", 1)[1])
    return -1


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    loads = int(sys.argv[sys.argv.index("--loads") + 1]) if "--loads" in sys.argv else 4
    if "--loads" in sys.argv:
        args.remove(str(loads))
    folder = tempfile.mkdtemp(prefix="load-cost-bench-")
    picture = args[1] if len(args) > 1 else os.path.join(folder, "p24000x16000.jpg")
    try:
        if not os.path.exists(picture):
            make_picture(picture)
        decode = decode_seconds(picture, runs=1)
        wall = WallJob((2, 2))
        try:
            reader = next(p for p in wall.pids() if world_rank(p) == 1)
            rows = []
            for i in range(loads):
                wall.ctl.collect(timeout=0.2)  # the relay's lines: a full socket would stop it
                if i > 0:
                    # The same picture again: moved first (not watched), so that the load shows
                    # as a change.
                    wall.ctl.send("6064", pause=0)
                    time.sleep(0.5)
                before = process_figures(reader)
                start = time.monotonic()
                shown = wall.load(picture, timeout=300)
                ready = time.monotonic() - start
                time.sleep(0.5)  # the previous picture's memory is given back after the load
                after = process_figures(reader)
                rows.append((shown, ready) + tuple(a - b for a, b in zip(after, before)))
        finally:
            wall.close()
    finally:
        os.system(f"rm -rf {folder}")
    print(f"2 x 2 wall, the same JPEG loaded {loads} times; one decode by pavix-check: "
          f"{decode:.2f} s")
    print("  load  shown(s)  ready(s)  reader user(s)  sys(s)  minor faults  major faults")
    for i, (shown, ready, user, system, minor, major) in enumerate(rows, 1):
        seen = "not seen" if shown is None else f"{shown:.2f}"
        print(f"  {i:4d}  {seen:>8}  {ready:8.2f}  {user:14.2f}  {system:6.2f}  {minor:12d}  "
              f"{major:12d}")
    shown = [r[0] for r in rows if r[0] is not None]
    cpu = [r[2] + r[3] for r in rows]
    if shown:
        print(f"  slowest / fastest load until shown: {max(shown) / min(shown):.2f}; "
              f"median {statistics.median(shown) / decode:.2f} x one decode")
    print(f"  reading tile CPU, most / least: {max(cpu) / max(min(cpu), 1e-9):.2f}")


if __name__ == "__main__":
    main()
