"""A wall of three machines rehearsed on this one: the controller's machine runs the real
controller (driven through its widgets) and the relay; wall machines A and B, each with its own
host name, sshd, image folder and X server, run two tiles each, started by MPICH's ssh launcher
exactly as an operator sets it up. One session (each wall machine holding the picture once),
faults across machines, an unreachable machine, and a picture missing on one machine only."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import rehearse_wall  # noqa: E402

if os.geteuid() == 0:
    rehearse_wall.enter_private_lan()  # network, mount and UTS namespaces of the test's own

from PIL import Image, ImageGrab  # noqa: E402

from picture_memory import picture_memory  # noqa: E402
import skips  # noqa: E402
from testctl import ranks_of, wait_until  # noqa: E402
from wall import BIN, TILE, Wall, sample  # noqa: E402

HOSTS = "desk:1\nwall-a:2\nwall-b:2\n"
GONE_WITHIN = 5  # seconds in which a broken job must have ended on every machine
START_FAILS_WITHIN = 45  # seconds in which a start with an unreachable machine gives up
JOB = {"mpiexec", "mpiexec.hydra", "hydra_pmi_proxy", "pavix", "pavix-recording", "ssh"}


class MachinesWall(Wall):
    """The end-to-end wall, its tiles on the rehearsal's machines: the controller gets the
    launcher settings an operator gives it, and the screen is put together from the tiles'
    windows on their machines' screens."""

    def __init__(self, rehearsal, **kw):
        self.rehearsal = rehearsal
        super().__init__(**kw)

    def _driver_environment(self):
        environment = super()._driver_environment()
        environment.pop(rehearse_wall.IN_LAN, None)
        environment.update(self.rehearsal.launcher_env())
        return environment

    def _start_driver(self, preexec_fn=None):
        super()._start_driver(preexec_fn=rehearse_wall.die_with_parent)

    def machine_of_rank(self, rank):
        """The machine the host file gives a rank (None: the controller's machine)."""
        first = 0
        for name, slots in rehearse_wall.parse_hosts(HOSTS):
            if first <= rank < first + slots:
                return None if name == self.rehearsal.desk else self.rehearsal.machine(name)
            first += slots
        raise ValueError(rank)

    def screen(self):
        """The wall as the machines' screens show it: each tile window taken from its own
        machine's screen, placed where it sits on the wall."""
        shots = {m.name: ImageGrab.grab(xdisplay=m.display).convert("RGB")
                 for m in self.rehearsal.machines}
        out = Image.new("RGB", (self.xs.width, self.xs.height))
        w, h = self.grid
        for t in range(w * h):
            column, row = t // h, t % h
            box = (100 + column * TILE, 400 - row * TILE, 100 + (column + 1) * TILE,
                   400 - row * TILE + TILE)
            out.paste(shots[self.machine_of_rank(t + 1).name].crop(box), box[:2])
        return out

    def stderr(self):
        with open(os.path.join(self.dir, "quellin.stderr"), errors="replace") as f:
            return f.read()


def process_names(pids):
    return sorted(rehearse_wall.program_name(p) for p in pids)


