#!/usr/bin/python3
"""An idle wall and a pan, for this build and a reference build in the same run: the CPU and
the context switches (wake-ups) of the whole job over 20 s of idling on a 5 x 5 wall of one
machine, and on a 2 x 2 wall the time from a pan command until every window shows the change
(through a stand-in controller, the screen watched from outside).

    idle_bench.py BUILD_DIR [REFERENCE_BUILD_DIR]     (Release builds)

Run it in a network namespace of its own, as picture_bench.py.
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
from testctl import wait_until  # noqa: E402
from picture_bench import TICKS, WallJob  # noqa: E402

IDLE_SECONDS = 20


def job_figures(pids):
    """CPU seconds and context switches of every thread of the processes so far."""
    cpu, switches = 0.0, 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / TICKS
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    for line in f:
                        if line.split(":")[0] in ("voluntary_ctxt_switches",
                                                  "nonvoluntary_ctxt_switches"):
                            switches += int(line.split()[1])
        except OSError:
            pass
    return cpu, switches


def measure(build, picture):
    picture_bench.PAVIX = os.path.join(os.path.abspath(build), "bin", "pavix")
    figures = {}
    wall = WallJob((5, 5))
    try:
        wall.load(picture)
        time.sleep(2)
        pids = wall.pids()
        before = job_figures(pids)
        time.sleep(IDLE_SECONDS)
        after = job_figures(pids)
        figures["idle_cpu"] = (after[0] - before[0]) / IDLE_SECONDS
        figures["idle_wakeups"] = (after[1] - before[1]) / IDLE_SECONDS
    finally:
        wall.close()
    wall = WallJob((2, 2))
    try:
        wall.load(picture)
        time.sleep(1)
        pans = []
        for _ in range(20):
            time.sleep(0.2)
            try:
                took = wall.pan()
            except Xlib.error.ConnectionClosedError:
                # This shared machine's X server now and then drops the watching connection.
                wall.watch = wait_until(lambda: wall.watcher((2, 2)), 30, step=0.5)
                continue
            if took is not None:
                pans.append(took)
        figures["pan"] = statistics.median(pans) if pans else float("nan")
    finally:
        wall.close()
    return figures


def main():
    builds = [b for b in sys.argv[1:3]]
    folder = tempfile.mkdtemp(prefix="idle-bench-")
    picture = os.path.join(folder, "p.jpg")
    picture_bench.make_jpeg(picture, 1024, 0)
    results = [(b, measure(b, picture)) for b in builds]
    os.system(f"rm -rf {folder}")
    print(f"idle 5 x 5 wall over {IDLE_SECONDS} s (whole job: 26 processes, every thread); "
          "pan until every window of a 2 x 2 wall changes (median of 20)")
    for build, f in results:
        print(f"  {build}: idle CPU {f['idle_cpu'] * 100:.2f} % of a core, "
              f"{f['idle_wakeups']:.1f} context switches/s; pan {f['pan'] * 1000:.1f} ms")
    if len(results) == 2:
        new, ref = results[0][1], results[1][1]
        print(f"  ratios this / reference: idle CPU {new['idle_cpu'] / max(ref['idle_cpu'], 1e-9):.3f}, "
              f"wake-ups {new['idle_wakeups'] / max(ref['idle_wakeups'], 1e-9):.4f}, "
              f"pan {new['pan'] / ref['pan']:.2f}")


if __name__ == "__main__":
    main()
