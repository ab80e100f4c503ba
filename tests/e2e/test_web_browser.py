"""The web page in a real browser against the real wall: without the token nothing works; with
it, start, a picture picked from the library, the log, the buttons, direct manipulation (drag
and wheel, as the wall's mapping says) and the preview against the screen, stop."""

import base64
import io
import math
import os
import time
import unittest

from PIL import Image, ImageChops, ImageStat
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By

from testctl import wait_until
from wall import sample
from web_wall import WebWall, chromium, close_browser, page_command


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


class WebPage(unittest.TestCase):
    def test_page_drives_the_wall(self):
        wall = WebWall(grid=(2, 2))
        self.addCleanup(wall.close)
        driver = chromium()
        self.addCleanup(close_browser, driver)

        # Without the token: 401 for the page and for the API, from the page's own origin too.
        driver.get(wall.base + "/")
        self.assertIn("401", driver.find_element(By.TAG_NAME, "body").text)
        status = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/api/status').then((r) => done(r.status)).catch((e) => done(String(e)));")
        self.assertEqual(status, 401)
        self.assertEqual(page_command(driver, "start 2 2 window")[0], False)
        self.assertEqual(wall.ctl("status")[1].count('"session":"none"'), 1)

        # With it: the token leaves the address, the cookie carries it from then on.
        driver.get(wall.url)
        self.assertTrue(wait_until(lambda: text(driver, "state") == "no session", 20))
        self.assertEqual(driver.current_url, wall.base + "/")
        self.assertNotIn("token", driver.execute_script("return document.cookie"))  # HttpOnly

        for field, value in (("grid-w", "2"), ("grid-h", "2")):
            element = driver.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        driver.find_element(By.ID, "start").click()
        self.assertTrue(wait_until(lambda: text(driver, "state") == "session active", 90),
                        text(driver, "notice"))
        self.assertTrue(wait_until(lambda: all(wall.log(r).count("reshape:") >= 1
                                               for r in range(1, 5)), 60))

        # A picture from the library: thumbnail shown, a click loads it on every tile.
        picture = wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "#library-pictures li"),
                             20)
        self.assertTrue(picture)
        self.assertTrue(wait_until(lambda: driver.execute_script(
            "const i = document.querySelector('#library-pictures img');"
            "return i.complete && i.naturalWidth > 0;"), 20), "no thumbnail")
        driver.find_element(By.CSS_SELECTOR, "#library-pictures li").click()
        png = os.path.join(wall.library, "wall-sample.png")
        wall.wait_for_wall(wall.expected(png))
        self.assertTrue(wait_until(lambda: text(driver, "tiles").count("shown") == 4, 30),
                        text(driver, "tiles"))

        # The log's lines arrive as they happen, in their colours.
        self.assertTrue(wait_until(lambda: "Command '7061 " + png in text(driver, "log"), 20))
        orange = driver.execute_script(
            "return [...document.querySelectorAll('#log .c-orange')].map((s) => s.textContent);")
        self.assertIn("7061 " + png, orange)

        # The buttons send the window's commands.
        driver.find_element(By.CSS_SELECTOR, "[data-command='zoom in']").click()
        wall.wait_for_wall(wall.expected(png, zoom=1.25))
        driver.find_element(By.CSS_SELECTOR, "[data-command='zoom reset']").click()
        wall.wait_for_wall(wall.expected(png))

        # The views the page computes from a drag, the wheel, a pinch and a double click (the
        # page's view commands are caught before they leave it).
        canvas = driver.find_element(By.ID, "wall")
        driver.execute_script("arguments[0].style.width = '400px'; window.dispatchEvent("
                              "new Event('resize'));", canvas)  # one css pixel = one wall pixel
        driver.execute_script(
            "window.sentViews = []; window.realFetch = window.fetch;"
            "window.fetch = (url, options) => {"
            "  const body = options && options.body ? JSON.parse(options.body) : {};"
            "  if (url !== '/api/command' || !String(body.command).startsWith('view '))"
            "    return window.realFetch(url, options);"
            "  window.sentViews.push(body.command);"
            "  return Promise.resolve(new Response('{\"ok\":true,\"answer\":\"\"}',"
            "      {status: 200, headers: {'Content-Type': 'application/json'}}));"
            "};")

        def last_view():
            return driver.execute_script("return window.sentViews[window.sentViews.length - 1];")

        ActionChains(driver).move_to_element(canvas).click_and_hold() \
            .move_by_offset(10, -5).move_by_offset(20, -15).release().perform()
        self.assertTrue(wait_until(lambda: last_view() == "view 1.0000 30.00 20.00", 10),
                        last_view())
        ActionChains(driver).scroll_from_origin(
            ScrollOrigin.from_element(canvas, 50, -100), 0, -200).perform()
        z = math.exp(200 * 0.0015)  # about the wall point (250, 300)
        expected = f"view {z:.4f} {250 - (250 - 30) * z:.2f} {300 - (300 - 20) * z:.2f}"
        self.assertTrue(wait_until(lambda: last_view() == expected, 10), last_view())
        ActionChains(driver).double_click(canvas).perform()
        self.assertTrue(wait_until(lambda: last_view() == "view 1.0000 0.00 0.00", 10),
                        last_view())
        # Two fingers 100 px apart about the centre, spread to 200 px: twice the zoom there.
        box = driver.execute_script("const b = arguments[0].getBoundingClientRect();"
                                    "return [b.left + b.width / 2, b.top + b.height / 2];",
                                    canvas)

        def touch(kind, spread):
            points = [{"x": box[0] - spread, "y": box[1], "id": 1},
                      {"x": box[0] + spread, "y": box[1], "id": 2}]
            driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                   {"type": kind, "touchPoints": [] if kind == "touchEnd"
                                    else points})

        touch("touchStart", 50)
        for spread in (60, 80, 100):
            touch("touchMove", spread)
        touch("touchEnd", 100)
        self.assertTrue(wait_until(lambda: last_view() == "view 2.0000 -200.00 -200.00", 10),
                        last_view())
        driver.execute_script("window.fetch = window.realFetch;")
        driver.execute_script("document.querySelector('#wall').dispatchEvent("
                              "new MouseEvent('dblclick'))")

        with self.subTest("drag and wheel"):
            ok, answer = page_command(driver, "view 1 0 0")
            if not ok and "unknown command" in answer:
                self.skipTest("the controller does not take `view` yet: " + answer)
            self.assertTrue(ok, answer)
            ActionChains(driver).move_to_element(canvas).click_and_hold() \
                .move_by_offset(10, -5).move_by_offset(20, -15).release().perform()
            wall.wait_for_wall(wall.expected(png, pan=(30, 20)))

            # Scrolling up by 200 over the point 50 px right of and 100 px above the centre.
            ActionChains(driver).scroll_from_origin(
                ScrollOrigin.from_element(canvas, 50, -100), 0, -200).perform()
            zoom = round(math.exp(200 * 0.0015), 4)
            px, py = 200 + 50, 200 + 100
            pan = (round(px - (px - 30) * zoom, 2), round(py - (py - 20) * zoom, 2))
            wall.wait_for_wall(wall.expected(png, zoom=zoom, pan=pan), allowed=0.03)

            ActionChains(driver).double_click(canvas).perform()
            wall.wait_for_wall(wall.expected(png))

        with self.subTest("preview against the screen"):
            got = driver.execute_async_script(
                "const done = arguments[0];"
                "fetch('/api/preview.png').then(async (r) => {"
                "  if (!r.ok) { done({error: (await r.json()).error}); return; }"
                "  const b = new Uint8Array(await r.arrayBuffer()); let s = '';"
                "  for (const x of b) s += String.fromCharCode(x); done({png: btoa(s)}); })"
                ".catch((e) => done({error: String(e)}));")
            if "png" not in got:
                self.skipTest("the tiles send no preview yet: " + got.get("error", ""))
            preview = Image.open(io.BytesIO(base64.b64decode(got["png"]))).convert("RGB")
            screen = wall.screen().crop(wall.wall_box())
            difference = ImageChops.difference(preview.resize(screen.size), screen)
            self.assertLess(max(ImageStat.Stat(difference).mean), 24)

        driver.find_element(By.ID, "stop").click()
        self.assertTrue(wait_until(lambda: text(driver, "state") == "session ended", 30))
        self.assertEqual(wall.ctl("quit"), (0, "", ""))
        self.assertEqual(wall.proc.wait(timeout=30), 0)
        with open(os.path.join(wall.dir, "display.conf")) as f:
            self.assertIn("LIBRARY: " + wall.library + "\n", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
