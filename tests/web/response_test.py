"""The header routines through real servers: tests/web/response_app.cpp (a
case per query) under lighttpd (mod_cgi, and mod_fastcgi with one process)
and nginx (fcgiwrap running it as a CGI, and spawn-fcgi running it as a
FastCGI application), driven by curl: status, header lines and cookies arrive
as written; a header value with CR LF from the request answers 500 with no
injected line and no cookie; a failure before the program's handler answers
a bare 500; the program's own error page carries none of its cookies;
the log line lands in the server's error log; a Location beside a 200 never
becomes Apache's local redirect. Then headless Chromium: each
cookie lands with the attributes it was given (read back through the DevTools
protocol), a __Host- cookie with a Domain is refused before anything of its
response is written, and a deleted cookie is gone."""

import email.utils
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

import weblib
from weblib import CHROMEDRIVER, CHROMIUM, SELENIUM

NAME = "response-app"
# Thirty days ahead, on a whole hour: within the 400 days browsers keep a cookie.
EXPIRES = (int(time.time()) // 3600 + 30 * 24) * 3600

# The Set-Cookie lines of ?case=cookies, as the program writes them.
COOKIE_LINES = [
    b"c_plain=plain",
    b"c_path=path; Path=/cgi-bin",
    b"c_maxage=maxage; Path=/; Max-Age=3600",
    b"c_expires=expires; Path=/; Expires=" + email.utils.formatdate(EXPIRES, usegmt=True).encode(),
    b"c_httponly=httponly; Path=/; HttpOnly",
    b"c_secure=secure; Path=/; Secure",
    b"c_strict=strict; Path=/; SameSite=Strict",
    b"c_lax=lax; Path=/; SameSite=Lax",
    b"c_none=none; Path=/; Secure; SameSite=None",
    b"__Secure-s=s; Path=/; Secure",
    b"__Host-h=h; Path=/; Secure; HttpOnly; SameSite=Strict",
    b"c_encoded=a%20b%3Bc; Path=/",
]


def headers(head, name):
    """The values of the header lines called `name` (any case), in order."""
    out = []
    for line in weblib.header_lines(head)[1:]:
        key, sep, value = line.partition(b":")
        if sep and key.strip().lower() == name.lower():
            out.append(value.strip())
    return out


def status(head):
    return int(weblib.header_lines(head)[0].split()[1])


def app():
    return weblib.built("RESPONSE_APP_BIN")


SERVERS = [
    ("lighttpd, mod_cgi", lambda: weblib.Lighttpd(programs={NAME: app()}), lambda s: s.url_of(NAME)),
    ("lighttpd, mod_fastcgi", lambda: weblib.Lighttpd(programs={NAME: app()}, fastcgi=NAME),
     lambda s: s.url_of(NAME)),
    ("nginx, fcgiwrap", lambda: weblib.NginxFcgiwrap(programs={NAME: app()}), lambda s: s.url_of(NAME)),
    ("nginx, spawn-fcgi", lambda: weblib.Nginx(app=app()), lambda s: s.url),
]


class ServersTest(unittest.TestCase):
    def get(self, url, **query):
        return weblib.curl(url + "?" + urllib.parse.urlencode(query))

    def check_server(self, url, server):
        with self.subTest("status and header lines"):
            head, page = self.get(url, case="status")
            self.assertEqual(status(head), 422, head)
            self.assertEqual(headers(head, b"X-Test"), [b"one", b"two"])
            self.assertEqual(headers(head, b"Cache-Control"), [b"no-store"])
            self.assertEqual(headers(head, b"Content-Type"), [b"text/plain; charset=utf-8"])
            self.assertEqual(page, b"unprocessable\r\n")
        with self.subTest("cookies"):
            head, page = self.get(url, case="cookies", exp=EXPIRES)
            self.assertEqual(status(head), 200, head)
            self.assertEqual(headers(head, b"Set-Cookie"), COOKIE_LINES)
            self.assertEqual(headers(head, b"Content-Type"), [b"text/html; charset=utf-8"])
            self.assertEqual(page, b"cookies set\r\n")
        with self.subTest("CR LF in a header value"):
            # Posted: lighttpd refuses control bytes in a URL, even escaped.
            for v in ("x\r\nSet-Cookie: evil=1", "x\nX-Evil: 1", "x\r\n X-Evil: folded", "x\rX-Evil: 1", "x\0y"):
                head, page = weblib.curl("--data-binary", "@-", "-H", "Content-Type: application/x-www-form-urlencoded",
                                         url, data=urllib.parse.urlencode({"case": "inject", "v": v}).encode())
                self.assertEqual(status(head), 500, head)
                self.assertNotIn(b"evil", head.lower())
                self.assertEqual(headers(head, b"Set-Cookie"), [])
                self.assertEqual(headers(head, b"X-Echo"), [])
                self.assertIn(b"Header value holds a control byte SETHEADER BASE[2103]", page)
                self.assertNotIn(b"never", page)
        with self.subTest("redirects"):
            for code in (301, 302, 303, 307, 308):
                head, page = self.get(url, case="redirect", code=code, to="/cgi-bin/%s?case=landed x\xf1" % NAME)
                self.assertEqual(status(head), code, head)
                self.assertEqual(headers(head, b"Location"), [b"/cgi-bin/%s?case=landed%%20x%%C3%%B1" % NAME.encode()])
                self.assertEqual(page, b"moved\r\n")
            head, _ = self.get(url, case="redirect", code=300, to="/x")
            self.assertEqual(status(head), 500, head)
            self.assertEqual(headers(head, b"Location"), [])
        with self.subTest("a __Host- cookie with a Domain"):
            head, page = self.get(url, case="hostdomain")
            self.assertEqual(status(head), 500, head)
            self.assertEqual(headers(head, b"Set-Cookie"), [])
            self.assertIn(b"BASE[2116]", page)
        with self.subTest("a failure before the program's handler"):
            head, page = self.get(url, case="early")
            self.assertEqual(status(head), 500, head)
            self.assertEqual(headers(head, b"Set-Cookie"), [])
            self.assertEqual(page, b"")
        with self.subTest("the program's own error page"):
            for trace in ("0", "1"):
                head, page = self.get(url, case="ownpage", trace=trace)
                self.assertEqual(status(head), 500, head)
                self.assertEqual(headers(head, b"Set-Cookie"), [])
                self.assertTrue(page.startswith(b"<p>Our own error page</p>\r\n"), page)
                self.assertEqual(b"<p>trace: MAIN(" in page, trace == "1", page)
        with self.subTest("no body"):
            head, page = self.get(url, case="nobody")
            self.assertEqual(status(head), 204, head)
            self.assertEqual(page, b"")
        with self.subTest("a download's file name"):
            head, page = self.get(url, case="download")
            self.assertEqual(headers(head, b"Content-Disposition"),
                             [b"attachment; filename=\"a_o \\\"1\\\".txt\"; filename*=UTF-8''a%C3%B1o%20%221%22.txt"])
            self.assertEqual(page, b"data\r\n")
        with self.subTest("the log line"):
            head, page = self.get(url, case="log")
            self.assertEqual(page, b"logged\r\n")
            want = "response-app note \\x01\\xC2\\x85 end"
            lines = server.wait_log_errors(1)
            deadline = 50
            while not any(want in line for line in lines) and deadline:
                lines = server.wait_log_errors(len(lines) + 1, timeout=0.1)
                deadline -= 1
            self.assertTrue(any(want in line for line in lines), lines)
        # The failures' log lines, and no other errors of the program's.
        errors = [line for line in server.wait_log_errors(1) if NAME in line or "error:" in line]
        self.assertTrue(any("error: Header value holds a control byte" in line for line in errors), errors)

    def test_servers(self):
        for what, make, url_of in SERVERS:
            with self.subTest(what):
                with make() as server:
                    self.check_server(url_of(server), server)
                    if hasattr(server, "backend_pids") and "fastcgi" in what or "spawn" in what:
                        # Every request of the run was answered by the same process.
                        self.assertEqual(len(server.backend_pids()), 1)


class LocalRedirectTest(unittest.TestCase):
    """Apache (mod_cgid) takes a Location with a local path and no 3xx status
    for a CGI local redirect (RFC 3875 6.2.2) and serves that URL in place of
    the response: the library refuses the line, so the answer is the error
    page, never the other URL's."""

    def test_location_beside_a_200_never_serves_another_url(self):
        with weblib.Apache() as server:
            path = os.path.join(server.cgi_bin, NAME)
            shutil.copy2(app(), path)
            os.chmod(path, 0o755)
            head, page = weblib.curl(server.base + "/cgi-bin/" + NAME + "?case=location")
            self.assertEqual(status(head), 500, head)
            self.assertNotIn(b"unprocessable", page)
            self.assertIn(b"Location without a 201 or 3xx status SETHEADER BASE[2104]", page)
            self.assertEqual(headers(head, b"Location"), [])


class BrowserCookiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(programs={NAME: app()})
        cls.browser = weblib.serve_to_chromium(cls.server, page_load_timeout=20)
        cls.driver = cls.browser.driver
        cls.shots = os.environ.get("WEB_SCREENSHOTS") or tempfile.gettempdir()
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        weblib.stop_serving(cls.server, cls.browser)

    def setUp(self):
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})

    def stored(self):
        urls = [self.server.url_of(NAME), self.server.base + "/"]
        return {c["name"]: c for c in self.driver.execute_cdp_cmd("Network.getCookies", {"urls": urls})["cookies"]}

    def visit(self, case):
        self.driver.get(self.server.url_of(NAME) + "?case=" + case)
        return self.driver.find_element("tag name", "body").text

    def test_each_cookie_lands_with_its_attributes(self):
        self.assertEqual(self.visit("cookies&exp=%d" % EXPIRES), "cookies set")
        got = self.stored()
        self.assertTrue(self.driver.save_screenshot(os.path.join(self.shots, "response-cookies.png")))
        # name: (value, path, httpOnly, secure, sameSite or None, session)
        want = {
            "c_plain": ("plain", "/cgi-bin", False, False, None, True),
            "c_path": ("path", "/cgi-bin", False, False, None, True),
            "c_maxage": ("maxage", "/", False, False, None, False),
            "c_expires": ("expires", "/", False, False, None, False),
            "c_httponly": ("httponly", "/", True, False, None, True),
            "c_secure": ("secure", "/", False, True, None, True),
            "c_strict": ("strict", "/", False, False, "Strict", True),
            "c_lax": ("lax", "/", False, False, "Lax", True),
            "c_none": ("none", "/", False, True, "None", True),
            "__Secure-s": ("s", "/", False, True, None, True),
            "__Host-h": ("h", "/", True, True, "Strict", True),
            "c_encoded": ("a%20b%3Bc", "/", False, False, None, True),
        }
        self.assertEqual(sorted(got), sorted(want))
        for name, (value, path, http_only, secure, same_site, session) in want.items():
            c = got[name]
            with self.subTest(name):
                self.assertEqual((c["value"], c["path"], c["httpOnly"], c["secure"], c["session"]),
                                 (value, path, http_only, secure, session), c)
                self.assertEqual(c.get("sameSite"), same_site, c)
                self.assertEqual(c["domain"], "127.0.0.1", c)
        self.assertLess(abs(got["c_expires"]["expires"] - EXPIRES), 2)  # the browser keeps a fraction
        # Max-Age: an expiry an hour from now (the browser's clock).
        self.assertLess(abs(got["c_maxage"]["expires"] - (time.time() + 3600)), 120)
        # HttpOnly cookies are hidden from the page's scripts.
        seen = self.driver.execute_script("return document.cookie")
        self.assertNotIn("c_httponly", seen)
        self.assertIn("c_lax=lax", seen)

    def test_host_cookie_with_a_domain_is_refused_before_it_is_written(self):
        text = self.visit("hostdomain")
        self.assertIn("__Host- cookie without Secure, with a Domain or a Path other than /", text)
        self.assertEqual(self.stored(), {})

    def test_deleted_cookies_are_gone(self):
        self.visit("cookies&exp=%d" % EXPIRES)
        self.assertIn("__Host-h", self.stored())
        self.assertEqual(self.visit("delete"), "deleted")
        got = self.stored()
        self.assertNotIn("__Host-h", got)
        self.assertNotIn("c_plain", got)
        self.assertIn("c_lax", got)

    def test_injection_sets_no_cookie(self):
        # A form posts the value, as a visitor's browser would.
        self.driver.get(self.server.url_of(NAME) + "?case=nobody-here")
        self.driver.execute_script("""
            const f = document.createElement('form');
            f.method = 'post';
            f.action = arguments[0];
            for (const [k, v] of [['case', 'inject'], ['v', 'x\\r\\nSet-Cookie: evil=1']]) {
                const t = document.createElement('textarea');
                t.name = k;
                t.value = v;
                f.appendChild(t);
            }
            document.body.appendChild(f);
            f.submit();""", self.server.url_of(NAME))
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, 20).until(lambda d: "BASE[2103]" in d.find_element("tag name", "body").text)
        self.assertEqual(self.stored(), {})


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.FCGIWRAP,
                weblib.APACHE, CHROMIUM, CHROMEDRIVER, SELENIUM)
