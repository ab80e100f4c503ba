"""scripts/rehearse-wall.sh run as the README shows, with no arguments: it builds, makes the
default machines (desk:1, wall-a:2, wall-b:2) and starts the controller on a virtual screen of
its own. The controller is then driven through its control socket: a session across the
machines shows the sample picture on every tile; quitting the controller ends the script, and
with it everything the rehearsal made."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import skips
from testctl import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "rehearse-wall.sh")
BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(ROOT, "build"))
WALLCTL = os.path.join(BUILD, "bin", "wallctl")
BUILD_WITHIN = 1200  # seconds for the script's own build on a fresh clone


def processes_in(folder):
    """Pids of the processes whose working folder lies in `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cwd = os.readlink(f"/proc/{entry}/cwd")
            except OSError:
                continue
            if cwd == folder or cwd.startswith(folder + "/"):
                found.append(int(entry))
    return found


@unittest.skipUnless(os.geteuid() == 0, "the rehearsal makes namespaces and runs sshd as root")
class RehearseScript(unittest.TestCase):
    def test_script_as_the_readme_shows(self):
        base = tempfile.mkdtemp(prefix="rehearse-script-")
        session = os.path.join(base, "session")
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)  # as on a server: the script makes a screen
        environment["WALL_SESSION_DIR"] = session
        with open(os.path.join(base, "script.out"), "wb") as out:
            script = subprocess.Popen([SCRIPT], cwd=base, env=environment, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        try:
            def wallctl(*args):
                r = subprocess.run([WALLCTL, "-C", session, *args], capture_output=True,
                                   text=True, timeout=180)
                self.assertEqual((r.returncode, r.stderr), (0, ""), args)
                return r.stdout

            socket_path = os.path.join(session, "quellin.sock")
            self.assertTrue(wait_until(lambda: os.path.exists(socket_path) or
                                       script.poll() is not None, BUILD_WITHIN, step=1),
                            "the controller did not come up")
            self.assertIsNone(script.poll(), self.output(base))
            wallctl("start")
            picture = os.path.join(session, "machines", "images", "wall-sample.png")
            wallctl("--wait", "load", picture)
            status = json.loads(wallctl("status"))
            self.assertEqual([t["outcome"] for t in status["tiles"]], ["shown"] * 4,
                             status["tiles"])
            wallctl("stop")
            wallctl("quit")
            self.assertEqual(script.wait(timeout=60), 0, self.output(base))
            output = self.output(base)
            for name in ("HYDRA_HOST_FILE=", "HYDRA_LAUNCHER=ssh", "HYDRA_LAUNCHER_EXEC=",
                         "wall-a at 127.0.0.2", "wall-b at 127.0.0.3"):
                self.assertIn(name, output)
            # Everything goes with the controller: no process is left in the session's folder
            # (the machines' sshd and X servers among them).
            self.assertTrue(wait_until(lambda: not processes_in(session), 10),
                            processes_in(session))
            self.assertFalse(os.path.exists(socket_path))
            self.assertIn("GRI:2 2\n", open(os.path.join(session, "conf")).read())
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGTERM)
                try:
                    script.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(script.pid, signal.SIGKILL)
                    script.wait()
            shutil.rmtree(base, ignore_errors=True)

    def output(self, base):
        with open(os.path.join(base, "script.out"), errors="replace") as f:
            return f.read()


if __name__ == "__main__":
    skips.main()
