"""Downloads and cookies that survive the browser: tests/web/response_app.cpp
under lighttpd. A table of file names goes through SETDISPOSITION; headless
Chromium downloads each (one folder per case, Browser.setDownloadBehavior)
and must save it under the name given, and Python's email reads every
Content-Disposition: its RFC 2231 decoding of filename* must give the name,
its reading of filename the ASCII fallback, compared apart. A name too long
to save is checked in the header. Then a table of cookie paths, Max-Age at or
below zero among them: Chromium must send each kept cookie back, and a path
no request could match is refused before anything is written."""

import email.message
import email.utils
import os
import tempfile
import time
import unittest

import weblib
from weblib import CHROMEDRIVER, CHROMIUM, SELENIUM

NAME = "response-app"

# name (bytes, as the program gets it), the fallback filename=, the name
# filename* gives (None: no filename*), the name Chromium saves.
DOWNLOADS = [
    (b"report.pdf", "report.pdf", None, "report.pdf"),
    (b"a\xc3\xb1o 2024.txt", "a_o 2024.txt", "a\u00f1o 2024.txt", "a\u00f1o 2024.txt"),
    (b"per%20cent.txt", "per_20cent.txt", "per%20cent.txt", "per%20cent.txt"),
    (b"per%cent.txt", "per_cent.txt", "per%cent.txt", "per%cent.txt"),
    (b"\xe2\x82\xac rates%.csv", "_ rates_.csv", "\u20ac rates%.csv", "\u20ac rates%.csv"),
    (b"it's (1).txt", "it's (1).txt", None, "it's (1).txt"),
    (b"a\xffb.txt", "a_b.txt", None, "a_b.txt"),
    (b"\xe6\x97\xa5\xe6\x9c\xac.txt", "__.txt", "\u65e5\u672c.txt", "\u65e5\u672c.txt"),
]
TOO_LONG = b"n" * 300 + b".txt"


def app():
    return weblib.built("RESPONSE_APP_BIN")


def disposition_url(server, name):
    return server.url_of(NAME) + "?case=named&hex=" + name.hex()


def email_reading(value):
    """What Python's email reads in a Content-Disposition value: the filename
    parameter, and filename* decoded (RFC 2231), each None when absent."""
    msg = email.message.Message()
    msg["Content-Disposition"] = value
    plain = star = None
    for key, param in msg.get_params(header="content-disposition")[1:]:
        if key != "filename":
            continue
        if isinstance(param, tuple):
            star = email.utils.collapse_rfc2231_value(param)
        else:
            plain = param
    return plain, star


class DispositionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(programs={NAME: app()})
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def disposition(self, name):
        head, page = weblib.curl(disposition_url(self.server, name))
        self.assertEqual(page, b"data", head)
        values = weblib.header_values(head, b"Content-Disposition")
        self.assertEqual(len(values), 1, head)
        return values[0].decode("ascii")

    def test_python_email_reads_each_name(self):
        for name, fallback, star, _ in DOWNLOADS:
            with self.subTest(name=name):
                self.assertEqual(email_reading(self.disposition(name)), (fallback, star))

    def test_a_name_too_long_is_cut_keeping_its_extension(self):
        plain, star = email_reading(self.disposition(TOO_LONG))
        self.assertEqual(plain, "n" * 196 + ".txt")
        self.assertIsNone(star)


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(programs={NAME: app()})
        cls.browser = weblib.serve_to_chromium(cls.server, page_load_timeout=20)
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        weblib.stop_serving(cls.server, cls.browser)

    def download(self, name):
        """Chromium downloads the name's answer into a folder of its own;
        returns the names of the files there once one is whole."""
        folder = tempfile.mkdtemp(dir=self.browser.folder, prefix="dl-")
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        try:
            self.driver.get(disposition_url(self.server, name))
        except Exception:  # a download ends no page load: the driver may give up waiting
            pass
        deadline = time.monotonic() + weblib.scaled(20)
        while time.monotonic() < deadline:
            files = os.listdir(folder)
            if files and not any(f.endswith(".crdownload") for f in files):
                return files
            time.sleep(0.05)
        self.fail("hang bound: no whole download of %r within %gs: %r" % (name, weblib.scaled(20), os.listdir(folder)))

    def test_each_name_is_saved_as_given(self):
        for name, _, _, saved in DOWNLOADS:
            with self.subTest(name=name):
                self.assertEqual(self.download(name), [saved])

    def test_cookies_come_back(self):
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})
        url = self.server.url_of(NAME)
        self.driver.get(url + "?case=paths")
        self.assertEqual(self.driver.find_element("tag name", "body").text, "paths set")
        self.driver.get(url + "?case=echo")
        text = self.driver.find_element("tag name", "body").text
        self.assertTrue(text.startswith("cookie: "), text)
        sent = sorted(c.split("=")[0] for c in text[len("cookie: "):].split("; ") if c)
        # p_marks is kept but its path is no prefix of the program's: not sent.
        self.assertEqual(sent, ["p_folder", "p_program", "p_root"])
        stored = {c["name"]: c for c in self.driver.execute_cdp_cmd("Network.getAllCookies", {})["cookies"]}
        self.assertEqual(sorted(stored), ["p_folder", "p_marks", "p_program", "p_root"])
        self.assertEqual(stored["p_marks"]["path"], "/cgi-bin/!$&'()*+,=@~")
        for path in ("/cgi-bin/a b", "/cgi-bin/\"a\"", "/cgi-bin/a\tb"):
            with self.subTest(path=path):
                self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})
                self.driver.get(url + "?case=badpath&hex=" + path.encode().hex())
                self.assertIn("BASE[2113]", self.driver.find_element("tag name", "body").text)
                self.assertEqual(self.driver.execute_cdp_cmd("Network.getAllCookies", {})["cookies"], [])


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), CHROMIUM, CHROMEDRIVER, SELENIUM, programs=("RESPONSE_APP_BIN",))
