#!/usr/bin/python3
"""Pyramids (tiled TIFFs with reduced levels) on a wall of one machine, watched from outside,
each figure against a reference measured in the same run:

- a 131072 x 131072 pyramid BigTIFF (64 GiB of RGBA) on a 5 x 5 wall: the first picture on every
  window after the load, against the load of a 256 x 256 JPEG; a zoom to full detail (one
  picture pixel on 2 x 2 window pixels) at several places: the first change on every window
  (the coarser picture) and the last (full detail), medians; the job's memory against the
  tile cache plus the windows;
- the same pattern as a 32768 x 32768 pyramid against the same picture as a 32768 x 32768 JPEG
  on the 5 x 5 wall: the first picture on every window.

    pyramid_bench.py BUILD_DIR [--no-huge]     (a Release build)

The pictures are made once in BUILD_DIR/bench-pyramids by make_pattern_picture (libvips: bands
of x and y enlarged, a 16-pixel checker repeated, streamed into `tiffsave --tile --pyramid
--bigtiff` or `jpegsave`) from a pattern that shows where one is at every zoom: making them
needs little memory (about 7 minutes for 131072² here). Run it in a network namespace of its own, as
picture_bench.py.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build"))
sys.path[:0] = [HERE, os.path.join(HERE, "../../tests/support")]

from picture_bench import WallJob, make_jpeg  # noqa: E402
from wall_bench import pss_kib  # noqa: E402

FOLDER = os.path.join(BUILD, "bench-pyramids")
CACHE_MIB = 1024  # the node's default tile cache
WINDOW = 200


def make(size, target, kind):
    """The pattern picture of size x size as a pyramid BigTIFF or a JPEG, made once (the
    program streams the generated pixels into the file)."""
    if os.path.exists(target):
        return 0.0
    start = time.monotonic()
    partial = target + ".part"
    subprocess.run([os.path.join(BUILD, "bin", "make_pattern_picture"), str(size), kind, partial],
                   check=True, timeout=7200)
    os.rename(partial, target)
    return time.monotonic() - start


def small_jpeg():
    small = os.path.join(FOLDER, "small.jpg")
    if not os.path.exists(small):
        make_jpeg(small, 256, 2)
    return small


def job_pss_mib(wall):
    return sum(pss_kib(p) for p in wall.pids()) / 1024


def first_picture(wall, path, timeout=120):
    took = wall.load(path, timeout=timeout)
    return float("nan") if took is None else took


def settle(wall, quiet=0.5, timeout=60):
    """Seconds from now until no window has changed for `quiet` seconds (the last change)."""
    start = time.monotonic()
    last = start
    wall.watch.mark()
    while time.monotonic() - start < timeout:
        before = list(wall.watch.seen)
        wall.watch.mark()
        if wall.watch.seen != before:
            last = time.monotonic()
        elif time.monotonic() - last >= quiet:
            break
        time.sleep(0.002)
    return last - start


def zoom_to_full_detail(wall, size, grid, spots):
    """Zooms to full detail at each spot (a pan offset along x, in window pixels): the first
    change on every window and the last, each a list."""
    wall_width = grid[0] * WINDOW
    full = 2.0 * size / wall_width  # one picture pixel on 2 x 2 window pixels
    firsts, lasts = [], []
    for pan_x in spots:
        wall.ctl.send("5063", pause=0.2)  # zoom reset
        wall.ctl.send("6065", pause=0.2)  # pan centre
        if pan_x:
            # The pan first (at zoom 1 it moves the picture off the wall), then the zoom.
            wall.ctl.send("5072 %.0f" % abs(pan_x), pause=0.1)
            wall.ctl.send("6064" if pan_x > 0 else "6063", pause=0.1)
        settle(wall)
        wall.ctl.send("5071 %.2f" % ((full - 1) * 100), pause=0.1)
        wall.watch.mark()
        wall.ctl.send("5061", pause=0)  # zoom in: to full detail in one press
        first = wall.watch.wait_all(60)
        rest = settle(wall)
        firsts.append(float("nan") if first is None else first)
        lasts.append((first or 0) + rest)
    return firsts, lasts


def huge(grid=(5, 5)):
    size = 131072
    path = os.path.join(FOLDER, "p131072.tif")
    made = make(size, path, "pyramid")
    print(f"{size} x {size} pyramid BigTIFF ({os.path.getsize(path) >> 20} MiB file"
          f"{f', made in {made:.0f} s' if made else ''}, {size * size * 4 >> 30} GiB RGBA), "
          f"{grid[0]} x {grid[1]} wall of {WINDOW} x {WINDOW} windows:")
    small = small_jpeg()
    wall = WallJob(grid)
    try:
        references, firsts = [], []
        for _ in range(3):
            references.append(first_picture(wall, small))
            firsts.append(first_picture(wall, path))
        memory_before = job_pss_mib(wall)
        spots = [0, -20000, -61000, -130000, -200000]  # pan offsets at full detail
        zoom_first, zoom_last = zoom_to_full_detail(wall, size, grid, spots)
        memory_after = job_pss_mib(wall)
    finally:
        wall.close()
    reference = statistics.median(references)
    first = statistics.median(firsts)
    windows_mib = grid[0] * grid[1] * WINDOW * WINDOW * 4 * 3 / 2**20  # frame, back and front
    print(f"  first picture on every window: {first * 1000:.0f} ms (median of {len(firsts)}); "
          f"a 256 x 256 JPEG: {reference * 1000:.0f} ms; ratio {first / reference:.2f}")
    print(f"  zoom to full detail: coarser picture on every window {statistics.median(zoom_first) * 1000:.0f} ms, "
          f"full detail (the last change) {statistics.median(zoom_last) * 1000:.0f} ms "
          f"(medians of {len(spots)})")
    print(f"  job memory (PSS): {memory_before:.0f} MiB after the loads, {memory_after:.0f} MiB "
          f"after the zooms; tile cache {CACHE_MIB} MiB + windows {windows_mib:.0f} MiB")
    sys.stdout.flush()


def pyramid_against_jpeg(grid=(5, 5)):
    size = 32768
    tif = os.path.join(FOLDER, "p32768.tif")
    jpg = os.path.join(FOLDER, "p32768.jpg")
    make(size, tif, "pyramid")
    make(size, jpg, "jpeg")
    small = small_jpeg()
    wall = WallJob(grid)
    try:
        first_picture(wall, small)
        jpeg_load = first_picture(wall, jpg, timeout=600)
        pyramids = []
        for _ in range(3):  # each load after another picture, so that the screen changes
            first_picture(wall, small)
            pyramids.append(first_picture(wall, tif))
    finally:
        wall.close()
    pyramid = statistics.median(pyramids)
    print(f"{size} x {size}, {grid[0]} x {grid[1]} wall: first picture of the pyramid "
          f"{pyramid * 1000:.0f} ms (median of 3), of the JPEG {jpeg_load:.1f} s; ratio "
          f"{pyramid / jpeg_load:.3f}")
    sys.stdout.flush()


def main():
    os.makedirs(FOLDER, exist_ok=True)
    runs = [pyramid_against_jpeg]
    if "--no-huge" not in sys.argv:
        runs.append(huge)
    for run in runs:
        try:
            run()
        except Exception as error:  # one failed figure does not take the others with it
            print(f"  failed: {type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
