"""The control socket and wallctl, with the controller running without a window and a
stand-in launcher and relay: a scripted session, bad input, the socket's life and its owner,
and SIGTERM."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

import qdrive
from qdrive import command_log
from qsocket import WALLCTL, Headless, wait_until
from xserver import XServer

NO_SESSION = "No active session found! Please start display grid first"


def texts_received(workdir):
    return [e["text"] for e in qdrive.Run(0, [], workdir, "", 0).jsonl("received.jsonl")]


def as_nobody(*command):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           *command], capture_output=True, text=True, timeout=60)


class ControlSocket(unittest.TestCase):
    def setUp(self):
        self.workdir, self.node = qdrive.new_workdir()

    def headless(self, **kw):
        conf = kw.pop("conf", qdrive.session_conf(qdrive.FAKE_LAUNCHER, self.node))
        controller = Headless(conf, self.workdir, **kw)
        self.addCleanup(controller.close)
        return controller

    def test_scripted_session(self):
        c = self.headless()
        image = os.path.join(self.workdir, "my pictures", "sun set.png")
        os.makedirs(os.path.dirname(image))
        open(image, "wb").close()
        # Refusals are errors with the window's texts, on one line; nothing is sent or logged.
        self.assertEqual(c.wallctl("zoom", "in"), (1, "", NO_SESSION))
        self.assertEqual(c.wallctl("stop"), (1, "", "No active session found!"))
        self.assertEqual(c.wallctl("start", "6", "1")[0], 1)
        self.assertEqual(c.wallctl("load", "/nonexistent.png")[0], 1)

        self.assertEqual(c.wallctl("start", "3", "2", "full"), (0, "", ""))
        self.assertEqual(c.wallctl("start")[2], "Please stop current session first")
        commands = [(("zoom", "in"), "5061"), (("zoom", "out"), "5062"),
                    (("zoom", "reset"), "5063"), (("pan", "up"), "6062"),
                    (("pan", "down"), "6061"), (("pan", "left"), "6064"),
                    (("pan", "right"), "6063"), (("pan", "centre"), "6065"),
                    (("zoom-step", "12.5"), "5071 12.50"), (("pan-step", "40"), "5072 40.00"),
                    (("load", image), "7061 " + image)]
        for args, _ in commands:
            self.assertEqual(c.wallctl(*args), (0, "", ""), args)
        code, out, _ = c.wallctl("status")
        self.assertEqual(code, 0)
        status = json.loads(out)
        self.assertEqual({k: status[k] for k in ("session", "grid", "screen", "image", "loads")},
                         {"session": "active", "grid": [3, 2], "screen": "full",
                          "image": image, "loads": 1})
        self.assertEqual([t["tile"] for t in status["tiles"]], list(range(1, 7)))
        self.assertEqual(c.wallctl("quit")[2], "Please stop current session first")
        self.assertEqual(c.wallctl("stop"), (0, "", ""))
        self.assertEqual({t["outcome"] for t in json.loads(c.wallctl("status")[1])["tiles"]},
                         {"ended"})
        self.assertEqual(c.wallctl("quit"), (0, "", ""))
        self.assertEqual(c.wait(), 0)

        # The same texts, one per receive, and the same log lines as the window's buttons.
        sent = ["5071 5.00", "5072 5.00"] + [t for _, t in commands] + ["9999"]
        # The status request goes to the relay too, but is not logged.
        self.assertEqual(texts_received(self.workdir), sent[:-1] + ["8061 1", "9999"])
        self.assertEqual(c.read("quellin.stdout"), "".join(t for _, t in command_log(*sent)))
        launches = qdrive.Run(0, [], self.workdir, "", 0).jsonl("launcher-args.jsonl")
        self.assertEqual([l["argv"] for l in launches], [["-np", "7", self.node, "3", "2", "0"]])
        conf = c.read("conf")
        for line in ("GRI:3 2\n", "FLS:1\n", f"IMG:{image}\n", "ZOM: 12.500000\n",
                     "PAN: 40.000000\n"):
            self.assertIn(line, conf)
        self.assertFalse(os.path.exists(c.socket))
        self.assertEqual(qdrive.end_strays(self.workdir), [])

    def test_bad_input(self):
        c = self.headless()
        cases = [  # what a client sends, the start of the answer
            (b"frobnicate\n", "error: unknown command"),
            (b"\n", "error: empty command"),
            (b"zoom\n", "error: usage: zoom in|out|reset"),
            (b"zoom sideways\n", "error: usage: zoom in|out|reset"),
            (b"zoom in now\n", "error: usage: zoom in|out|reset"),
            (b"stop now\n", "error: usage: stop"),
            (b"start 2\n", "error: usage: start"),
            (b"start 2 2 sideways\n", "error: usage: start"),
            (b"start two 2\n", "error: usage: start"),
            (b"load\n", "error: usage: load PATH"),
            (b"zoom-step lots\n", "error: zoom-step takes a number"),
            (b"pan-step 1e9\n", "error: pan-step takes a number"),
            (b"view 2 10\n", "error: usage: view ZOOM PX PY"),
            (b"view 2 10 nan\n", "error: usage: view ZOOM PX PY"),
            (b"view 2 1e9 0\n", "error: usage: view ZOOM PX PY"),
            (b"view 2,5 0 0\n", "error: usage: view ZOOM PX PY"),
            (b"view 2 0 0 0\n", "error: usage: view ZOOM PX PY"),
            (b"status\x00\xff\n", "error: the command holds a zero byte"),
            (bytes(range(1, 256)).replace(b"\n", b"") + b"\n", "error: unknown command"),
            (b"a" * (1 << 20) + b"\n", "error: the line is too long"),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:30]):
                answer = c.ask(data)
                self.assertTrue(answer.startswith(expected), answer[:80])

        silent = c.connect()  # connects and never sends
        self.addCleanup(silent.close)
        answers = [None] * 50

        def client(n):
            answers[n] = c.ask(b"status\n")
        threads = [threading.Thread(target=client, args=(n,)) for n in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertTrue(all(a and a.startswith("ok {") for a in answers), answers[:3])
        for data in (b"status\n", b"stat"):  # leaves before the answer, or mid-line
            s = c.connect()
            s.sendall(data)
            s.close()
        self.assertEqual(c.wallctl("status")[0], 0)
        self.assertEqual(c.wallctl("quit"), (0, "", ""))
        self.assertEqual(c.wait(), 0)
        self.assertRegex(c.read("conf"), r"^# Saved on \d+\n")
        self.assertIn(f"CMD:{self.node}\n", c.read("conf"))
        self.assertRegex(c.read("sessionlog.txt"), r"^Logging started at \d+\n$")
        self.assertNotIn("ERROR: ", c.read("quellin.stderr"))

    def test_status_answers_while_a_start_waits_for_its_relay(self):
        """A start whose relay never comes holds no one up: status answers at once, a command
        waits for the start's outcome, and SIGTERM ends the wait and the controller."""
        c = self.headless(env={"FAKE_MODE": "hang", "FAKE_CHILD": "1"})
        start = subprocess.Popen([WALLCTL, "-C", self.workdir, "start"], text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(start.kill)
        self.assertTrue(wait_until(lambda: c.read("launcher-args.jsonl"), 20))
        # The zoom's line is in the controller's hands before the first status is asked, so that
        # it is taken in before the signal comes.
        zoom = c.connect()
        self.addCleanup(zoom.close)
        zoom.sendall(b"zoom in\n")
        took = []
        for _ in range(5):
            asked = time.monotonic()
            answer = c.ask(b"status\n")
            took.append(time.monotonic() - asked)
            self.assertEqual(json.loads(answer[3:])["session"], "none")
        self.assertIsNone(start.poll())  # still waiting for the relay
        zoom.settimeout(0)
        with self.assertRaises(BlockingIOError):  # in its turn, after the start
            zoom.recv(1)
        zoom.settimeout(20)
        # Generous for a shared machine with sanitizers; a blocked loop would take 30 s.
        self.assertLess(min(took), 0.1, took)
        os.kill(c.proc.pid, signal.SIGTERM)
        self.assertEqual(c.wait(20), 0)
        self.assertEqual(start.communicate(timeout=20)[1].strip(), "Couldn't connect to client!")
        self.assertEqual(zoom.makefile("rb").readline().decode().strip(), "error: " + NO_SESSION)
        self.assertEqual(c.read("quellin.stdout"),
                         "The wait for the display's relay was abandoned: the controller is "
                         "ending\nCouldn't connect to client!")
        self.assertIn("GRI:", c.read("conf"))  # saved on the way out
        self.assertFalse(os.path.exists(c.socket))
        self.assertEqual(qdrive.end_strays(self.workdir), [])

    def test_view_and_newer_views_replacing_waiting_ones(self):
        c = self.headless()
        self.assertEqual(c.wallctl("view", "2", "0", "0"), (1, "", NO_SESSION))
        self.assertEqual(c.wallctl("start", "1", "1"), (0, "", ""))
        self.assertEqual(c.wallctl("view", "2.5", "-10.25", "1e3"), (0, "", ""))
        # Views sent faster than texts may go: one waiting for its turn is replaced by the
        # next, never reordered around another command.
        lines = [f"view 3 {n} 0" for n in range(1, 11)] + ["zoom in"] + \
                [f"view 3 {n} 0" for n in range(11, 21)]
        clients = [c.connect() for _ in lines]
        for s, line in zip(clients, lines):
            s.sendall(line.encode() + b"\n")
            time.sleep(0.001)
        answers = [s.makefile().readline() for s in clients]
        for s in clients:
            s.close()
        self.assertEqual(answers, ["ok\n"] * len(lines))
        self.assertEqual(c.wallctl("stop"), (0, "", ""))
        received = texts_received(self.workdir)
        self.assertEqual(received[:3], ["5071 5.00", "5072 5.00", "5073 2.5 -10.25 1000"])
        views = [t for t in received[3:-1]]
        order = [int(t.split()[2]) if t.startswith("5073 ") else t for t in views]
        self.assertIn("5061", order)
        at = order.index("5061")
        self.assertTrue(all(isinstance(n, int) and n <= 10 for n in order[:at]), order)
        self.assertTrue(all(isinstance(n, int) and n > 10 for n in order[at + 1:]), order)
        self.assertEqual(order[-1], 20)
        self.assertEqual(order, sorted(order[:at]) + ["5061"] + sorted(order[at + 1:]))
        self.assertLess(len(order), len(lines), "no view was replaced")
        # The log has the views that went out, like every command.
        self.assertEqual(c.read("quellin.stdout").count("Command '5073 "), len(order))
        self.assertEqual(c.wallctl("quit"), (0, "", ""))

    def test_wallctl_usage(self):
        c = self.headless()
        elsewhere, _ = qdrive.new_workdir()
        for args, code in [((), 2), (("--frobnicate", "status"), 2), (("frobnicate",), 2),
                           (("start", "1"), 2), (("zoom",), 2), (("stop", "now"), 2),
                           (("-C",), 2), (("-C", elsewhere, "status"), 1),
                           (("-C", "/nonexistent", "status"), 1)]:
            with self.subTest(args=args):
                r = subprocess.run([WALLCTL, *args], cwd=c.dir, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertTrue(r.stderr)
        # -C with a folder name too long for a socket address still reaches it.
        deep = os.path.join(self.workdir, *(["d" * 60] * 3))
        os.makedirs(deep)
        os.rename(c.socket, os.path.join(deep, "quellin.sock"))
        r = subprocess.run([WALLCTL, "-C", deep, "status"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_socket_is_its_owners_alone(self):
        os.chmod(self.workdir, 0o755)  # only the socket's own mode keeps others out
        c = self.headless()
        self.assertEqual(stat.S_IMODE(os.stat(c.socket).st_mode), 0o600)
        self.assertNotEqual(as_nobody(WALLCTL, "-C", self.workdir, "status").returncode, 0)
        # Even where the file's mode would let it in, another user is turned away.
        os.chmod(c.socket, 0o666)
        self.assertNotEqual(as_nobody(WALLCTL, "-C", self.workdir, "status").returncode, 0)
        self.assertEqual(c.wallctl("quit")[0], 0)
        c.wait()
        self.assertIn("Refused a control connection from another user (uid ",
                      c.read("quellin.stdout"))

    def test_live_socket_kept_stale_socket_replaced(self):
        first = self.headless()
        second = Headless(None, self.workdir)
        self.addCleanup(second.close)
        self.assertEqual(second.wait(), 1)
        self.assertIn("another controller", second.read("quellin.stderr"))
        self.assertEqual(first.wallctl("status")[0], 0)
        os.kill(first.proc.pid, signal.SIGKILL)  # leaves its socket behind
        first.wait()
        self.assertTrue(os.path.exists(first.socket))
        third = Headless(None, self.workdir)
        self.addCleanup(third.close)
        self.assertTrue(wait_until(lambda: third.wallctl("status")[0] == 0, 20))
        self.assertEqual(third.wallctl("quit")[0], 0)
        self.assertEqual(third.wait(), 0)
        self.assertFalse(os.path.exists(third.socket))

    def test_another_users_relay_is_refused(self):
        # The stand-in relay connects late, so that the intruder comes first.
        c = self.headless(env={"FAKE_CONNECT_DELAY": "4"})
        intruder = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
             "-c", "import socket, time\n"
                   "for _ in range(3000):\n"
                   "    try:\n"
                   "        s = socket.create_connection(('127.0.0.1', 9000)); break\n"
                   "    except OSError:\n"
                   "        time.sleep(0.01)\n"
                   "s.sendall(b'main: Time:\\t0\\n'); time.sleep(8)\n"])
        self.addCleanup(lambda: (intruder.kill(), intruder.wait()))
        self.assertEqual(c.wallctl("start"), (0, "", ""))
        self.assertEqual(c.wallctl("zoom", "in"), (0, "", ""))
        # "ok" means sent; the stand-in relay records the text a moment later.
        expected = ["5071 5.00", "5072 5.00", "5061"]
        wait_until(lambda: texts_received(self.workdir) == expected, 5)
        self.assertEqual(texts_received(self.workdir), expected, c.read("quellin.stdout"))
        self.assertEqual(c.wallctl("stop")[0], 0)
        log = c.read("quellin.stdout")
        self.assertTrue(log.startswith("Refused a connection from another user (uid "), log)
        self.assertTrue(log.endswith("".join(t for _, t in command_log(
            "5071 5.00", "5072 5.00", "5061", "9999"))), log)
        self.assertNotIn("main: Time:\t0", c.read("sessionlog.txt"))

    def test_a_signal_ends_the_job_and_saves(self):
        """SIGTERM and SIGINT each stop the session first and save conf; the session was
        started in a window on the socket, from a conf that had full screen."""
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                workdir, node = qdrive.new_workdir()
                with Headless(qdrive.session_conf(qdrive.FAKE_LAUNCHER, node, full_screen=1),
                              workdir, env={"FAKE_CHILD": "1", "FAKE_STAY": "1"}) as c:
                    self.assertEqual(c.wallctl("start", "2", "2", "window"), (0, "", ""))
                    self.assertEqual(json.loads(c.wallctl("status")[1])["screen"], "window")
                    os.kill(c.proc.pid, sig)
                    self.assertEqual(c.wait(), 0)
                self.assertEqual(texts_received(workdir)[-1], "9999")
                self.assertEqual(c.strays, [])
                launches = qdrive.Run(0, [], workdir, "", 0).jsonl("launcher-args.jsonl")
                self.assertEqual([l["argv"] for l in launches],
                                 [["-np", "5", node, "2", "2", "1"]])
                self.assertRegex(c.read("conf"), r"^# Saved on \d+\n(.*\n)*GRI:2 2\n")
                self.assertIn("FLS:0\n", c.read("conf"))
                self.assertFalse(os.path.exists(c.socket))

    def test_status_tells_why_a_job_ended_by_itself(self):
        # The job ends on the fourth text it receives: after the two steps and the status
        # request (which goes to the relay too), the zoom in.
        c = self.headless(env={"FAKE_DIE_AFTER": "4", "FAKE_STATUS": "3",
                               "FAKE_DIE_STDERR": "fatal: gone\\x0alast words"})
        self.assertEqual(c.wallctl("start", "2", "1"), (0, "", ""))
        self.assertNotIn("ended", json.loads(c.wallctl("status")[1]))
        self.assertEqual(c.wallctl("zoom", "in"), (0, "", ""))
        status = {}

        def ended():
            status.update(json.loads(c.wallctl("status")[1]))
            return status["session"] == "ended"

        self.assertTrue(wait_until(ended, 20), status)
        self.assertEqual(status["tiles"], [{"tile": 1, "outcome": "ended"},
                                           {"tile": 2, "outcome": "ended"}])
        self.assertEqual(status["ended"], {"launcher": "exit status 3",
                                           "errors": ["fatal: gone", "last words"]})
        # A new session starts without the old one's end.
        self.assertEqual(c.wallctl("start"), (0, "", ""))
        self.assertNotIn("ended", json.loads(c.wallctl("status")[1]))
        self.assertEqual(c.wallctl("stop"), (0, "", ""))


class WindowAndSocket(unittest.TestCase):
    maxDiff = None
    """The window's buttons and the socket in turn act on one controller and one session."""

    def test_window_and_socket_in_turn(self):
        workdir, node = qdrive.new_workdir()
        images = []
        for name in ("one.png", "two.png"):
            images.append(os.path.join(workdir, name))
            open(images[-1], "wb").close()
        ctl = f"{WALLCTL} -C {workdir}"
        steps = [f"shell {ctl} start 2 1", "widgets", "state",
                 "click zoomin",
                 f"shell {ctl} zoom-step 10", "widgets",
                 f"entry image_file_path {images[0]}", "click load_image",
                 f"shell {ctl} load {images[1]}", "widgets",
                 "click load_image", "spin pan_spin 7",
                 f"shell {ctl} status",
                 "click stop", "state",
                 f"shell {ctl} stop", "log",
                 f"shell {ctl} quit", "wait 5000"]
        with XServer() as x:
            r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                           workdir=workdir)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.unexpected(), [])
        shells = r.kinds("SHELL")  # the quit ends the controller before its shell step ends
        self.assertEqual([s.split(" ", 1)[0] for s in shells], ["0", "0", "0", "0", "1"])
        status = json.loads(qdrive.unescape(shells[3].split(" ", 1)[1]))
        self.assertEqual((status["grid"], status["image"], status["loads"]),
                         ([2, 1], images[1], 3))
        self.assertEqual(shells[4], "1 ")  # stop with no session: an error, no dialog
        widgets = r.widgets()
        self.assertEqual([(w["grid_width_spin"], w["grid_height_spin"]) for w in widgets[:1]],
                         [("2.00", "1.00")])
        self.assertEqual(widgets[1]["zoom_spin"], "10.00")
        self.assertEqual(widgets[2]["image_file_path"], images[1])
        self.assertEqual(r.states(), [(2, 1), (1, 1)])
        sent = ["5071 5.00", "5072 5.00", "5061", "5071 10.00", "7061 " + images[0],
                "7061 " + images[1], "7061 " + images[1], "5072 7.00", "9999"]
        self.assertEqual(r.logs(), [command_log(*sent)])
        self.assertEqual(texts_received(workdir), sent[:-1] + ["8061 1", "9999"])
        conf = r.read("conf")
        for line in (f"IMG:{images[1]}\n", "ZOM: 10.000000\n", "PAN: 7.000000\n",
                     "GRI:2 1\n"):
            self.assertIn(line, conf)
        self.assertEqual(r.strays, [])

    def test_socket_waits_while_the_window_is_in_an_operation(self):
        """A command that comes while an operation of the window waits in a dialog is carried
        out once the dialog is closed, not in the middle of that operation; status, which
        changes nothing, answers at once."""
        workdir, node = qdrive.new_workdir()

        def timed(command, name):
            return (f"(date +%s.%N; {WALLCTL} -C {workdir} {command}; echo $?; date +%s.%N) "
                    f"> {workdir}/{name}.txt 2>&1")
        steps = [f"shell (sleep 0.5; {timed('fit keep', 'fit')}) > /dev/null 2>&1 &",
                 f"shell (sleep 0.6; {timed('status', 'status')}) > /dev/null 2>&1 &",
                 "click zoomin", "dialog ok 2000", "wait 1000", "close", "dialog ok"]
        with XServer() as x:
            r = qdrive.run(x, steps, conf=qdrive.session_conf(qdrive.FAKE_LAUNCHER, node),
                           workdir=workdir)
        self.assertEqual(r.dialogs()[0], ("error", NO_SESSION.replace(" Please", "\nPlease")))
        asked, status, answered = r.read("fit.txt").split()
        self.assertEqual(status, "0")
        self.assertGreater(float(answered) - float(asked), 1.0)  # it waited for the dialog
        asked, answer, status, answered = r.read("status.txt").split()
        self.assertEqual((json.loads(answer)["session"], status), ("none", "0"))
        self.assertLess(float(answered) - float(asked), 1.0)  # it did not

if __name__ == "__main__":
    unittest.main(verbosity=2)
