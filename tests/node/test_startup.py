"""Start-up paths, the process grid, the link to the controller and how the job ends."""

import os
import re
import subprocess
import sys
import unittest

from nodetest import HEADLESS, NodeTest
from testctl import Controller, Job, NodeSession, node_processes, wait_until

EXIT_FATAL = 255  # -1 as an exit status


class StartupTest(NodeTest):
    def run_job(self, args, processes):
        with Job(HEADLESS, args, processes, self.dir, record_status=True) as job:
            status = job.wait(timeout=30)
            self.assertIsNotNone(status, "the job did not end")
            return job, status

    def test_command_line_checks_end_every_process(self):
        cases = [
            # args, processes, status, stderr
            ([2, 1], 3, 1, "usage:\n%s {grid_width} {grid_height} {one_screen}\n" % HEADLESS),
            ([2, 2, 1], 4, EXIT_FATAL,
             "Number of processes is not accepted 2 x 2 grid with 3 display processes\n"
             "argv =  '2' '2' \n"),
        ]
        for args, processes, status, stderr in cases:
            with self.subTest(args=args):
                with Controller():  # a listening controller, so the relay has a peer
                    job, _ = self.run_job(args, processes)
                self.assertEqual(job.statuses(), {r: status for r in range(processes)})
                self.assertEqual(job.stderr(), stderr)  # from the relay only
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("DEBUG")], [])
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))

    def test_relay_refuses_a_listener_of_another_user(self):
        listener = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
             "-c", "import socket, sys, time\n"
                   "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('127.0.0.1', 9000)); s.listen(1); print('ready', flush=True)\n"
                   "c, _ = s.accept(); c.settimeout(10)\n"
                   "try:\n    sys.stdout.buffer.write(c.recv(4096))\nexcept OSError:\n    pass\n"],
            stdout=subprocess.PIPE)
        try:
            self.assertEqual(listener.stdout.readline(), b"ready\n")
            job, status = self.run_job([1, 1, 1], 2)
            self.assertIn(b"", [listener.stdout.read()])  # it heard nothing of the relay's log
            self.assertEqual(job.statuses().get(0), 1)
            self.assertIn("connectToServer: the listener on port 9000 belongs to user ",
                          job.stdout())
            self.assertIn("Permenant NET Error [Can't connect to server] Exit\n", job.stdout())
        finally:
            listener.kill()
            listener.wait()

    def test_grid_places_tiles_and_logs_append(self):
        # One extra argument before the three values; a 3 x 2 grid of 7 processes.
        expected = {1: "0 1 1 0", 2: "0 1 0 1", 3: "1 1 1 0", 4: "1 1 0 1", 5: "1 0 1 0",
                    6: "1 0 0 1"}
        for run in (1, 2):
            with NodeSession(HEADLESS, 3, 2, args=["extra", 3, 2, 1], processes=7,
                             cwd=self.dir, record_status=True) as s:
                s.connect()
                s.command("5061")
                s.wait_tiles(lambda log: log.count("Command #5061 received") == run)
                s.ctl.send("9999")
                s.ctl.close_connection()
                self.assertEqual(s.job.wait(timeout=30), 0)
                self.assertEqual(s.job.statuses(), {r: 0 for r in range(7)})
            echo = s.job.stdout()
            self.assertEqual(echo.count("1: 'extra'\n"), 7)
            self.assertEqual(echo.count("4: '1'\n"), 7)
        for rank, flags in expected.items():
            log = s.tile_log(rank)
            l, r, t, b = flags.split()
            self.assertEqual(log.count(f"main: L = {l}, R = {r}, T = {t}, B = {b}\n"), 2)
            self.assertEqual(len(re.findall(r"P\[%d\]\tmain: Time:\t\d+\n" % rank, log)), 2)
            self.assertTrue(log.endswith(f"P[{rank}]\tend: Process {rank} finalized MPI\n"))
        # The relay's file is made but its lines go to the controller.
        self.assertEqual(os.path.getsize(self.path("DEBUG_00.log")), 0)

    def test_single_tile_and_full_wall(self):
        for width, height in ((1, 1), (5, 5)):
            with self.subTest(grid=(width, height)):
                with NodeSession(HEADLESS, width, height, cwd=self.dir,
                                 record_status=True) as s:
                    s.connect(timeout=60)
                    s.command("6064")
                    logs = s.wait_tiles(lambda log: "Command #6064 received" in log, timeout=60)
                    s.ctl.send("9999")
                    s.ctl.close_connection()
                    self.assertEqual(s.job.wait(timeout=60), 0)
                    self.assertEqual(s.job.statuses(),
                                     {r: 0 for r in range(width * height + 1)})
                if width == 1:
                    self.assertIn("main: L = 0, R = 0, T = 0, B = 0\n", logs[1])
                self.assertEqual(len(logs), width * height)


class LinkTest(NodeTest):
    def assert_job_gone(self, job):
        self.assertIsNotNone(job.wait(timeout=10), "the launcher still runs")
        self.assertTrue(wait_until(lambda: not node_processes(job.program), 5),
                        "node processes left")

    def test_no_controller(self):
        with Job(HEADLESS, [1, 1, 1], 2, self.dir, record_status=True) as job:
            self.assert_job_gone(job)
            self.assertIn("Permenant NET Error [Can't connect to server] Exit\n", job.stdout())
            self.assertEqual(job.statuses().get(0), 1)

    def test_controller_closes(self):
        with NodeSession(HEADLESS, 2, 1, cwd=self.dir, record_status=True) as s:
            s.connect()
            s.command("5061")
            s.wait_tiles(lambda log: "Command #5061 received" in log)
            s.ctl.close_connection()
            self.assert_job_gone(s.job)
            self.assertIn("NET Error [Can't talk to server] Exit\n", s.job.stdout())
            self.assertEqual(s.job.statuses().get(0), 1)
            # Nothing was broadcast for the close.
            for rank in (1, 2):
                self.assertEqual(s.tile_log(rank).count("doCommand:  ID"), 1)

    def test_a_killed_process_takes_the_whole_job_with_it(self):
        def parent(pid):
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])

        victims = {
            "tile": lambda job, pids: pids[2],
            "relay": lambda job, pids: pids[0],
            "launcher": lambda job, pids: job.proc.pid,
            "launcher's proxy": lambda job, pids: parent(pids[0]),
        }
        for name, victim in victims.items():
            with self.subTest(killed=name):
                with NodeSession(HEADLESS, 2, 2, cwd=self.dir) as s:
                    s.connect()
                    s.command("5061")
                    pids = sorted(node_processes(s.job.program))
                    self.assertEqual(len(pids), 5)
                    os.kill(victim(s.job, pids), 9)
                    self.assertTrue(wait_until(lambda: not node_processes(s.job.program), 5),
                                    "node processes left")

    def test_fatal_error_in_a_tile_ends_the_job(self):
        with NodeSession(HEADLESS, 2, 1, cwd=self.dir, record_status=True) as s:
            s.connect()
            missing = self.path("missing.ppm")
            s.ctl.send("7061 " + missing, pause=0)
            self.assert_job_gone(s.job)
            self.assertIn(f"read_ppm: error opening texture file {missing}\n", s.job.stderr())
            self.assertIn(EXIT_FATAL, s.job.statuses().values())
            self.assertIn("end: Process 1 exiting\n", s.tile_log(1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
