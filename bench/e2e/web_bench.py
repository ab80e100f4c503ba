#!/usr/bin/python3
"""The web page against wallctl on one 2 x 2 wall, in one run: the controller without a window
but with its web page, the real node, headless chromium.

- From a drag event on the page's picture of the wall (its time in the browser) until every
  tile shows the moved picture, against `wallctl pan` (from its start) until the same, the two taking turns (median of 20 each). Without the
  node's view command the page's pan button stands in for the drag, and the figure says so.
- A drag of 2 s at 60 events a second: how long after the last event the wall shows its last
  position (it must not work through a backlog; median of 5 drags).
- The bytes of the page and its files.

    web_bench.py BUILD_DIR      (a Release build with tests)

Run it in a network namespace of its own:
    unshare -n sh -c 'ip link set lo up && python3 bench/e2e/web_bench.py build/bench'
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from wall_bench import Watcher  # noqa: E402  (sets up the paths of the wall tests)
from xserver import open_display  # noqa: E402

from testctl import wait_until  # noqa: E402
from wall import sample  # noqa: E402
from web_wall import WALLCTL, WebWall, chromium, close_browser, page_command  # noqa: E402

PAGE_LIMIT = 200 * 1024


def page_bytes(wall):
    token = wall.url.split("token=")[1]
    sizes = {}
    for path in ("/", "/wall.js", "/wall.css"):
        request = urllib.request.Request(wall.base + path,
                                         headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request, timeout=30) as response:
            sizes[path] = len(response.read())
    return sizes


# A drag on the page's picture of the wall, as pointer events the page takes.
DRAG = """
const canvas = document.getElementById('wall'), box = canvas.getBoundingClientRect();
const x = box.left + box.width / 2, y = box.top + box.height / 2;
const event = (type, dx) => canvas.dispatchEvent(new PointerEvent(type, {pointerId: 7,
    bubbles: true, cancelable: true, clientX: x + dx, clientY: y, button: 0, buttons: 1,
    pointerType: 'mouse', isPrimary: true}));
"""


def drag_once(driver, dx):
    """Drags by dx; returns the wall clock (s) of the move event."""
    return driver.execute_script(DRAG + "event('pointerdown', 0); const t = Date.now();"
                                 "event('pointermove', arguments[0]);"
                                 "event('pointerup', arguments[0]); return t;", dx) / 1000


def long_drag(driver, seconds=2.0, rate=60):
    """Moves the pointer one pixel right at `rate` events a second; returns the wall clock of
    the last event (ms) and the number of events."""
    return driver.execute_async_script(DRAG + """
const done = arguments[arguments.length - 1], count = Math.round(arguments[0] * arguments[1]);
event('pointerdown', 0);
let n = 0;
const timer = setInterval(() => {
  n += 1;
  event('pointermove', n);
  if (n === count) {
    clearInterval(timer);
    const last = Date.now();
    event('pointerup', n);
    done([last, count]);
  }
}, 1000 / arguments[1]);
""", seconds, rate)


def last_change(watch, settle=1.0, timeout=30):
    """Reads the rows until they have not changed for `settle` seconds; returns the wall clock
    (ms) of the last change."""
    rows = [watch.read(x, y) for x, y in watch.rows]
    changed = time.time()
    deadline = time.monotonic() + timeout
    while time.time() - changed < settle and time.monotonic() < deadline:
        now = [watch.read(x, y) for x, y in watch.rows]
        if now != rows:
            rows, changed = now, time.time()
        time.sleep(0.001)
    return changed * 1000


def main(repeats=20, drags=5):
    grid = (2, 2)
    with WebWall(grid=grid, screen=(1400, 1100)) as wall:
        sizes = page_bytes(wall)
        driver = chromium()
        try:
            driver.get(wall.url)
            if not wait_until(lambda: driver.find_element("id", "state").text, 20):
                raise SystemExit("the page did not load")
            if wall.ctl("start")[0] != 0:
                raise SystemExit("no session")
            if not wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                          for r in range(1, 5)), 120):
                raise SystemExit("the tile windows did not open")
            wall.ctl("--wait", "load", sample("png"))
            dpy = open_display(wall.xs.display)
            watch = Watcher(dpy, grid, nap=0.002)
            time.sleep(1)
            watch.mark()
            driver.execute_script("document.getElementById('wall').style.width = '400px';"
                                  "window.dispatchEvent(new Event('resize'));")
            views, answer = page_command(driver, "view 1 0 0")
            time.sleep(0.5)
            watch.mark()
            page_kind = "drag event" if views else "pan button (no view command yet)"
            times = {"page": [], "wallctl": []}
            for i in range(repeats * 2):
                time.sleep(0.25)
                watch.mark()
                kind = "page" if i % 2 == 0 else "wallctl"
                direction = 1 if (i // 2) % 2 == 0 else -1
                started = time.time()
                if kind == "page":
                    if views:
                        started = drag_once(driver, 20 * direction)
                    else:
                        driver.execute_script(
                            "document.querySelector(arguments[0]).click();",
                            "[data-command='pan left']" if direction > 0
                            else "[data-command='pan right']")
                else:
                    # The same way as the page's drag of the pair (pan left moves the
                    # picture right), so that the two never undo each other.
                    client = subprocess.Popen([WALLCTL, "-C", wall.dir, "pan",
                                               "left" if direction > 0 else "right"])
                waiting = time.time()
                took = watch.wait_all()
                if took is not None:
                    times[kind].append(waiting + took - started)
                if kind == "wallctl":
                    client.wait(timeout=30)

            backlog = None
            if views:
                lags = []
                for _ in range(drags):
                    time.sleep(0.5)
                    last_event, count = long_drag(driver)
                    lags.append(last_change(watch) - last_event)
                backlog = (statistics.median(lags), max(lags), count)
            dpy.close()
        finally:
            close_browser(driver)
        wall.ctl("stop")

    page, ctl = (statistics.median(times[k]) * 1000 for k in ("page", "wallctl"))
    print(f"2 x 2 wall, until every tile shows the moved picture, median of "
          f"{len(times['page'])} and {len(times['wallctl'])}:")
    print(f"  page, {page_kind}: {page:.1f} ms (max {max(times['page']) * 1000:.1f} ms)")
    print(f"  wallctl pan:  {ctl:.1f} ms (max {max(times['wallctl']) * 1000:.1f} ms)")
    print(f"  page / wallctl: {page / ctl:.2f} (limit 2)")
    if backlog is None:
        print(f"2 s drag at 60 events a second: not measured, the wall takes no views ({answer})")
    else:
        print(f"2 s drag at 60 events a second ({backlog[2]} events), median of {drags}: the "
              f"last position shows {backlog[0]:.0f} ms after the last event (max "
              f"{backlog[1]:.0f} ms; limit 60 ms)")
    total = sum(sizes.values())
    print(f"page and its files: {total} bytes ({json.dumps(sizes)}), limit {PAGE_LIMIT}: "
          f"{'within' if total < PAGE_LIMIT else 'OVER'}")


if __name__ == "__main__":
    main()
