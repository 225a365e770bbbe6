"""The sign-up site (examples/site) and its Go twin (examples/site/go) under
lighttpd and nginx, each as CGIs (mod_cgi; fcgiwrap) and as FastCGI
applications (mod_fastcgi; spawn-fcgi on a unix socket), mounted at /app/
with PATH_INFO: one table of requests sent with curl, each answered by both
programs under each server with the same status, key headers and body: the
form, 404, 405 with Allow, 422 with the messages (HTML, or JSON by Accept),
303 with the session cookie and the page to follow after a good multipart
POST (the photo stored in the upload folder), that page with what was sent,
the JSON page for the session, 413 over 1 MiB, gzip, and 304 for a page the
client holds. The Go part is skipped, naming why, when `go` is missing; the
Go program is built in a temporary folder, offline, with its caches there
too. Headless Chromium fills and sends the form (checkboxes and the photo)
and follows the redirect to the page that shows what was sent. And
scripts/count-lines finds the library's version the shorter."""

import glob
import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import weblib

MOUNT = "/app/"
NAME = "site"
PHOTO = b"\x89PNG\r\n\x00\x01--x\r\n" * 50
FORM_JSON = ["-H", "Accept: application/json"]


def entry_id(name, content):
    """The id both programs give an entry: FNV-1a 64 of name, LF, the photo."""
    h = 14695981039346656037
    for c in name.encode() + b"\n" + content:
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


SID = entry_id("Ana", PHOTO)
ERRORS_PAGE = (b'<!doctype html><html><head><meta charset="utf-8"><title>Sign up</title></head><body>'
               b'<ul id="errors">\r\n<li>name: give 1 to 40 characters</li>\r\n<li>email: not an address</li>\r\n'
               b"<li>age: a whole number from 13 to 120</li>\r\n<li>topics: unknown topic</li>\r\n"
               b'<li>agree: the terms must be accepted</li>\r\n</ul><p><a href="./">Back to the form</a></p>'
               b"</body></html>\r\n")
TOO_LARGE = (b"<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD><BODY>"
             b"The request is larger than this program accepts.</BODY></HTML>\r\n")
HTML = b"text/html; charset=utf-8"
PLAIN = b"text/plain; charset=utf-8"
JSON = b"application/json; charset=utf-8"


def good_form(folder):
    path = os.path.join(folder, "me.png")
    with open(path, "wb") as f:
        f.write(PHOTO)
    return ["-H", "Expect:", "-F", "name=Ana", "-F", "email=ana@example.org", "-F", "age=30", "-F", "topics=news",
            "-F", "topics=offers", "-F", "agree=yes", "-F", "photo=@%s;type=image/png" % path]


def big_form(folder):
    path = os.path.join(folder, "big")
    with open(path, "wb") as f:
        f.write(b"name=" + b"a" * (1 << 20))
    return path


# (what, path after the program, curl arguments given a temp folder, status,
#  {header: expected value, None: absent}, exact body or None, text the body holds)
CASES = [
    ("the form", "", lambda d: [], 200, {"Content-Type": HTML, "Vary": b"Accept-Encoding",
                                         "Cache-Control": b"no-cache"}, None, b'name="topics" value="events"'),
    ("unknown path", "/nope", lambda d: [], 404, {"Content-Type": PLAIN}, b"404 page not found\n", b""),
    ("PUT on the form", "", lambda d: ["-X", "PUT", "--data-binary", "x"], 405,
     {"Allow": b"GET, HEAD, POST", "Content-Type": PLAIN}, b"Method Not Allowed\n", b""),
    ("a cross-site POST", "", lambda d: ["-H", "Sec-Fetch-Site: cross-site", "-d", "name=Ana"], 403,
     {"Content-Type": PLAIN}, b"cross-origin request detected from Sec-Fetch-Site header\n", b""),
    ("POST on /done", "/done", lambda d: ["-d", "a=1"], 405, {"Allow": b"GET, HEAD"}, None, b""),
    ("a bad form", "", lambda d: ["-d", "name=&email=nope&age=9&topics=cats"], 422,
     {"Content-Type": HTML, "Vary": b"Accept, Accept-Encoding"}, ERRORS_PAGE, b""),
    ("a bad form, JSON", "", lambda d: FORM_JSON + ["-d", "name=Ana&email=a@b&age=30&agree=yes"], 422,
     {"Content-Type": JSON}, b'{"errors":["topics: choose at least one"]}\r\n', b""),
    ("a good form", "", good_form, 303,
     {"Location": b"/app/site/done?topics=news,offers&photo=me.png&bytes=%d" % len(PHOTO),
      "Set-Cookie": ("sid=%s; Path=/; Max-Age=86400; Secure; HttpOnly; SameSite=Lax" % SID).encode()}, None, b""),
    ("the session, JSON", "/done", lambda d: FORM_JSON + ["-b", "sid=" + SID], 200,
     {"Content-Type": JSON}, b'{"signed_up":true}\r\n', b""),
    ("no session", "/done", lambda d: [], 200, {}, b"<p>You have not signed up yet.</p>\r\n", b""),
    ("the page after the redirect", "/done?topics=news,events&photo=%3Cb%3E%20%22x%22%20%26%20y.png&bytes=12",
     lambda d: ["-b", "sid=" + SID], 200, {"Content-Type": HTML},
     b"<p>Thank you for signing up.</p>\r\n<p>Topics: <span id=\"topics\">news,events</span></p>\r\n"
     b"<p>Photo: <span id=\"photo\">&lt;b&gt; &quot;x&quot; &amp; y.png</span>, <span id=\"bytes\">12</span>"
     b" bytes</p>\r\n", b""),
    ("over 1 MiB", "", lambda d: ["-H", "Expect:", "--data-binary", "@" + big_form(d)], 413, {}, TOO_LARGE, b""),
]


