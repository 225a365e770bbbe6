"""scripts/lighttpd-conf for applications, under a real lighttpd: static
files answer with their MIME type (a stylesheet as text/css), a request body
over --max-request-size is refused by lighttpd itself (413, before any
program runs), the programs lie at another mount path (--mount) and nowhere
else, and with --fastcgi a URL with PATH_INFO beneath the program's path
reaches the FastCGI process, not a CGI run of the program
(tests/web/pathinfo_app.cpp says which ran it, and its pid)."""

import http.client
import os
import unittest

import weblib

APP = "pathinfo"
# The library's own answer to a body over its limit (cgi/request/limits.h).
LIBRARY_413 = b"The request is larger than this program accepts."

# Static files and the media type each must carry.
STATIC = [
    ("site/style.css", "text/css"),
    ("site/index.html", "text/html"),
    ("site/app.js", "text/javascript"),
    ("site/data.json", "application/json"),
    ("site/logo.svg", "image/svg+xml"),
    ("site/logo.png", "image/png"),
    ("site/photo.jpg", "image/jpeg"),
    ("site/anim.gif", "image/gif"),
    ("favicon.ico", "image/vnd.microsoft.icon"),
    ("site/notes.txt", "text/plain"),
    ("site/font.woff2", "font/woff2"),
    ("site/module.wasm", "application/wasm"),
]


def app():
    return weblib.built("PATHINFO_APP_BIN")


def request(port, method, path, body=None, length=None):
    """(status, headers, body); with `length` and no body, only the header
    block is sent, announcing that many body bytes."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=weblib.scaled(20))
    try:
        if length is not None:
            conn.putrequest(method, path)
            conn.putheader("Content-Type", "application/octet-stream")
            conn.putheader("Content-Length", str(length))
            conn.endheaders()
        else:
            conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def answer(body):
    """The app's NAME=VALUE lines as a dict."""
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


class StaticTypes(unittest.TestCase):

    def test_each_type(self):
        files = {path: b"x" for path, _ in STATIC}
        with weblib.Lighttpd(static=files) as server:
            for path, media_type in STATIC:
                with self.subTest(path=path):
                    status, headers, _ = request(server.port, "GET", "/" + path)
                    self.assertEqual(status, 200, server.log())
                    self.assertEqual(headers.get("content-type", "").split(";")[0].strip(), media_type)


class BodyLimit(unittest.TestCase):

    # (--max-request-size, bytes announced, status); "default": the script's own.
    CASES = [
        (1, 1024, 200),
        (1, 1025, 413),
        (64, 64 * 1024 + 1, 413),
        ("default", 10 << 20, 200),
        ("default", (10 << 20) + 1, 413),
    ]

    def test_limits(self):
        for limit, size, status in self.CASES:
            with self.subTest(limit=limit, size=size), \
                    weblib.Lighttpd(programs={APP: app()}, max_request_size=limit) as server:
                path = "/cgi-bin/" + APP
                if status == 200:
                    got, _, body = request(server.port, "POST", path, body=b"a" * size)
                    self.assertEqual(got, 200, server.log())
                    self.assertEqual(answer(body)["body"], str(size))
                else:
                    try:
                        got, _, body = request(server.port, "POST", path, length=size)
                    except TimeoutError:
                        self.fail("lighttpd waited for a body over its limit instead of refusing it")
                    self.assertEqual(got, 413, server.log())
                    self.assertNotIn(LIBRARY_413, body, "the program answered, not lighttpd")


class MountPath(unittest.TestCase):

    def test_mounts(self):
        for mount in ("/app/", "/a.b/c-d/"):
            with self.subTest(mount=mount), weblib.Lighttpd(mount=mount, programs={APP: app()}) as server:
                status, _, body = request(server.port, "GET", mount + "cookie-report")
                self.assertEqual(status, 200, server.log())
                self.assertIn(b"uso de cookies", body)
                got = answer(request(server.port, "GET", mount + APP + "/x/y")[2])
                self.assertEqual((got["mode"], got["SCRIPT_NAME"], got["PATH_INFO"]), ("cgi", mount + APP, "/x/y"))
                status, _, _ = request(server.port, "GET", "/cgi-bin/cookie-report")
                self.assertEqual(status, 404, "the program is served outside its mount path")


class FastcgiPathInfo(unittest.TestCase):

    # (path below the mount, SCRIPT_NAME and PATH_INFO the app must see, mode).
    CASES = [
        (APP, APP, "", "fastcgi"),
        (APP + "/", APP, "/", "fastcgi"),
        (APP + "/a/b", APP, "/a/b", "fastcgi"),
        (APP + "/a/b?q=1", APP, "/a/b", "fastcgi"),
        (APP + "-cgi/c", APP + "-cgi", "/c", "cgi"),  # a longer name that starts with it
    ]

    def test_path_info(self):
        for mount in ("/cgi-bin/", "/app/"):
            with weblib.Lighttpd(mount=mount, programs={APP: app(), APP + "-cgi": app()}, fastcgi=APP) as server:
                for below, script, path_info, mode in self.CASES:
                    with self.subTest(mount=mount, path=below):
                        status, _, body = request(server.port, "GET", mount + below)
                        self.assertEqual(status, 200, server.log())
                        got = answer(body)
                        self.assertEqual((got["mode"], got["SCRIPT_NAME"], got["PATH_INFO"]),
                                         (mode, mount + script, path_info))
                        if mode == "fastcgi":
                            self.assertIn(int(got["pid"]), server.backend_pids())


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary())
