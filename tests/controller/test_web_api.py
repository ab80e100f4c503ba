"""The web control's API against bad input, with the real controller (its window on a private
X server, or headless) and the stand-in launcher: every request without the token, with bad
bodies or paths, a client that never reads its events and a burst of requests gets a clear
answer, and the controller, its window and its control socket go on working with nothing lost
from conf, display.conf and sessionlog.txt."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import qdrive
from qsocket import WALLCTL
from testctl import wait_until


class WebController:
    """quellin with --web on a free loopback port and a library, in a folder of its own."""

    def __init__(self, x=None, env=None, extra=(), again=None):
        """again: a controller that has ended, whose folder this one starts in, without
        --library."""
        if again is not None:
            self.dir, self.node, self.library = again.dir, again.node, again.library
            self._start(x, env, extra)
            return
        self.dir, self.node = qdrive.new_workdir()
        self.library = os.path.join(self.dir, "library")
        os.makedirs(os.path.join(self.library, "sub"))
        os.makedirs(os.path.join(self.dir, "outside"))
        shutil.copy(os.path.join(qdrive.BIN, "samples", "wall-sample.png"), self.library)
        with open(os.path.join(self.library, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        with open(os.path.join(self.dir, "outside", "secret.png"), "wb") as f:
            f.write(b"outside the library")
        os.symlink(os.path.join(self.dir, "outside"), os.path.join(self.library, "out"))
        with open(os.path.join(self.dir, "conf"), "w") as f:
            f.write(qdrive.session_conf(qdrive.FAKE_LAUNCHER, self.node, 2, 2))
        shutil.copy(qdrive.GLADE, self.dir)
        self._start(x, env, ("--library", self.library, *extra))

    def _start(self, x, env, extra):
        environment = x.env() if x is not None else dict(os.environ)
        if x is None:
            environment.pop("DISPLAY", None)
        environment["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        environment["LSAN_OPTIONS"] = "suppressions=" + qdrive.LSAN_SUPP + ":print_suppressions=0"
        environment["NO_AT_BRIDGE"] = "1"
        environment["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        environment.update(env or {})
        args = [os.path.join(qdrive.BIN, "quellin"), "--web", "127.0.0.1:0", *extra]
        self.out = open(os.path.join(self.dir, "quellin.stdout"), "wb")
        self.err = open(os.path.join(self.dir, "quellin.stderr"), "wb")
        self.proc = subprocess.Popen(args, cwd=self.dir, env=environment, stdout=self.out,
                                     stderr=self.err, start_new_session=True)
        self.url = None
        if not wait_until(lambda: self._web_line() or self.proc.poll() is not None, 30):
            self.close()
            raise AssertionError("the controller printed no Web: line")
        if self.proc.poll() is not None:
            self.close()
            raise AssertionError("the controller ended: " + self.read("quellin.stderr"))
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.token = self.url.split("token=")[1]

    def _web_line(self):
        for line in (self.read("quellin.stdout") or "").splitlines():
            if line.startswith("Web: http://127.0.0.1:"):
                self.url = line[len("Web: "):]
                return True
        return False

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return None

    def request(self, method, path, body=None, headers=None, token=True, timeout=60):
        """(status, headers, body bytes) of one request on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = {"Authorization": "Bearer " + self.token} if token else {}
        all_headers.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            all_headers.setdefault("Content-Type", "application/json")
        try:
            connection.request(method, path, body=body, headers=all_headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def command(self, text):
        status, _, body = self.request("POST", "/api/command", {"command": text})
        return status, json.loads(body)

    def wallctl(self, *args):
        r = subprocess.run([WALLCTL, "-C", self.dir, *args], capture_output=True, text=True,
                           timeout=120)
        return r.returncode, r.stdout.strip(), r.stderr.strip()

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        qdrive.end_strays(self.dir)
        self.out.close()
        self.err.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class WebApi(qdrive.XServerTest):
    def controller(self, **kw):
        c = WebController(**kw)
        self.addCleanup(c.close)
        return c

    def test_bad_input(self):
        c = self.controller(x=self.x)
        self.assertEqual(os.stat(os.path.join(c.dir, "web.token")).st_mode & 0o777, 0o600)
        with open(os.path.join(c.dir, "web.token")) as f:
            self.assertEqual(f.read(), c.token + "\n")
        wrong = "0" * len(c.token)
        json_type = {"Content-Type": "application/json"}
        cases = [  # method, path, body, headers, with the token, status, part of the answer
            ("GET", "/api/status", None, {}, False, 401, b"token"),
            ("GET", "/", None, {}, False, 401, b"token"),
            ("GET", "/wall.js", None, {}, False, 401, b"token"),
            ("GET", "/api/status", None, {"Authorization": "Bearer " + wrong}, False, 401, b""),
            ("GET", "/api/status", None, {"Authorization": "Bearer " + c.token[:-1]}, False,
             401, b""),
            ("GET", "/api/status", None, {"Cookie": f"wall_token_{c.port}={wrong}"}, False,
             401, b""),
            ("GET", "/api/status?token=" + c.token, None, {}, False, 401, b""),  # page only
            ("GET", "/?token=" + wrong, None, {}, False, 401, b""),
            ("POST", "/api/command", '{"command":"status"}', json_type, False, 401, b""),
            ("POST", "/api/command", '{"command": "zoom in"', json_type, True, 400,
             b"not valid JSON"),
            ("POST", "/api/command", "\xff\xfe", json_type, True, 400, b"not valid JSON"),
            ("POST", "/api/command", "[1, 2]", json_type, True, 400, b"JSON object"),
            ("POST", "/api/command", {"command": 5}, {}, True, 400, b"as a string"),
            ("POST", "/api/command", {"cmd": "status"}, {}, True, 400, b"as a string"),
            ("POST", "/api/command", {"command": "frobnicate"}, {}, True, 400,
             b"unknown command"),
            ("POST", "/api/command", {"command": "zoom sideways"}, {}, True, 400,
             b"usage: zoom in|out|reset"),
            ("POST", "/api/command", {"command": "zoom in"}, {}, True, 400,
             b"No active session found!"),
            # A second line must not reach the control socket as a command of its own.
            ("POST", "/api/command", {"command": "status\nquit"}, {}, True, 400, b"one line"),
            ("POST", "/api/command", {"command": "x" * 5000}, {}, True, 400, b"one line"),
            ("POST", "/api/command", '{"command":"status"}', {"Content-Type": "text/plain"},
             True, 415, b"application/json"),
            ("POST", "/api/command", b"{" + b" " * (10 << 20) + b"}", json_type, True, 413,
             b"larger than"),
            ("GET", "/api/command", None, {}, True, 405, b"not what"),
            ("DELETE", "/api/status", None, {}, True, 405, b"not what"),
            ("OPTIONS", "/api/command", None, {"Origin": "http://example.com"}, True, 405, b""),
            ("GET", "/nothing-here", None, {}, True, 404, b"no such page"),
            ("GET", "/api/library?path=../outside", None, {}, True, 403, b"leads out"),
            ("GET", "/api/library?path=sub/../..", None, {}, True, 403, b"leads out"),
            ("GET", "/api/library?path=" + c.dir, None, {}, True, 403, b"relative"),
            ("GET", "/api/library?path=out", None, {}, True, 403, b"leads out"),
            ("GET", "/api/library?path=missing", None, {}, True, 404, b"no such"),
            ("GET", "/api/thumbnail?path=../outside/secret.png", None, {}, True, 403,
             b"leads out"),
            ("GET", "/api/thumbnail?path=out/secret.png", None, {}, True, 403, b"leads out"),
            ("GET", "/api/thumbnail?path=/etc/passwd", None, {}, True, 403, b"relative"),
            ("GET", "/api/thumbnail?path=notes.txt", None, {}, True, 422, b"not a picture"),
            ("GET", "/api/thumbnail?path=missing.png", None, {}, True, 404, b"no such"),
            ("POST", "/api/library", {"folder": "relative/folder"}, {}, True, 400,
             b"absolute path"),
            ("POST", "/api/library", {"folder": "/nonexistent"}, {}, True, 400,
             b"not a folder"),
        ]
        for method, path, body, headers, with_token, status, part in cases:
            with self.subTest(method=method, path=path[:60], body=str(body)[:40]):
                got, answer_headers, answer = c.request(method, path, body, headers, with_token)
                self.assertEqual(got, status, answer[:200])
                self.assertIn(part, answer)
                self.assertFalse([h for h in answer_headers if h.lower().startswith("access-control")])
                if status == 401:
                    self.assertNotIn(b"session", answer)

        # What works, for comparison: the token as header, as the page's address (which sets
        # the cookie and leaves the token out of the address), then as that cookie.
        status, _, body = c.request("GET", "/api/status")
        self.assertEqual((status, json.loads(body)["session"]), (200, "none"))
        status, headers, _ = c.request("GET", "/?token=" + c.token, token=False)
        self.assertEqual((status, headers.get("Location")), (303, f"http://127.0.0.1:{c.port}/"))
        cookie = headers["Set-Cookie"]
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        status, _, body = c.request("GET", "/", headers={"Cookie": cookie.split(";")[0]},
                                    token=False)
        self.assertEqual(status, 200)
        self.assertIn(b"wall.js", body)
        status, _, body = c.request("GET", "/api/library")
        listing = json.loads(body)
        self.assertEqual(([p["name"] for p in listing["pictures"]], listing["folders"]),
                         (["wall-sample.png"], ["sub"]))
        status, headers, body = c.request("GET", "/api/thumbnail?path=wall-sample.png")
        self.assertEqual((status, headers["Content-Type"], body[:8]),
                         (200, "image/png", b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(len(os.listdir(os.path.join(c.dir, "cache", "quellin", "thumbnails"))), 1)

        # The controller, its window and its control socket go on.
        self.assertEqual(c.proc.poll(), None)
        self.assertEqual(c.wallctl("status")[0], 0)
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(c.proc.pid)],
                                 env=self.x.env(), capture_output=True, text=True, timeout=30)
        self.assertTrue(windows.stdout.strip(), "the controller's window is gone")
        self.assertEqual(c.wallctl("quit"), (0, "", ""))
        self.assertEqual(c.proc.wait(timeout=30), 0)

        # The library is kept in display.conf for the next start, with a new token.
        with open(os.path.join(c.dir, "display.conf")) as f:
            self.assertIn("LIBRARY: " + c.library + "\n", f.read())
        again = self.controller(x=self.x, again=c)
        self.assertNotEqual(again.token, c.token)
        self.assertEqual(again.request("GET", "/api/status", headers={
            "Authorization": "Bearer " + c.token}, token=False)[0], 401)
        status, _, body = again.request("GET", "/api/library")
        self.assertEqual((status, json.loads(body)["folder"]), (200, c.library))
        self.assertEqual(again.wallctl("quit"), (0, "", ""))
        self.assertEqual(again.proc.wait(timeout=30), 0)

    def test_burst_and_a_client_that_never_reads(self):
        # Headless, with a job that writes a great many error lines: every one is a log event.
        line = "e" * 200 + "\\n"
        # (ASan keeps freed memory a while: a small quarantine lets the figure show growth.)
        c = self.controller(env={"FAKE_STDERR": line, "FAKE_STDERR_REPEAT": "25000",
                                 "ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=4"},
                            extra=("--headless",))
        silent = socket.create_connection(("127.0.0.1", c.port))
        self.addCleanup(silent.close)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       c.token.encode() + b"\r\n\r\n")
        time.sleep(0.5)
        before = rss_kib(c.proc.pid)

        # 500 requests within about a second, from 25 clients at once.
        results, lock = [], threading.Lock()
        requests = [("GET", "/api/status", None), ("GET", "/api/library", None),
                    ("POST", "/api/command", {"command": "frobnicate"}),
                    ("GET", "/api/library?path=../outside", None)] * 125
        expected = {"/api/status": 200, "/api/library": 200, "/api/command": 400,
                    "/api/library?path=../outside": 403}

        def client(part):
            for method, path, body in part:
                try:
                    status = c.request(method, path, body, timeout=30)[0]
                except OSError as e:
                    status = repr(e)
                with lock:
                    results.append((path, status))

        threads = [threading.Thread(target=client, args=(requests[i::25],)) for i in range(25)]
        burst = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        elapsed = time.monotonic() - burst
        wrong = [(p, s) for p, s in results if s != expected[p]]
        self.assertEqual((len(results), wrong), (500, []))
        print(f"500 requests answered in {elapsed:.2f} s")

        self.assertEqual(c.command("bezel 12 8"), (200, {"ok": True, "answer": ""}))
        self.assertEqual(c.command("start"), (200, {"ok": True, "answer": ""}))

        # The client that never read was let go, with what it had been sent bounded; the
        # controller's memory did not grow with the events it did not take.
        silent.settimeout(30)
        received = 0
        while True:
            try:
                chunk = silent.recv(1 << 16)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            received += len(chunk)
        self.assertLess(received, 25000 * 200 // 2, "the silent client was kept")
        print(f"memory: {before} KiB before, {rss_kib(c.proc.pid)} KiB after")
        self.assertLess(rss_kib(c.proc.pid) - before, 64 * 1024)

        # Everything still works, and is kept.
        self.assertEqual(c.wallctl("status")[0], 0)
        status, _, body = c.request("GET", "/api/status")
        self.assertEqual(json.loads(body)["session"], "active")
        self.assertEqual(c.command("stop"), (200, {"ok": True, "answer": ""}))
        self.assertEqual(c.wallctl("quit"), (0, "", ""))
        self.assertEqual(c.proc.wait(timeout=30), 0)
        self.assertIn("GRI:2 2\n", c.read("conf"))
        self.assertEqual(c.read("display.conf").splitlines()[2:],
                         ["BEZEL: 12 8", "FIT: stretch", "ORIENT: 0", "LIBRARY: " + c.library])
        self.assertIn("netCommand: 5072 5.00", c.read("sessionlog.txt"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
