"""An installation works from its own folder: programs, interface file and sample pictures
land together, and the controller's first conf points at them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from testctl import wait_until
from xserver import XServer

BUILD = os.environ["WALL_BUILD_DIR"]
CMAKE = os.environ.get("WALL_CMAKE", "cmake")


class Install(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="wall-install-")

    def tearDown(self):
        shutil.rmtree(self.prefix, ignore_errors=True)

    def test_installation_starts_from_its_folder(self):
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        bin_dir = os.path.join(self.prefix, "bin")
        for name in ("quellin", "wallctl", "pavix", "pavix-check", "project2.glade"):
            self.assertTrue(os.path.exists(os.path.join(bin_dir, name)), name)
        for ext in ("ppm", "bmp", "png", "jpg", "gif"):
            picture = os.path.join(bin_dir, "samples", "wall-sample." + ext)
            checked = subprocess.run([os.path.join(bin_dir, "pavix-check"), picture],
                                     capture_output=True, timeout=60)
            self.assertEqual(checked.returncode, 0, checked.stderr)

        # The controller started in its folder writes its first conf there.
        with XServer() as xs:
            env = xs.env()
            env["NO_AT_BRIDGE"] = "1"
            proc = subprocess.Popen([os.path.join(bin_dir, "quellin")], cwd=bin_dir, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                conf = os.path.join(bin_dir, "conf")
                self.assertTrue(wait_until(lambda: os.path.exists(conf) and
                                           os.path.getsize(conf) > 0, 30))
                self.assertTrue(wait_until(lambda: os.path.exists(
                    os.path.join(bin_dir, "sessionlog.txt")), 30))
                self.assertIsNone(proc.poll(), "the controller ended")
                # The client installed beside it reaches it.
                status = subprocess.run([os.path.join(bin_dir, "wallctl"), "status"],
                                        cwd=bin_dir, capture_output=True, text=True, timeout=30)
                self.assertEqual(status.returncode, 0, status.stderr)
                self.assertIn('"session":"none"', status.stdout)
            finally:
                proc.kill()
                proc.wait(timeout=10)
        with open(conf) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 15)
        values = {l[:4]: l[4:] for l in lines if not l.startswith("#")}
        self.assertEqual(values["MPI:"], shutil.which("mpiexec"))
        self.assertEqual(values["CMD:"], os.path.join(bin_dir, "pavix"))
        self.assertEqual(values["IMG:"], os.path.join(bin_dir, "samples", "wall-sample.png"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
