"""The whole wall for end-to-end tests: the real controller driven through its own widgets
(tests/controller/driver.cpp in --follow mode), the system's mpiexec and the real pavix with
windows, on a private X server. Everything a Wall starts is ended by close()."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageGrab

from testctl import node_processes, read_log, recorded_statuses, wait_until
from xserver import XServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "controller"))
import qdrive  # noqa: E402  (the transcript's log dumps)
BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
BIN = os.path.abspath(os.path.join(BUILD, "bin"))
PAVIX = os.path.join(BIN, "pavix")
DRIVER = os.path.join(BIN, "quellin_driven")
SAMPLES = os.path.join(BIN, "samples")
TILE = 200  # the size of a tile window on one screen


def sample(ext):
    return os.path.join(SAMPLES, "wall-sample." + ext)


class Wall:
    def __init__(self, grid=(2, 2), image=None, screen=(1400, 1100), zoom_step=25,
                 pan_step=20):
        self.dir = tempfile.mkdtemp(prefix="wall-e2e-")
        self.grid = grid
        self.xs = XServer(*screen)
        self.script = os.path.join(self.dir, "steps.txt")
        self.transcript = os.path.join(self.dir, "transcript.txt")
        self.echoes = 0
        self.starts = 0
        self.proc = None
        try:
            self._prepare(image or sample("png"), zoom_step, pan_step)
            self._start_driver()
            self.step("move 700 0")  # out of the way of the tile windows
            self.sync()
        except BaseException:
            self.close()
            raise

    def _prepare(self, image, zoom_step, pan_step):
        shutil.copy(os.path.join(BIN, "project2.glade"), self.dir)
        # The node program, wrapped so that every process leaves its exit status behind. The
        # wrapper then ends as the node did, by the same signal, since the launcher treats a
        # process killed by a signal otherwise than one that exits.
        self.node = os.path.join(self.dir, "pavix-recording")
        with open(self.node, "w") as f:
            f.write(f'#!/bin/sh\n"{PAVIX}" "$@"\nstatus=$?\n'
                    f'echo $status > "status.$PMI_RANK"\n'
                    f'[ $status -gt 128 ] && kill -$((status - 128)) $$\nexit $status\n')
        os.chmod(self.node, 0o755)
        with open(os.path.join(self.dir, "conf"), "w") as f:
            f.write(f"MPI:{shutil.which('mpiexec')}\nCMD:{self.node}\n"
                    f"GRI:{self.grid[0]} {self.grid[1]}\nFLS:0\nIMG:{image}\n"
                    f"ZOM: {zoom_step}\nPAN: {pan_step}\n")
        open(self.script, "w").close()

    def _driver_environment(self):
        environment = self.xs.env()
        # Processes under mpiexec inherit this; the controller's own leaks are checked by the
        # controller's tests.
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        environment["NO_AT_BRIDGE"] = "1"
        environment["XDG_DATA_HOME"] = os.path.join(self.dir, ".local")
        return environment

    def _start_driver(self, preexec_fn=None):
        with open(os.path.join(self.dir, "quellin.stdout"), "wb") as out, \
                open(os.path.join(self.dir, "quellin.stderr"), "wb") as err:
            self.proc = subprocess.Popen([DRIVER, "--follow", self.script, self.transcript],
                                         cwd=self.dir, env=self._driver_environment(),
                                         stdout=out, stderr=err, start_new_session=True,
                                         preexec_fn=preexec_fn)

    # --- the operator -------------------------------------------------------------------

    def step(self, line):
        with open(self.script, "a") as f:
            f.write(line + "\n")

    def transcript_lines(self):
        try:
            with open(self.transcript, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def sync(self, timeout=60):
        """Waits until every step so far has been taken; returns the transcript."""
        self.echoes += 1
        marker = f"ECHO sync {self.echoes}"
        self.step(f"echo sync {self.echoes}")
        if not wait_until(lambda: marker in self.transcript_lines() or
                          self.proc.poll() is not None, timeout):
            raise AssertionError("the controller did not take its steps: " +
                                 repr(self.transcript_lines()[-5:]))
        if marker not in self.transcript_lines():
            raise AssertionError(f"the controller ended ({self.proc.returncode}): " +
                                 repr(self.transcript_lines()[-5:]))
        return self.transcript_lines()

    def click(self, name):
        self.step("click " + name)

    def state(self):
        """The session state as the controller has it (2 = active)."""
        self.step("state")
        lines = [l for l in self.sync() if l.startswith("STATE ")]
        return int(lines[-1].split()[1])

    def start(self, timeout=90):
        """Presses start and waits for the relay and every tile window."""
        self.starts += 1
        self.click("start")
        self.sync(timeout=timeout)
        if self.state() != 2:
            raise AssertionError("no session: " + repr(self.transcript_lines()[-8:]))
        tiles = range(1, self.tiles() + 1)
        if not wait_until(lambda: all(self.log(r).count("reshape:") >= self.starts
                                      for r in tiles), timeout):
            raise AssertionError("the tile windows did not open")

    def log_view(self):
        """The controller's log view now: [(colour, text)]."""
        self.step("log")
        return qdrive.Run(0, self.sync(), self.dir, "", 0).logs()[-1]

    def stop(self):
        self.click("stop")
        self.sync()

    # --- the display side ---------------------------------------------------------------

    def tiles(self):
        return self.grid[0] * self.grid[1]

    def log(self, rank):
        return read_log(self.dir, rank) or ""

    def session_log(self):
        with open(os.path.join(self.dir, "sessionlog.txt"), errors="replace") as f:
            return f.read()

    def node_pids(self):
        return node_processes(PAVIX)

    def statuses(self):
        return recorded_statuses(self.dir)

    def clear_statuses(self):
        for name in os.listdir(self.dir):
            if name.startswith("status."):
                os.remove(os.path.join(self.dir, name))

    def screen(self):
        return ImageGrab.grab(xdisplay=self.xs.display).convert("RGB")

    def wall_box(self):
        """The screen area of the whole wall (the windows sit side by side)."""
        w, h = self.grid
        return (100, 400 - (h - 1) * TILE, 100 + w * TILE, 400 + TILE)

    def expected(self, image_path, zoom=1.0, pan=(0.0, 0.0)):
        """The wall as the tiles draw it: the image scaled to the whole wall and grown by the
        zoom from its lower-left corner at the pan offset; black where it does not reach."""
        image = Image.open(image_path).convert("RGB")
        iw, ih = image.size
        ww, wh = self.grid[0] * TILE, self.grid[1] * TILE
        zx, zy = ww * zoom / iw, wh * zoom / ih
        source = image.load()
        out = Image.new("RGB", (ww, wh))
        target = out.load()
        columns = [int((x + 0.5 - pan[0]) // zx) for x in range(ww)]
        for y in range(wh):  # y counted upward from the wall's bottom
            iy = int((y + 0.5 - pan[1]) // zy)
            if not 0 <= iy < ih:
                continue
            row = ih - 1 - iy
            for x, ix in enumerate(columns):
                if 0 <= ix < iw:
                    target[x, wh - 1 - y] = source[ix, row]
        return out

    def wall_matches(self, expected, tolerance=3, allowed=0.01):
        """Whether the screen shows `expected` on the wall, within `tolerance` per channel on
        all but `allowed` of the pixels (edges of scaled pixels may round either way)."""
        shot = self.screen().crop(self.wall_box())
        diff = ImageChops.difference(shot, expected).convert("L").point(
            lambda v: 255 if v > tolerance else 0)
        wrong = diff.histogram()[255]
        self.last_wrong = wrong / (expected.width * expected.height)
        return self.last_wrong <= allowed

    def wait_for_wall(self, expected, timeout=30, **kw):
        if not wait_until(lambda: self.wall_matches(expected, **kw), timeout, step=0.2):
            path = os.path.join(tempfile.gettempdir(), "wall-e2e-last.png")
            self.screen().save(path)
            raise AssertionError(f"the wall does not show the expected picture "
                                 f"({self.last_wrong:.1%} of the pixels differ; see {path})")

    # --- the end ------------------------------------------------------------------------

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=10)
        for pid in self.node_pids():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        subprocess.run(["pkill", "-9", "-f", self.node], check=False)
        self.xs.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
