"""An idle wall sleeps: between commands no process of the job polls for the next one, and
commands still reach every tile at once after a long idle spell."""

import os
import time
import unittest

from nodetest import HEADLESS, NodeTest
from testctl import NodeSession, node_processes

IDLE_SECONDS = 3.0
# Context switches a second for the whole job while idle. A job whose tiles poll MPI with naps
# makes hundreds a second per tile; one that sleeps makes next to none. Loose for a busy CI.
IDLE_SWITCHES_PER_SECOND = 40


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of a process so far."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.split(":")[0] in ("voluntary_ctxt_switches",
                                              "nonvoluntary_ctxt_switches"):
                        total += int(line.split()[1])
    except OSError:
        pass
    return total


class IdleTest(NodeTest):
    def test_idle_job_sleeps_and_wakes_for_commands(self):
        with NodeSession(HEADLESS, 3, 3, cwd=self.dir) as s:
            s.connect()
            s.command("6064")
            # Every process is through start-up (the machine's tile cache is made then) and its
            # first command before the idle spell is counted.
            s.wait_tiles(lambda log: "Command #6064 received" in log)
            pids = node_processes(HEADLESS)
            self.assertEqual(len(pids), 10)
            time.sleep(1.0)
            before = sum(context_switches(p) for p in pids)
            time.sleep(IDLE_SECONDS)
            switches = sum(context_switches(p) for p in pids) - before
            self.assertLess(switches / IDLE_SECONDS, IDLE_SWITCHES_PER_SECOND,
                            f"{switches} context switches in {IDLE_SECONDS} s of idling")
            # Woken from that sleep, every tile takes the next commands in order.
            for text in ("6064", "5061"):
                s.command(text)
            logs = s.wait_tiles(lambda log: log.count("Command #") >= 3)
            for rank, log in logs.items():
                self.assertIn("doCommand: Pan 10.000000 0.000000 , Zoom 1.250000", log,
                              f"tile {rank}")


if __name__ == "__main__":
    unittest.main()
