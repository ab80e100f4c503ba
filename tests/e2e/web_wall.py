"""The whole wall driven from a browser: the controller without a window but with its web
control (`quellin --headless --web`), mpiexec and the real pavix on a private X server, and
Debian's chromium in headless mode through chromium-driver."""

import os
import shutil
import subprocess
import tempfile

from testctl import wait_until
from wall import BIN, Wall, sample

WALLCTL = os.path.join(BIN, "wallctl")


class WebWall(Wall):
    """A Wall whose controller serves the web page on a free loopback port, with a picture
    library holding the sample picture. self.url is the page's address with the token."""

    def _start_driver(self):
        self.library = os.path.join(self.dir, "library")
        os.makedirs(self.library, exist_ok=True)
        shutil.copy(sample("png"), self.library)
        environment = self.xs.env()  # handed on to the job; the controller opens no display
        environment["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        environment["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        with open(os.path.join(self.dir, "quellin.stdout"), "wb") as out, \
                open(os.path.join(self.dir, "quellin.stderr"), "wb") as err:
            self.proc = subprocess.Popen(
                [os.path.join(BIN, "quellin"), "--headless", "--web", "127.0.0.1:0",
                 "--library", self.library], cwd=self.dir, env=environment, stdout=out,
                stderr=err, start_new_session=True)
        self.url = None
        if not wait_until(lambda: self._web_line() or self.proc.poll() is not None, 30) or \
                self.url is None:
            raise AssertionError("the controller printed no Web: line")
        self.base = self.url.split("/?")[0]

    def _web_line(self):
        with open(os.path.join(self.dir, "quellin.stdout"), errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("Web: "):
                    self.url = line[5:]
                    return True
        return False

    def step(self, line):
        pass  # no window to drive

    def sync(self, timeout=60):
        return []

    def ctl(self, *args):
        r = subprocess.run([WALLCTL, "-C", self.dir, *args], capture_output=True, text=True,
                           timeout=180)
        return r.returncode, r.stdout.strip(), r.stderr.strip()


def chromium(width=1000, height=1000):
    """Headless chromium through chromium-driver, with a profile of its own."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    profile = tempfile.mkdtemp(prefix="wall-chromium-")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", f"--window-size={width},{height}",
                     "--user-data-dir=" + profile, "--no-first-run"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(60)
    driver.profile_dir = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)


def page_command(driver, text):
    """Sends a control command through the page's API as the page does: (ok, answer or error)."""
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/command', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({command: arguments[0]})})"
        ".then((r) => r.json()).then((j) => done(j)).catch((e) => done({ok: false, error: String(e)}));",
        text)
    return result.get("ok", False), result.get("answer", result.get("error", ""))