@unittest.skipUnless(os.geteuid() == 0, "the rehearsal makes namespaces and runs sshd as root")
class MachinesRehearsal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rehearsal = rehearse_wall.Rehearsal(HOSTS, screen=(900, 700),
                                                switched_off=("wall-c",))
        try:
            cls.picture = os.path.join(cls.rehearsal.images, "wall-sample.png")
            cls.missing_on_b = os.path.join(cls.rehearsal.images, "only-on-desk-and-a.ppm")
            for folder in [cls.rehearsal.images] + [m.images for m in cls.rehearsal.machines]:
                shutil.copy(sample("png"), folder)
            for folder in (cls.rehearsal.images, cls.rehearsal.machine("wall-a").images):
                shutil.copy(sample("ppm"), os.path.join(folder, "only-on-desk-and-a.ppm"))
            cls.wall = MachinesWall(cls.rehearsal, grid=(2, 2), image=cls.picture,
                                    screen=(900, 700))
        except BaseException:
            cls.rehearsal.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.wall.close()
        finally:
            cls.rehearsal.close()

    # --- what runs where ------------------------------------------------------------------

    def desk_job(self):
        """The job's processes on the controller's machine."""
        desk = rehearse_wall.uts_namespace(os.getpid())
        return [p for p in rehearse_wall.processes_in(desk)
                if rehearse_wall.program_name(p) in JOB]

    def leftovers(self):
        """Whatever of a job still runs, by machine."""
        found = {"desk": process_names(self.desk_job())}
        for machine in self.rehearsal.machines:
            found[machine.name] = process_names(machine.processes())
        return {name: names for name, names in found.items() if names}

    def assert_job_gone(self, within=GONE_WITHIN):
        self.assertTrue(wait_until(lambda: not self.leftovers(), within),
                        f"left running: {self.leftovers()}")

    def node_processes(self):
        """rank -> (pid, host name of the machine it runs on) of each node process."""
        where = {}
        for rank, pid in ranks_of(self.wall.node_pids()).items():
            namespace = rehearse_wall.uts_namespace(pid)
            name = next((m.name for m in self.rehearsal.machines if m.namespace == namespace),
                        self.rehearsal.desk if namespace ==
                        rehearse_wall.uts_namespace(os.getpid()) else "elsewhere")
            where[rank] = (pid, name)
        return where

    def rank_machines(self):
        """rank -> the host name of the machine each node process runs on."""
        return {rank: name for rank, (_, name) in self.node_processes().items()}

    def assert_one_picture_per_machine(self, width, height):
        """The tiles of each wall machine map one picture memory of their machine's own, which
        holds the picture once."""
        memory = {}
        for rank, (pid, machine) in self.node_processes().items():
            if rank > 0:
                memory.setdefault(machine, []).append(picture_memory(pid))
        self.assertEqual(sorted(memory), ["wall-a", "wall-b"])
        files = {machine: {f for f, _ in held} for machine, held in memory.items()}
        self.assertEqual([len(f) for f in files.values()], [1, 1], files)
        self.assertNotEqual(files["wall-a"], files["wall-b"])
        rgba = width * height * 4
        for machine, held in memory.items():
            resident = sum(pss for _, pss in held)
            self.assertTrue(rgba <= resident < rgba + (1 << 20), f"{machine}: {resident}")

    def setUp(self):
        self.rest()

    def rest(self):
        """Each case starts from a wall at rest, whatever an earlier one left."""
        self.stop_if_active()
        for pid in self.desk_job() + [p for m in self.rehearsal.machines for p in m.processes()]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        machine_a = self.rehearsal.machine("wall-a")
        if machine_a.sshd is None:
            machine_a.start_sshd()

    def red_text(self):
        """Everything the controller's log shows in red."""
        return "".join(text for colour, text in self.wall.log_view() if colour == "red")

    def assert_session_ended(self):
        """The controller noticed by itself that the job ended, and said why."""
        self.assertTrue(wait_until(lambda: self.wall.state() != 2, GONE_WITHIN),
                        "the controller did not notice that the job ended")
        self.assertIn("The display job ended by itself (launcher ", self.red_text())

    def stop_if_active(self):
        if self.wall.state() == 2:
            self.wall.stop()
        self.assertNotEqual(self.wall.state(), 2)

    # --- the cases, in order -------------------------------------------------------------

    def test_1_session_across_machines(self):
        wall = self.wall
        wall.start()
        self.assertEqual(self.rank_machines(), {0: "desk", 1: "wall-a", 2: "wall-a",
                                                3: "wall-b", 4: "wall-b"})
        wall.click("load_image")
        wall.sync()
        wall.wait_for_wall(wall.expected(self.picture))
        with Image.open(self.picture) as picture:
            self.assert_one_picture_per_machine(*picture.size)
        for button in ("zoomin", "zoomin", "panleft", "pandown"):  # zoom 1.5, pan 20, 20
            wall.click(button)
        wall.sync()
        wall.wait_for_wall(wall.expected(self.picture, zoom=1.5, pan=(20, 20)))
        wall.clear_statuses()
        wall.stop()
        self.assertTrue(wait_until(lambda: len(wall.statuses()) == 5, 15),
                        f"not every node process ended: {wall.statuses()}")
        self.assertEqual(wall.statuses(), {r: 0 for r in range(5)})
        self.assert_job_gone()

    def test_2_faults_end_the_job_on_every_machine(self):
        wall = self.wall

        def kill_tile_on_b():
            machine = self.rehearsal.machine("wall-b")
            tiles = [p for p in machine.processes() if rehearse_wall.program_name(p) == "pavix"]
            os.kill(tiles[0], signal.SIGKILL)

        def kill_sshd_of_a():
            self.rehearsal.machine("wall-a").kill_sshd()

        faults = {"a tile on wall-b killed": kill_tile_on_b,
                  "the sshd of wall-a and its session killed": kill_sshd_of_a}
        for name, fault in faults.items():
            with self.subTest(fault=name):
                self.rest()
                wall.start()
                reports = self.red_text().count("The display job ended by itself")
                fault()
                self.assert_job_gone()
                # The controller stays responsive, reports that the session ended, and a new
                # session starts once the operator has brought the machine's sshd back.
                self.assert_session_ended()
                self.assertEqual(self.red_text().count("The display job ended by itself"),
                                 reports + 1)
                machine_a = self.rehearsal.machine("wall-a")
                if machine_a.sshd is None:
                    machine_a.start_sshd()
                wall.start()
                self.assertEqual(len(self.rank_machines()), 5)
                wall.stop()
                self.assert_job_gone()

    def test_3_unreachable_machine_fails_the_start_in_bounded_time(self):
        wall = self.wall
        wall_c = self.rehearsal.addresses["wall-c"]
        silent = socket.socket()
        silent.bind((wall_c, 22))
        silent.listen(8)  # takes connections and never answers them
        with open(self.rehearsal.host_file) as f:
            hosts = f.read()
        # What ssh says is what tells the operator why.
        cases = [("its sshd never answers", None, "Connection timed out during banner exchange"),
                 ("no sshd on it", silent.close,
                  "ssh: connect to host wall-c port 22: Connection refused")]
        try:
            for name, arrange, reason in cases:
                with self.subTest(machine=name):
                    self.rest()
                    if arrange:
                        arrange()
                    with open(self.rehearsal.host_file, "w") as f:
                        f.write("desk:1\nwall-a:2\nwall-c:2\n")
                    before = self.red_text()
                    started = time.monotonic()
                    wall.click("start")
                    wall.sync(timeout=START_FAILS_WITHIN + 30)
                    elapsed = time.monotonic() - started
                    self.assertNotEqual(wall.state(), 2)
                    self.assertLess(elapsed, START_FAILS_WITHIN)
                    print(f"{name}: the start failed after {elapsed:.1f} s")
                    # The operator reads why: the failed start and ssh's own word.
                    new = self.red_text()[len(before):]
                    self.assertIn("Couldn't connect to client!", new)
                    self.assertIn(reason, new)
                    self.assert_job_gone()
        finally:
            silent.close()
            with open(self.rehearsal.host_file, "w") as f:
                f.write(hosts)
        # The wall starts again with its own machines.
        wall.start()
        wall.stop()
        self.assert_job_gone()

    def test_4_picture_missing_on_one_machine(self):
        wall = self.wall
        wall.start()
        wall.step("entry image_file_path " + self.missing_on_b)
        wall.click("load_image")
        wall.sync()
        # The tiles of wall-b end on the missing file, and the job with them everywhere. The
        # operator reads which file lacked on which machine in red in the controller's log,
        # and the lines still reach the controller's own standard error.
        self.assert_job_gone()
        self.assert_session_ended()
        for shown in (self.red_text(), wall.stderr()):
            self.assertIn(f"read_ppm: error opening texture file {self.missing_on_b}\n", shown)
            self.assertRegex(shown, r"Tile [34] on wall-b ended with the error above\.\n")
            self.assertNotRegex(shown, r"Tile [12] on wall-a")
        # With the file in place on every machine the wall shows it.
        shutil.copy(self.missing_on_b, self.rehearsal.machine("wall-b").images)
        wall.start()
        wall.click("load_image")
        wall.sync()
        wall.wait_for_wall(wall.expected(sample("ppm")))
        wall.stop()
        self.assert_job_gone()

    def test_5_display_settings_reach_every_machine(self):
        """Bezels, fit and orientation set on the controller reach the tiles on the wall
        machines: the ssh launcher hands them on with the environment."""
        wall = self.wall

        def wallctl(*args):
            r = subprocess.run([os.path.join(BIN, "wallctl"), "-C", wall.dir, *args],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, ""), args)

        settings = [("bezel", "12", "8"), ("fit", "keep"), ("orient", "1")]
        try:
            for args in settings:
                wallctl(*args)
            wall.start()
            self.assertEqual(self.rank_machines(), {0: "desk", 1: "wall-a", 2: "wall-a",
                                                    3: "wall-b", 4: "wall-b"})
            for rank in range(1, 5):
                log = wall.log(rank).rsplit("\tmain: Time:", 1)[-1]  # this session's
                for line in ("bezels of 12 x 8 pixels", "fit keep", "orientation tags applied"):
                    self.assertIn(f"P[{rank}]\twallSettings: {line}\n", log)
            wall.stop()
            self.assert_job_gone()
        finally:
            for args in (("bezel", "0", "0"), ("fit", "stretch"), ("orient", "0")):
                wallctl(*args)


if __name__ == "__main__":
    skips.main()
