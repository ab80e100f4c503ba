"""The Debian package: `cpack -G DEB` in this build tree, its dependencies and contents, its
systemd unit checked offline, and the programs run from the package's tree unpacked into a
temporary root. The package is never installed on the machine and no service is enabled."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from testctl import wait_until
from xserver import XServer

BUILD = os.environ["WALL_BUILD_DIR"]
CPACK = os.environ.get("WALL_CPACK", "cpack")
UNIT = "usr/lib/systemd/system/tiled-wall.service"
DATA = "usr/share/tiled-wall"
EXPECTED_FILES = {
    "usr/bin/quellin", "usr/bin/wallctl", "usr/bin/pavix", "usr/bin/pavix-check", UNIT,
    "usr/share/doc/tiled-wall/README.md", DATA + "/project2.glade",
    *(f"{DATA}/samples/wall-sample.{ext}" for ext in ("ppm", "bmp", "png", "jpg", "gif"))}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="wall-deb-")
        out = os.path.join(cls.tmp, "out")
        subprocess.run([CPACK, "-G", "DEB", "-B", out], cwd=BUILD, check=True,
                       stdout=subprocess.DEVNULL, timeout=240)
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_control_data_and_contents(self):
        info = subprocess.run(["dpkg-deb", "-I", self.deb], capture_output=True, text=True,
                              check=True).stdout
        fields = dict(l.strip().split(": ", 1) for l in info.splitlines()
                      if ": " in l and not l.startswith("  "))
        self.assertEqual(fields["Package"], "tiled-wall")
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        for needed in ("mpich", "libmpich12", "libgtk2.0-0", "libglade2-0", "libpng16-16",
                       "libjpeg62-turbo", "libgif7", "libglut3.12"):
            self.assertIn(needed, depends)
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = {l.split()[5][2:] for l in listing.splitlines() if not l.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        for program in ("quellin", "wallctl", "pavix", "pavix-check"):
            self.assertTrue(os.access(os.path.join(self.root, "usr/bin", program), os.X_OK))

    def test_unit_verifies(self):
        with open(os.path.join(self.root, UNIT)) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/quellin --headless --supervise --web 127.0.0.1:8080\n",
                      unit)
        self.assertIn("StateDirectory=tiled-wall\n", unit)
        self.assertIn("WorkingDirectory=/var/lib/tiled-wall\n", unit)
        # The machine's own targets, copied into the temporary root, are what the unit refers
        # to; the unit's programs are looked for in that root too.
        units = os.path.join(self.root, "usr/lib/systemd/system")
        for target in glob.glob("/usr/lib/systemd/system/*.target"):
            if not os.path.exists(os.path.join(units, os.path.basename(target))):
                shutil.copy(target, units)
        r = subprocess.run(["systemd-analyze", "verify", "--root=" + self.root, "/" + UNIT],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_tree_runs_from_a_temporary_root(self):
        bin_dir = os.path.join(self.root, "usr/bin")
        sample = os.path.join(self.root, DATA, "samples/wall-sample.png")
        checked = subprocess.run([os.path.join(bin_dir, "pavix-check"), sample],
                                 capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)

        # A controller without a window in a state folder of its own, as the unit runs it:
        # its first conf names the package's node program and sample picture.
        state = os.path.join(self.tmp, "state")
        os.mkdir(state)
        wallctl = os.path.join(bin_dir, "wallctl")
        with XServer() as xs:
            env = xs.env()
            with open(os.path.join(state, "quellin.log"), "wb") as log:
                proc = subprocess.Popen([os.path.join(bin_dir, "quellin"), "--headless"],
                                        cwd=state, env=env, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
            try:
                self.assertTrue(wait_until(
                    lambda: os.path.exists(os.path.join(state, "quellin.sock")) and
                    os.path.exists(os.path.join(state, "conf")) and
                    os.path.getsize(os.path.join(state, "conf")) > 0, 30))
                with open(os.path.join(state, "conf")) as f:
                    values = {l[:4]: l[4:] for l in f.read().splitlines()
                              if not l.startswith("#")}
                self.assertEqual(values["CMD:"], os.path.join(bin_dir, "pavix"))
                self.assertEqual(values["IMG:"], sample)

                def ctl(*args):
                    return subprocess.run([wallctl, "-C", state, *args], capture_output=True,
                                          text=True, timeout=120)
                self.assertEqual(ctl("start", "1", "1", "window").returncode, 0)
                r = ctl("--wait", "load", sample)
                self.assertEqual(r.returncode, 0, r.stderr)
                tiles = json.loads(ctl("status").stdout)["tiles"]
                self.assertEqual([t["outcome"] for t in tiles], ["shown"])
                self.assertEqual(ctl("stop").returncode, 0)
                self.assertEqual(ctl("quit").returncode, 0)
                self.assertEqual(proc.wait(timeout=30), 0)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, 9)
                    proc.wait(timeout=10)

            # The window finds the package's interface file when its folder has none.
            window_dir = os.path.join(self.tmp, "window")
            os.mkdir(window_dir)
            env["NO_AT_BRIDGE"] = "1"
            proc = subprocess.Popen([os.path.join(bin_dir, "quellin")], cwd=window_dir, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    start_new_session=True)
            try:
                self.assertTrue(wait_until(
                    lambda: os.path.exists(os.path.join(window_dir, "quellin.sock"))
                    or proc.poll() is not None, 30))
                self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() else "")
                r = subprocess.run([wallctl, "status"], cwd=window_dir, capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, 9)
                proc.wait(timeout=10)
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