def vary(head):
    """The Vary tokens, in sorted order, however many lines carry them."""
    tokens = [t.strip() for v in weblib.header_values(head, b"Vary") for t in v.split(b",")]
    return b", ".join(sorted(tokens))


def build_go(folder):
    """Builds examples/site/go offline in `folder`; returns the program, or
    the reason it could not be built."""
    go = shutil.which("go")
    if go is None:
        return None, "go is missing (Debian's golang-go)"
    env = dict(os.environ, HOME=folder, GOCACHE=os.path.join(folder, "cache"),
               GOPATH=os.path.join(folder, "gopath"), GO111MODULE="off", GOFLAGS="", GOPROXY="off",
               CGO_ENABLED="0")
    out = os.path.join(folder, "site-go")
    source = os.path.join(weblib.SOURCE_DIR, "examples", "site", "go", "main.go")
    r = subprocess.run([go, "build", "-o", out, source], env=env, capture_output=True, text=True, timeout=weblib.scaled(170))
    if r.returncode != 0:
        raise AssertionError("go build failed:\n" + r.stderr)
    return out, None


# Where the site is served: name -> (the server for a program's path, the
# folder the program runs in, where it makes "uploads").
SERVERS = {
    "lighttpd_cgi": (lambda b: weblib.Lighttpd(programs={NAME: b}, mount=MOUNT),
                     lambda s: os.path.join(s.dir, "root", MOUNT.strip("/"))),
    "lighttpd_fastcgi": (lambda b: weblib.Lighttpd(programs={NAME: b}, mount=MOUNT, fastcgi=NAME),
                         lambda s: os.path.join(s.dir, "root", MOUNT.strip("/"))),
    "nginx_fcgiwrap": (lambda b: weblib.NginxFcgiwrap(programs={NAME: b}, mount=MOUNT, writable=["uploads"]),
                       lambda s: s.cgi_bin),
    "nginx_spawn_fcgi": (lambda b: weblib.Nginx(app=b, mount=MOUNT, name=NAME), lambda s: s.app),
}


class SiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="cookie-site-")
        cls.go, cls.no_go = build_go(cls.folder)
        cls.first = None  # the answers under the first server tried, which every other must match

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def answers(self, binary, served):
        """Each case's answer from `binary` under the server `served` names; checks each."""
        make, folder = SERVERS[served]
        got = {}
        with make(binary) as server, tempfile.TemporaryDirectory(prefix="cookie-site-curl-") as d:
            url = server.url_of(NAME) if hasattr(server, "url_of") else server.url
            for what, path, args, status, headers, body, holds in CASES:
                with self.subTest(what):
                    head, page = weblib.curl(*args(d), url + path)
                    self.assertEqual(weblib.status_of(head), status, head)
                    for name, value in headers.items():
                        found = vary(head) if name == "Vary" else b"\n".join(weblib.header_values(head, name.encode()))
                        self.assertEqual(found, value, "%s in\n%s" % (name, head.decode()))
                    if body is not None:
                        self.assertEqual(page, body)
                    self.assertIn(holds, page)
                    got[what] = (status, page)
            # gzip when asked for, then 304 for the tag it came with.
            head, coded = weblib.curl("-H", "Accept-Encoding: gzip", url)
            self.assertEqual(weblib.header_values(head, b"Content-Encoding"), [b"gzip"], head)
            self.assertEqual(gzip.decompress(coded), got["the form"][1])
            etag = weblib.header_values(head, b"ETag")
            self.assertEqual(len(etag), 1, head)
            head, page = weblib.curl("-H", "Accept-Encoding: gzip", "-H", b"If-None-Match: " + etag[0], url)
            self.assertEqual((weblib.status_of(head), page), (304, b""), head)
            got["the tag of the gzip form"] = etag[0]
            # The photo is stored in uploads/ in the folder the program runs in.
            stored = os.path.join(folder(server), "uploads", SID)
            self.assertTrue(os.path.exists(stored), "the photo stored as " + stored)
            with open(stored, "rb") as f:
                self.assertEqual(f.read(), PHOTO)
        return got

    def check_both(self, served):
        ours = self.answers(weblib.built("SITE_EXAMPLE_BIN"), served)
        if SiteTest.first is None:
            SiteTest.first = ours
        self.assertEqual(ours, SiteTest.first, "the same answers under every server")
        if self.go is None:
            self.skipTest("the Go twin: " + self.no_go)
        self.assertEqual(self.answers(self.go, served), ours)

    def test_lighttpd_cgi(self):
        self.check_both("lighttpd_cgi")

    def test_lighttpd_fastcgi(self):
        self.check_both("lighttpd_fastcgi")

    def test_nginx_fcgiwrap(self):
        self.check_both("nginx_fcgiwrap")

    def test_nginx_spawn_fcgi(self):
        self.check_both("nginx_spawn_fcgi")


