"""The cookie page in headless Chromium, served by lighttpd: what the browser
shows for the cookies it holds, the XFENDUR cookie it keeps and sends back, and
markup in cookies shown as text with nothing injected and nothing run.
Screenshots go to $WEB_SCREENSHOTS (the build folder's screenshots/)."""

import os
import tempfile
import time
import unittest

import weblib

from weblib import CHROMEDRIVER, CHROMIUM, SELENIUM

# Operator's file: markup of its own, which the browser must render as markup.
UNO = b'<BODY>\r\n<H1 id="uno">Hola desde UNO</H1>\r\n'

# Marks that a script planted in a cookie would leave behind.
PROBE = "return [document.images.length, document.scripts.length, window.__img, window.__script]"


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shots = os.environ.get("WEB_SCREENSHOTS") or tempfile.gettempdir()
        os.makedirs(cls.shots, exist_ok=True)
        cls.server = weblib.Lighttpd(UNO)
        cls.browser = weblib.serve_to_chromium(cls.server, page_load_timeout=20)
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        weblib.stop_serving(cls.server, cls.browser)

    def setUp(self):
        self.driver.get(self.server.url)
        self.driver.delete_all_cookies()

    def tearDown(self):
        self.assertEqual(self.server.log_errors(), [])

    def visit(self):
        self.driver.get(self.server.url)
        return self.driver.find_element("tag name", "body").text.split("\n")

    def set_cookies(self, pairs):
        for name, value in pairs:
            self.driver.add_cookie({"name": name, "value": value, "path": "/"})

    def stored(self):
        """The browser's own record of the cookies for the page."""
        return {c["name"]: c for c in
                self.driver.execute_cdp_cmd("Network.getCookies", {"urls": [self.server.url]})["cookies"]}

    def shot(self, name):
        path = os.path.join(self.shots, name)
        self.assertTrue(self.driver.save_screenshot(path), path)
        self.assertGreater(os.path.getsize(path), 1000)

    @staticmethod
    def raw_row(lines):
        """Cookies of the raw header row (between the asterisks), as a set."""
        row = lines[-1]
        assert row.startswith("*") and row.endswith("*"), row
        return set(row[1:-1].split("; ")) - {""}

    def test_xfendur_kept_as_session_cookie_and_sent_back(self):
        first = self.visit()
        self.assertEqual(self.raw_row(first), set())
        xfendur = self.stored()["XFENDUR"]
        # The expiry text has a numeric month, which no cookie date parser
        # accepts: the attribute is dropped and the cookie lives for the session.
        self.assertTrue(xfendur["session"], xfendur)
        self.assertEqual((xfendur["value"], xfendur["path"]), ("vumo", "/cgi-bin"))
        # Sent back on the next visit, shown only inside the raw header row.
        second = self.visit()
        self.assertEqual(self.raw_row(second), {"XFENDUR=vumo"})
        self.assertEqual(second[1:6], ["CONTADOR:", "VISITAS:", "fendur:", "SESION:", "SESION:"])

    def test_the_five_values_shown(self):
        cookies = [("CONTADOR", "3"), ("VISTAS", "7"), ("fendur", "hola+amigo%21"),
                   ("ASPSESSIONID", "S1"), ("HPID", "A1B2")]
        self.set_cookies(cookies)
        lines = self.visit()
        self.assertEqual(self.driver.title, "uso de cookies")
        # UNO is the operator's markup and renders as such.
        self.assertEqual(self.driver.find_element("id", "uno").text, "Hola desde UNO")
        self.assertEqual(lines[0], "Hola desde UNO")
        self.assertEqual(lines[1:6], ["CONTADOR: 3", "VISITAS: 7", "fendur: hola amigo!",
                                      "SESION: S1", "SESION: A1B2"])
        self.assertEqual(self.raw_row(lines), {"%s=%s" % c for c in cookies})
        self.shot("cookie-page.png")

    def test_markup_in_cookies_shown_as_text(self):
        img = "<img src=x onerror=window.__img=1>"
        script = "<script>window.__script=1</script>"
        self.set_cookies([("fendur", img), ("HPID", "%3Cscript%3Ewindow.__script%3D1%3C%2Fscript%3E")])
        lines = self.visit()
        time.sleep(0.5)  # time for an injected image to fail and run its handler
        self.assertEqual(self.driver.execute_script(PROBE), [0, 0, None, None])
        tags = self.driver.execute_script("return [...document.body.querySelectorAll('*')].map(e => e.tagName)")
        self.assertEqual(tags, ["H1"] + ["BR"] * 6)  # UNO's heading and the rows' line breaks
        self.assertIn("fendur: " + img, lines)
        self.assertIn("SESION: " + script, lines)
        self.assertIn("fendur=" + img, lines[-1])
        self.shot("cookie-page-markup.png")

        # The probe does see markup that gets in: the same rows, unescaped.
        self.driver.get("data:text/html,fendur: %s<br>SESION: %s<br>" % (img, script.replace("/", "%2F")))
        self.wait_for(lambda: self.driver.execute_script(PROBE) == [1, 1, 1, 1])

    def wait_for(self, cond, timeout=10):
        deadline = time.monotonic() + weblib.scaled(timeout)
        while not cond():
            if time.monotonic() > deadline:
                self.fail("condition not met within %gs" % timeout)
            time.sleep(0.1)


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), CHROMIUM, CHROMEDRIVER, SELENIUM)
