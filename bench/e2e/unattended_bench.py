#!/usr/bin/python3
"""A wall without an operator, watched from outside:

1. Recovery on a supervised 2 x 2 wall (`quellin --headless --supervise`): from killing a tile
   until every tile window shows the picture again, less the back-off the controller waited
   (from its log). Reference, same run: a start and a load by hand (`wallctl start`, then
   `wallctl load`) until every window shows the picture.
2. A slideshow change on a 5 x 3 wall of 4096 x 4096 JPEGs: from its due time until every tile
   window shows the next picture, which the tiles prepared while the one before was on show.
   The controller sends such a change ahead of its time with the lead in its text; the due
   time is when its log line is seen, read from outside, plus that lead (a change loaded
   instead: when its line is seen). A tile that shows the change well before then is counted.
   Reference, same run: one decode of the same file by pavix-check.

    unattended_bench.py BUILD_DIR      (a Release build with tests)

Run it in a network namespace of its own: unshare -n sh -c 'ip link set lo up && python3
bench/e2e/unattended_bench.py build/bench'.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from wall_bench import BUILD, Watcher  # noqa: E402  (sets up the paths of the wall tests)
from picture_bench import decode_seconds, make_jpeg, WATCH_NAP  # noqa: E402
import Xlib.error  # noqa: E402
from xserver import open_display  # noqa: E402

from test_unattended import SupervisedWall, output  # noqa: E402
from test_wallctl import HeadlessWall  # noqa: E402
from testctl import wait_until  # noqa: E402
from wall import sample  # noqa: E402


class SteadyWatcher(Watcher):
    """A Watcher that opens its display connection again when the virtual X server drops it,
    as it now and then does with a connection that reads the screen."""

    def __init__(self, name, grid, nap=0.0):
        self.name = name
        super().__init__(open_display(name), grid, nap)

    def read(self, x, y):
        for _ in range(3):
            try:
                return super().read(x, y)
            except Xlib.error.ConnectionClosedError:
                self.root = open_display(self.name).screen().root
        raise SystemExit("the X server keeps dropping the connection that reads the screen")


def rows_now(watch):
    return [watch.read(x, y) for x, y in watch.rows]


def until_rows(watch, wanted, timeout, equal=True):
    """Seconds until the watched rows equal (or differ from) `wanted`; None on a timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if (rows_now(watch) == wanted) == equal:
            return time.monotonic() - start
        time.sleep(WATCH_NAP)
    return None


def settled_picture(watch, timeout=120):
    """The rows once every window shows a picture (not the black of a window that has drawn
    none yet, which is also the screen's own colour where no window is) and they stay the same
    for a second."""
    start = time.monotonic()
    last = None
    while time.monotonic() - start < timeout:
        rows = rows_now(watch)
        if rows == last and all(any(row) for row in rows):
            return rows
        last = rows
        time.sleep(1)
    raise SystemExit("the supervised wall did not show its picture")


def recovery(kills=3, starts=3):
    grid = (2, 2)
    with SupervisedWall(grid=grid, screen=(1400, 1100)) as wall:
        if not wait_until(lambda: "the session is active" in output(wall), 120):
            raise SystemExit("the supervised session did not start")
        watch = SteadyWatcher(wall.xs.display, grid)
        # The windows are black until the picture is on them, as is the screen around them: a
        # killed window cannot be seen to go before then.
        picture = settled_picture(watch)
        results = []
        for kill in range(kills):
            backoffs_before = len(re.findall(r"again in (\d+) s", output(wall)))
            pids = wall.node_pids()
            started = time.monotonic()
            os.kill(pids[-1], signal.SIGKILL)
            if until_rows(watch, picture, 30, equal=False) is None:
                raise SystemExit("the killed tile's window did not go:\n" + output(wall)[-3000:])
            if until_rows(watch, picture, 120) is None:
                now = rows_now(watch)
                raise SystemExit(f"the picture did not come back (windows that differ: "
                                 f"{[i for i, row in enumerate(now) if row != picture[i]]}, "
                                 f"black: {[i for i, row in enumerate(now) if not any(row)]}):\n"
                                 + output(wall)[-3000:])
            took = time.monotonic() - started
            waits = [int(w) for w in re.findall(r"again in (\d+) s", output(wall))]
            backoff = waits[backoffs_before] if len(waits) > backoffs_before else 0
            results.append((took, backoff))
            time.sleep(2)
        # By hand, in the same run: stop (which ends the supervision), start, load.
        manual = []
        for _ in range(starts):
            wall.ctl("stop")
            time.sleep(1)
            started = time.monotonic()
            wall.ctl("start")
            wall.ctl("load", sample("png"))
            if until_rows(watch, picture, 120) is None:
                raise SystemExit("the picture did not show after a start by hand")
            manual.append(time.monotonic() - started)
        wall.ctl("stop")
        wall.ctl("quit")
    return results, manual


