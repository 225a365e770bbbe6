"""The held response put to use through real servers: tests/web/held_app.cpp
under lighttpd (mod_cgi, and mod_fastcgi with one process) and nginx
(fcgiwrap running it as a CGI, spawn-fcgi running it as a FastCGI
application), driven by curl: its --compressed decodes the gzip, br and zstd
bodies to the identity bytes, and each coded body is decoded again here
(zlib; brotli and zstd through Debian's command-line tools, a skipped check
without them); a second request
with the ETag gets 304 with no body; a page over the held size is coded as it
streams and decodes whole, without an ETag; a failure after coded bytes went
out still decodes to what went out followed by the error page. Then headless
Chromium shows the coded page as the identity page, for each coding it asks
for."""

import shutil
import subprocess
import unittest
import zlib

import weblib
from weblib import CHROMEDRIVER, CHROMIUM, SELENIUM

NAME = "held-app"
CODINGS = ["gzip", "br", "zstd"]
# Debian's command-line decoders of br and zstd (packages brotli and zstd).
DECODERS = {"br": ["brotli", "-d", "-c"], "zstd": ["zstd", "-d", "-c", "-q"]}


def app():
    return weblib.built("HELD_APP_BIN")


headers = weblib.header_values
status = weblib.status_of


def decode(coding, body):
    """The body decoded here, apart from curl; the check is skipped when no
    decoder is installed."""
    if coding == "gzip":
        return zlib.decompress(body, 16 + 15)
    tool = DECODERS[coding]
    if not shutil.which(tool[0]):
        raise unittest.SkipTest("no %s command here to decode %s apart from curl" % (tool[0], coding))
    return subprocess.run(tool, input=body, capture_output=True, check=True, timeout=weblib.scaled(30)).stdout


SERVERS = weblib.program_servers(NAME, app)


class ServersTest(unittest.TestCase):
    def get(self, url, query, *args):
        return weblib.curl(*args, url + "?" + query)

    def check_server(self, url):
        for size in (20000, 300000):
            with self.subTest("identity", size=size):
                head, plain = self.get(url, "size=%d" % size, "-H", "Accept-Encoding: identity")
                self.assertEqual(status(head), 200, head)
                self.assertEqual(headers(head, b"Content-Encoding"), [])
                self.assertEqual(headers(head, b"Vary"), [b"Accept-Encoding"])
                self.assertEqual(len(plain), size)
            for coding in CODINGS:
                with self.subTest(coding, size=size):
                    query = "size=%d&prefer=%s" % (size, coding)
                    head, got = self.get(url, query, "--compressed")
                    self.assertEqual(headers(head, b"Content-Encoding"), [coding.encode()], head)
                    self.assertEqual(got, plain)
                    head, raw = self.get(url, query, "-H", "Accept-Encoding: " + coding)
                    self.assertEqual(headers(head, b"Content-Encoding"), [coding.encode()], head)
                    self.assertLess(len(raw), size // 2)
                    # A subtest of its own: without the decoder only this check is skipped.
                    with self.subTest(coding + " decoded apart from curl", size=size, url=url):
                        self.assertEqual(decode(coding, raw), plain)
                    # Held whole: an ETag; streamed past the held size: none.
                    tags = headers(head, b"ETag")
                    self.assertEqual(len(tags), 1 if size < 65536 else 0, head)
                    if tags:
                        self.assertTrue(tags[0].endswith({"gzip": b"-gz\"", "br": b"-br\"", "zstd": b"-zst\""}[coding]))
                        head2, body2 = self.get(url, query, "-H", "Accept-Encoding: " + coding,
                                                "-H", "If-None-Match: " + tags[0].decode())
                        self.assertEqual(status(head2), 304, head2)
                        self.assertEqual(body2, b"")
                        self.assertEqual(headers(head2, b"ETag"), tags)
                        self.assertEqual(headers(head2, b"Vary"), [b"Accept-Encoding"])
                        self.assertEqual(headers(head2, b"Cache-Control"), [b"max-age=0, must-revalidate"])
                        self.assertEqual(headers(head2, b"Content-Encoding"), [])
        with self.subTest("a failure after coded bytes went out"):
            head, plain = self.get(url, "size=20000", "-H", "Accept-Encoding: identity")
            for coding in CODINGS:
                head, got = self.get(url, "size=20000&fail=1&prefer=" + coding, "--compressed")
                self.assertEqual(status(head), 200, head)
                self.assertEqual(headers(head, b"Content-Encoding"), [coding.encode()], head)
                first = plain[:10000]
                self.assertTrue(got.startswith(first + b"Status: 500 Internal Server Error\r\n"), got[9990:10100])
                self.assertTrue(got.endswith(b"</BODY></HTML>\r\n"), got[-100:])
                self.assertIn(b"Argument error", got)

    def test_servers(self):
        for what, make, url_of in SERVERS:
            with self.subTest(what):
                with make() as server:
                    self.check_server(url_of(server))


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(programs={NAME: app()})
        cls.browser = weblib.serve_to_chromium(cls.server, page_load_timeout=20)
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        weblib.stop_serving(cls.server, cls.browser)

    def page_text(self, query):
        self.driver.get(self.server.url_of(NAME) + "?" + query)
        return self.driver.find_element("tag name", "body").text

    def test_coded_pages_show_as_the_identity_page(self):
        # What Chromium asks for over plain HTTP: it may leave some codings out.
        asked = self.page_text("echo=1").split("=", 1)[1]
        accepted = {c.strip().split(";")[0] for c in asked.split(",")}
        _, plain = weblib.curl("-H", "Accept-Encoding: identity", self.server.url_of(NAME) + "?size=20000")
        want = self.page_text("size=20000&prefer=none")  # no coding offered first: gzip, the default order
        self.assertEqual(want.encode(), self._visible(plain))
        for coding in CODINGS:
            with self.subTest(coding):
                if coding not in accepted:
                    self.skipTest("Chromium does not ask for %s over plain HTTP (Accept-Encoding: %s)" % (coding, asked))
                self.driver.execute_cdp_cmd("Network.enable", {})
                text = self.page_text("size=20000&prefer=" + coding)
                self.assertEqual(text, want)
                got = self.driver.execute_script(
                    "return performance.getEntriesByType('navigation')[0].encodedBodySize")
                self.assertLess(got, 10000, "the page arrived uncoded")

    @staticmethod
    def _visible(html):
        """The page's text as the browser shows it: the <pre> lines without the tags."""
        text = html.replace(b"<html><body><pre>\n", b"")
        return text.rstrip(b"\n")


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.FCGIWRAP,
                CHROMIUM, CHROMEDRIVER, SELENIUM)
