"""The cookie page under a real lighttpd, as curl receives it: status line and
headers, the XFENDUR cookie through curl's cookie jar, cookies sent by the
client reported in their rows, POST requests giving the same page, and a
range request cut by lighttpd from the whole page the program wrote."""

import os
import tempfile
import unittest

import weblib
from weblib import COOKIE_EXAMPLE, EXAMPLE_BODY, UNO_EXAMPLE, body, curl, header_lines, jar_cookies

class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(UNO_EXAMPLE).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def tearDown(self):
        # A failure of the program would be one line in the server's error log.
        self.assertEqual(self.server.log_errors(), [])

    def test_status_headers_and_body_as_received(self):
        head, page = curl("-b", COOKIE_EXAMPLE.decode(), self.server.url)
        lines = header_lines(head)
        self.assertEqual(lines[0], b"HTTP/1.1 200 OK")
        # The program's own header lines reach the client unchanged ...
        self.assertIn(weblib.TYPE_LINE.rstrip(b"\r\n"), lines)
        self.assertIn(weblib.COOKIE_LINE.rstrip(b"\r\n"), lines)
        # ... and the CGI "Status:" line became the status line.
        self.assertFalse([l for l in lines if l.lower().startswith(b"status:")], head)
        self.assertEqual(len([l for l in lines if l.lower().startswith(b"set-cookie:")]), 1, head)
        self.assertEqual(page, EXAMPLE_BODY)
        self.assertEqual(len(page), 327 - len(weblib.HEAD_BLOCK))
        # The server's Content-Length counts the whole body.
        length = [l for l in lines if l.lower().startswith(b"content-length:")]
        if length:
            self.assertEqual(int(length[0].split(b":")[1]), len(page))

    def test_xfendur_kept_by_the_cookie_jar_and_sent_back(self):
        with tempfile.TemporaryDirectory(prefix="cookie-jar-") as d:
            jar = os.path.join(d, "jar")
            _, first = curl("-c", jar, self.server.url)
            self.assertEqual(first, body(UNO_EXAMPLE))
            # The expiry text (numeric month) is no date curl can read, so it
            # keeps XFENDUR as a session cookie (expiry 0), for the script's folder.
            self.assertEqual(jar_cookies(jar), {b"XFENDUR": (b"/cgi-bin/", 0, b"vumo")})

            _, second = curl("-b", jar, "-c", jar, self.server.url)
            # XFENDUR has no row of its own: it shows only in the raw header.
            self.assertEqual(second, body(UNO_EXAMPLE, raw=b"XFENDUR=vumo"))
            self.assertEqual(jar_cookies(jar), {b"XFENDUR": (b"/cgi-bin/", 0, b"vumo")})

    def test_cookies_sent_reported_in_their_rows(self):
        # (Cookie header sent, the five values and the raw header as shown.)
        cases = [
            (b"CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2",
             (b"3", b"7", b"hola amigo!", b"", b"A1B2")),
            (b"contador=5; Fendur=x", (b"5", b"", b"x", b"", b"")),
            (b"ASPSESSIONID=8; HPID=7", (b"", b"", b"", b"8", b"7")),
            (b"VISITAS=9; ASPSESSIONIDQWERTY=abc", (b"", b"", b"", b"", b"")),
            (b"CONTADOR=1; contador=2", (b"1", b"", b"", b"", b"")),
            (b"XFENDUR=vumo; VISTAS=%2B+%25", (b"", b"+ %", b"", b"", b"")),
            # Markup in a cookie reaches the page as text.
            (b"CONTADOR=%3C%26; HPID=%22%27",
             (b"&lt;&amp;", b"", b"", b"", b"&quot;&#39;")),
            (b"fendur=<img src=x onerror=alert(1)>",
             (b"", b"", b"&lt;img src=x onerror=alert(1)&gt;", b"", b"")),
        ]
        for cookie, values in cases:
            with self.subTest(cookie=cookie):
                _, page = curl("-H", "Cookie: " + cookie.decode(), self.server.url)
                raw = (cookie.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
                       .replace(b'"', b"&quot;").replace(b"'", b"&#39;"))
                self.assertEqual(page, body(UNO_EXAMPLE, *values, raw))

    def test_post_gives_the_same_page(self):
        cookie = COOKIE_EXAMPLE.decode()
        for data in [b"CONTADOR=9&fendur=%3Cb%3E", b"", b"x=" + b"a" * 200000]:
            with self.subTest(size=len(data)):
                head, page = curl("-b", cookie, "--data-binary", "@-", self.server.url, data=data)
                self.assertEqual(header_lines(head)[0], b"HTTP/1.1 200 OK")
                self.assertEqual(page, EXAMPLE_BODY)
        # Form data in the query string changes nothing either.
        _, page = curl("-b", cookie, self.server.url + "?CONTADOR=9&VISTAS=%3C")
        self.assertEqual(page, EXAMPLE_BODY)

    def test_range_requests_get_the_whole_page(self):
        # SENDFILE answers no range itself: the program writes the whole page,
        # every byte as without a Range, and lighttpd (which answers a CGI's
        # ranges itself) cuts its range from those bytes; a failed If-Range
        # gets the whole page.
        cookie = COOKIE_EXAMPLE.decode()
        plain_head, _ = curl("-b", cookie, self.server.url)
        kept = lambda head: [l for l in header_lines(head)[1:]
                             if l.split(b":")[0].lower() not in (b"date", b"content-range", b"content-length")]
        head, page = curl("-b", cookie, "-H", "Range: bytes=0-9", self.server.url)
        self.assertEqual(weblib.status_of(head), 206, head)
        self.assertEqual(weblib.header_values(head, b"Content-Range"), [b"bytes 0-9/%d" % len(EXAMPLE_BODY)])
        self.assertEqual(page, EXAMPLE_BODY[:10])
        self.assertEqual(kept(head), kept(plain_head))
        head, page = curl("-b", cookie, "-H", "Range: bytes=0-9", "-H", "If-Range: \"x\"", self.server.url)
        self.assertEqual(weblib.status_of(head), 200, head)
        self.assertEqual(page, EXAMPLE_BODY)
        self.assertEqual(kept(head), kept(plain_head))

    def test_page_without_uno(self):
        with weblib.Lighttpd(uno=None) as bare:
            _, page = curl(bare.url)
            self.assertEqual(len(weblib.HEAD_BLOCK) + len(page), 249)
            self.assertEqual(page, body(b""))
            self.assertEqual(bare.log_errors(), [])


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary())