SWITCH_SENT = re.compile(r"Command '7063(?: \+(\d+))?' sent")


def sent_changes(wall):
    """The controller's lines of changes sent so far: the leads of the switches to a prepared
    picture (in ms; '' for one shown at once) and the number of loads."""
    text = output(wall)
    return SWITCH_SENT.findall(text), text.count("Command '7061 ")


def slideshow_change(changes=6, every=6):
    folder = tempfile.mkdtemp(prefix="wall-bench-show-")
    try:
        return slideshow_change_in(folder, changes, every)
    finally:
        shutil.rmtree(folder, ignore_errors=True)  # 4096 x 4096 JPEGs: also after a failure


def slideshow_change_in(folder, changes, every):
    grid = (5, 3)
    paths = []
    for seed in range(3):
        path = os.path.join(folder, f"p{seed}.jpg")
        make_jpeg(path, 4096, seed + 1)
        paths.append(path)
    decode = decode_seconds(paths[1])
    times, redraws, early = [], [], 0
    with HeadlessWall(grid=grid, screen=(1400, 1100)) as wall:
        wall.ctl("start")
        if not wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                      for r in range(1, 16)), 120):
            raise SystemExit("the 5 x 3 wall did not open")
        watch = SteadyWatcher(wall.xs.display, grid, nap=WATCH_NAP)
        wall.ctl("show", folder, "--every", str(every))
        if watch.wait_all(timeout=120) is None:
            raise SystemExit("the first picture did not show")
        loads = 0
        for _ in range(changes):
            before = sent_changes(wall)
            watch.mark()
            if not wait_until(lambda: sent_changes(wall) != before, every * 3, step=0.001):
                raise SystemExit("no change came")
            seen = time.monotonic()
            switches, loaded = sent_changes(wall)
            new = switches[len(before[0]):]
            due = seen + (int(new[0]) / 1000 if new and new[0] else 0)
            while time.monotonic() < due - 0.01:  # nothing shows before its time
                if rows_now(watch) != watch.seen:
                    early += 1
                    break
                time.sleep(WATCH_NAP)
            start = time.monotonic()
            took = watch.wait_all(timeout=120)
            if took is None:
                raise SystemExit("a change did not show")
            times.append(start + took - due)
            loads += loaded - before[1]
        wall.ctl("show", "stop")
        # The wall's own redraw, measured the same way: a zoom, from the controller's line of
        # it until every tile shows the new view.
        for _ in range(changes):
            time.sleep(1)
            before = output(wall).count("Command '5061' sent")
            watch.mark()
            subprocess.Popen([os.path.join(BUILD, "bin", "wallctl"), "-C", wall.dir, "zoom", "in"])
            if not wait_until(lambda: output(wall).count("Command '5061' sent") > before, 30,
                              step=0.001):
                raise SystemExit("no zoom came")
            sent = time.monotonic()
            if watch.wait_all(timeout=60) is None:
                raise SystemExit(f"a zoom did not show on every window: {rows_now(watch)}")
            redraws.append(time.monotonic() - sent)
        wall.ctl("stop")
        wall.ctl("quit")
    return times, decode, loads, redraws, early


def main():
    results, manual = recovery()
    print("Recovery after a killed tile, 2 x 2 wall (seconds):")
    for took, backoff in results:
        print(f"  back on every tile after {took:.2f} s, back-off {backoff} s: "
              f"{took - backoff:.2f} s beyond it")
    beyond = statistics.median(t - b for t, b in results)
    hand = statistics.median(manual)
    print(f"  median beyond the back-off {beyond:.2f} s; a start and load by hand "
          f"{hand:.2f} s (median of {len(manual)}); ratio {beyond / hand:.2f}")
    times, decode, loads, redraws, early = slideshow_change()
    change = statistics.median(times)
    print("Slideshow change, 5 x 3 wall, 4096^2 JPEGs:")
    print(f"  due time until every tile shows it: {change * 1000:.0f} ms (median of "
          f"{len(times)}, each {', '.join(f'{t * 1000:.0f}' for t in times)}; {loads} of them "
          f"loaded instead of prepared; {early} seen before their time); one decode by "
          f"pavix-check {decode * 1000:.0f} ms; ratio {change / decode:.3f}")
    redraw = statistics.median(redraws)
    print(f"  the wall's redraw of a zoom, measured the same way: {redraw * 1000:.0f} ms (median "
          f"of {len(redraws)}); the change is {change / redraw:.2f} of it")


if __name__ == "__main__":
    main()
