"""Commands from the controller: parsing, the view state in every process, loading, quit."""

import re
import unittest

from nodetest import HEADLESS, NodeTest
from testctl import NodeSession, node_processes, wait_until

PAN_LINE = re.compile(r"doCommand: Pan (-?[\d.]+) (-?[\d.]+) , Zoom ([\d.]+)\n")


def last_view(text):
    """(pan_x, pan_y, zoom) of the last view line in a report or log."""
    found = PAN_LINE.findall(text)
    return tuple(float(v) for v in found[-1]) if found else None


class CommandTest(NodeTest):
    """One 2 x 2 wall for the whole class of checks; each test leaves the view reset."""

    def setUp(self):
        super().setUp()
        self.s = NodeSession(HEADLESS, 2, 2, cwd=self.dir, record_status=True)
        self.s.connect()

    def tearDown(self):
        self.s.close()
        super().tearDown()

    def view_everywhere(self, text):
        """The view after text in the relay, checked to be the same in every tile."""
        report = self.s.command(text)
        view = last_view(report)
        n = self.s.dispatched
        logs = self.s.wait_tiles(lambda log: len(PAN_LINE.findall(log)) >= n or
                                 log.count("Command #") >= n)
        for rank, log in logs.items():
            self.assertEqual(last_view(log), view, f"tile {rank} after {text!r}")
        return view

    def test_first_command_reports_exactly(self):
        report = self.s.command("5071 25.00")
        self.assertRegex(report, r"^(main: Time:\t\d+\n)?netCommand: 5071 25\.00\n")
        body = re.sub(r"^main: Time:\t\d+\n", "", report)
        self.assertEqual(body,
                         "netCommand: 5071 25.00\n"
                         "net data = '25.00'\n"
                         "doCommand: Entered doCommand, ID = 5071\n"
                         "doCommand:  ID = 5071\n"
                         "doCommand: Pan 0.000000 0.000000 , Zoom 1.000000\n"
                         "doCommand: Command #5071 received")
        # A tile's lines for one command, in order, with the placeholder first.
        self.s.wait_tiles(lambda log: "Command #5071 received" in log)
        self.assertIn("P[1]\tdoCommand: Entered doCommand, ID = 1000000\n"
                      "P[1]\tdoCommand:  ID = 5071\n"
                      "P[1]\tdoCommand: Pan 0.000000 0.000000 , Zoom 1.000000\n"
                      "P[1]\tdoCommand: Command #5071 received", self.s.tile_log(1))

    def test_texts_are_parsed_by_their_first_four_bytes(self):
        cases = [
            # text, code, argument line, zoom afterwards (step 0.25)
            (b"5061", 5061, None, 1.25),
            (b"5061\x07", 5061, "net data = ''\n", 1.5),
            (b"50615062", 5061, "net data = '062'\n", 1.75),
            (b"12", 12, None, 1.75),
            (b" 5061", 506, "net data = ''\n", 1.75),
            (b"abcd", 0, None, 1.75),
            (bytes(range(1, 256)), 0, "net data = '", 1.75),
            (b"\x00garbage", 0, None, 1.75),
            (b"6064 " + b"x" * 1019, 6064, "net data = 'xxx", 1.75),
            (b"5071", 5071, None, 1.75),  # no argument: the step reads as 0
            (b"5061", 5061, None, 1.75),
        ]
        for text, code, argument, zoom in cases:
            with self.subTest(text=text[:12]):
                report = self.s.command(text)
                self.assertIn(f"doCommand:  ID = {code}\n", report)
                self.assertEqual(argument is not None, "net data = '" in report)
                if argument:
                    self.assertIn(argument, report)
                self.assertEqual(last_view(report)[2], zoom)

    def test_zoom_stays_between_one_and_ten(self):
        self.s.command("5072 5.00")
        self.s.command("5071 25.00")
        for _ in range(35):
            self.s.command("5061")
        self.assertEqual(self.view_everywhere("5061"), (0.0, 0.0, 10.0))
        self.assertEqual(self.view_everywhere("5061"), (0.0, 0.0, 10.0))
        self.s.command("5063")
        self.s.command("5071 20.00")
        self.assertEqual(self.view_everywhere("5061")[2], 1.2)
        self.s.command("5071 25.00")
        self.assertEqual(self.view_everywhere("5062")[2], 1.0)  # not 0.95
        self.assertEqual(self.view_everywhere("5062")[2], 1.0)
        self.s.command("5071 -50.00")  # a negative step lowers the zoom on zoom in
        self.assertEqual(self.view_everywhere("5061")[2], 1.0)
        self.s.command("5071 0.00")
        self.assertEqual(self.view_everywhere("5062")[2], 1.0)

    def test_pan_steps_and_resets(self):
        steps = [
            ("5072 5.00", (0.0, 0.0, 1.0)),
            ("5071 50.00", (0.0, 0.0, 1.0)),
            ("6061", (0.0, 5.0, 1.0)), ("6061", (0.0, 10.0, 1.0)),
            ("6061", (0.0, 15.0, 1.0)), ("6061", (0.0, 20.0, 1.0)),
            ("6062", (0.0, 15.0, 1.0)),
            ("6064", (5.0, 15.0, 1.0)),
            ("5061", (5.0, 15.0, 1.5)),
            ("5063", (5.0, 15.0, 1.0)),   # zoom reset keeps the pan
            ("5061", (5.0, 15.0, 1.5)),
            ("6065", (0.0, 0.0, 1.5)),    # pan reset keeps the zoom
            ("6063", (-5.0, 0.0, 1.5)),
            ("5072 abc", (-5.0, 0.0, 1.5)),  # not a number: the step becomes 0
            ("6063", (-5.0, 0.0, 1.5)),
            ("5072 -2.50", (-5.0, 0.0, 1.5)),
            ("6063", (-2.5, 0.0, 1.5)),
        ]
        for text, view in steps:
            with self.subTest(text=text):
                self.assertEqual(self.view_everywhere(text), view)

    def test_view_command_sets_zoom_and_both_pans(self):
        steps = [
            ("5073 2.5 -10.25 1000", (-10.25, 1000.0, 2.5)),
            ("5073 1.75 0.125 -3", (0.125, -3.0, 1.75)),
            ("5073 12 1 2", (1.0, 2.0, 10.0)),       # the zoom stays within its bounds
            ("5073 0.5 3 4", (3.0, 4.0, 1.0)),
            ("5073 2 5", (3.0, 4.0, 1.0)),            # not a view: nothing changes
            ("5073 2 5 6 7", (3.0, 4.0, 1.0)),
            ("5073 2 5 nan", (3.0, 4.0, 1.0)),
            ("5073 2 5 1e300", (3.0, 4.0, 1.0)),
            ("5073", (3.0, 4.0, 1.0)),
            ("5061", (3.0, 4.0, 1.25)),               # the steps go on from the view set
            ("6065", (0.0, 0.0, 1.25)),
            ("5063", (0.0, 0.0, 1.0)),
        ]
        for text, view in steps:
            with self.subTest(text=text):
                self.assertEqual(self.view_everywhere(text), view)
        # The status reports the view as set, which a client computing views reads back.
        self.s.command("5073 3.5 7 -8")
        self.assertIn("reportStatus: view 7.000000 -8.000000 3.500000\n",
                      self.s.command("8061 1"))
        self.s.command("5073 1 0 0")

    def test_load_resets_the_view_and_keeps_the_steps(self):
        image = self.write("dir with spaces/Picture.PPM", b"P6\n3 2\n255\n" + bytes(18))
        self.s.command("5071 50.00")
        self.s.command("5072 7.00")
        self.s.command("5061")
        self.s.command("6061")
        report = self.s.command("7061 " + image)
        self.assertIn(f"net data = '{image}'\n", report)
        self.assertIn(f"doCommand: File name size = {len(image) + 1}\n", report)
        self.assertIn(f"doCommand: File name  = {image}\n", report)
        logs = self.s.wait_tiles(lambda log: "pixH = 2 pixW = 3 :Left\n" in log)
        for log in logs.values():
            self.assertIn(f"doCommand: File name  = {image}\n", log)
            self.assertEqual(last_view(log), (0.0, 0.0, 1.0))
        self.assertEqual(self.view_everywhere("5061"), (0.0, 0.0, 1.5))
        self.assertEqual(self.view_everywhere("6064"), (7.0, 0.0, 1.5))
        # A name the readers do not know is refused in every tile; the image stays.
        self.s.command("7061 " + self.path("photo.jpeg"))
        logs = self.s.wait_tiles(lambda log: "currently supported" in log)
        for log in logs.values():
            self.assertEqual(log.count("prepareImage:"), 1)

    def test_status_request_reports_each_tiles_last_load(self):
        requests = 0

        def status(outcome):
            """The reports once every tile reports outcome: a tile still busy answers at a
            later request."""
            nonlocal requests
            for _ in range(50):
                requests += 1
                lines = re.findall(r"reportStatus: (.*)\n", self.s.command(f"8061 {requests}"))
                if lines[:4] == [f"tile {r} {outcome}" for r in range(1, 5)]:
                    return lines[4:]
            self.fail(f"tiles did not report {outcome!r}: {lines}")

        image = self.write("Picture.PPM", b"P6\n3 2\n255\n" + bytes(18))
        self.assertEqual(status("load 0 none"),
                         ["view 0.000000 0.000000 1.000000", f"done {requests}"])
        self.s.command("7061 " + image)
        status("load 1 shown 3x2")
        self.s.command("7061 " + self.path("photo.jpeg"))  # refused: the picture stays
        self.s.command("5061")
        self.assertEqual(status("load 2 refused"),
                         ["view 0.000000 0.000000 1.250000", f"done {requests}"])
        for log in self.s.wait_tiles(lambda log: "ID = 8061\n" in log).values():
            self.assertEqual(log.count("prepareImage:"), 1)

    def test_quit_ends_every_process(self):
        report = self.s.command("5061")
        self.s.ctl.send("9999", pause=0)
        self.s.ctl.collect(until=b"end: Process 0 finalized MPI\n", timeout=20)
        self.assertTrue(self.s.ctl.received.endswith(
            b"netCommand: 9999\ndoCommand: Entered doCommand, ID = 9999\n"
            b"doCommand:  ID = 9999\ndoCommand: Good Bye\n"
            b"end: Process 0 exiting\nend: Process 0 finalized MPI\n"), report)
        self.assertEqual(self.s.job.wait(timeout=20), 0)
        self.assertEqual(self.s.job.statuses(), {r: 0 for r in range(5)})
        self.assertEqual(node_processes(self.s.job.program), [])
        for rank in range(1, 5):
            self.assertTrue(self.s.tile_log(rank).endswith(
                f"P[{rank}]\tdoCommand: Good Bye\nP[{rank}]\tend: Process {rank} exiting\n"
                f"P[{rank}]\tend: Process {rank} finalized MPI\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