class SiteInChromiumTest(unittest.TestCase):
    """Headless Chromium fills the form (two of the three topics, the photo,
    the terms), sends it and follows the 303: the page it lands on shows the
    topics checked and the photo's name and size, and the photo is stored.
    The library's site under lighttpd as a CGI and as a FastCGI application,
    and the Go twin as a CGI."""

    @classmethod
    def setUpClass(cls):
        cls.shots = os.environ.get("WEB_SCREENSHOTS") or tempfile.gettempdir()
        os.makedirs(cls.shots, exist_ok=True)
        cls.folder = tempfile.mkdtemp(prefix="cookie-site-browser-")
        cls.go, cls.no_go = build_go(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def sign_up(self, binary, served, shot):
        from selenium.webdriver.support.ui import WebDriverWait

        make, folder = SERVERS[served]
        server = make(binary)
        browser = weblib.serve_to_chromium(server, page_load_timeout=30)
        try:
            driver = browser.driver
            photo = os.path.join(browser.folder, "me.png")
            with open(photo, "wb") as f:
                f.write(PHOTO)
            form = server.url_of(NAME)
            driver.get(form)
            for field, text in (("name", "Ana"), ("email", "ana@example.org"), ("age", "30")):
                driver.find_element("id", field).send_keys(text)
            for box in ("topic-news", "topic-offers", "agree"):
                driver.find_element("id", box).click()
            driver.find_element("id", "photo").send_keys(photo)
            driver.find_element("id", "send").click()
            WebDriverWait(driver, 30).until(lambda d: d.find_elements("id", "topics"))
            self.assertEqual(driver.current_url.split("?")[0], form + "/done")
            shown = {i: driver.find_element("id", i).text for i in ("topics", "photo", "bytes")}
            self.assertEqual(shown, {"topics": "news,offers", "photo": "me.png", "bytes": str(len(PHOTO))})
            # The session cookie (Secure: 127.0.0.1 counts as a secure origin) came back on the redirect.
            self.assertIn("Thank you for signing up.", driver.find_element("tag name", "body").text)
            self.assertTrue(driver.save_screenshot(os.path.join(self.shots, shot)))
            with open(os.path.join(folder(server), "uploads", SID), "rb") as f:
                self.assertEqual(f.read(), PHOTO)
            self.assertEqual(server.log_errors(), [])
        finally:
            weblib.stop_serving(server, browser)

    def test_cgi(self):
        self.sign_up(weblib.built("SITE_EXAMPLE_BIN"), "lighttpd_cgi", "site-done.png")

    def test_fastcgi(self):
        self.sign_up(weblib.built("SITE_EXAMPLE_BIN"), "lighttpd_fastcgi", "site-done-fastcgi.png")

    def test_go_twin(self):
        if self.go is None:
            self.skipTest("the Go twin: " + self.no_go)
        self.sign_up(self.go, "lighttpd_cgi", "site-go-done.png")


class LineCountTest(unittest.TestCase):
    """scripts/count-lines: the library's version is the shorter."""

    def test_library_version_is_shorter(self):
        if shutil.which("clang-format") is None or not (shutil.which("gofmt") or glob.glob("/usr/lib/go*/bin/gofmt")):
            self.skipTest("scripts/count-lines needs clang-format and gofmt")
        r = subprocess.run(["bash", os.path.join(weblib.SOURCE_DIR, "scripts", "count-lines")],
                           capture_output=True, text=True, timeout=weblib.scaled(60))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines], ["C++", "Go"], r.stdout)
        cpp, go = (int(line.split(":")[1].split()[0]) for line in lines)
        self.assertLess(cpp, go, r.stdout)


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.CURL, weblib.NGINX, weblib.SPAWN_FCGI, weblib.FCGIWRAP,
                weblib.CHROMIUM, weblib.CHROMEDRIVER, weblib.SELENIUM)
