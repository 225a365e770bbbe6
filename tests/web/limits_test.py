"""The body limit under real servers, and what the library keeps from a
request's environment.

Under lighttpd (mod_cgi and mod_fastcgi) and nginx (fcgiwrap, and the program
as a FastCGI application started by spawn-fcgi), each server's own body limit
set above 100 MB: a 100 MB POST to the cookie page is answered with the
library's 413 and its one-line page, and the body is not kept: the answering
process's peak resident set (ru_maxrss, which a small wrapper the server
starts in place of the program reads with wait4) is within 1 MiB of a 1 KB
POST's. A FastCGI process then answers the next request (the same process).

Through lighttpd and nginx, each as a CGI and as a FastCGI application, the
probe program (tests/web/limits_probe.cpp) gives PUT, PATCH, DELETE and POST
bodies back byte for byte, and a "Proxy:" header (HTTP_PROXY, the httpoxy
hole) reaches neither getenv nor GETENV; Basic credentials arrive decoded,
under Apache's mod_cgid too, whose configuration (the README's) passes the
Authorization header on with CGIPassAuth On."""

import http.client
import os
import random
import shutil
import sys
import tempfile
import unittest

import weblib
from weblib import FCGIWRAP, MULTIWATCH, NGINX, SPAWN_FCGI

HUGE = 100 * 1000 * 1000
SMALL = 1000
# The library's answer to a body over its limit: status, then the one-line page.
PAGE_413 = (b"<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD><BODY>The request is larger than this "
            b"program accepts.</BODY></HTML>\r\n")
MIB_KB = 1024  # ru_maxrss is in KiB

# Started by the server in place of the program: starts it, waits for it
# (wait4) and writes its peak resident set, in KiB, to a file named by its pid.
# The server's SIGTERM, which may come as soon as the program has answered,
# waits (blocked) until the handler that passes it on is set: before, it
# ended the wrapper, and no report came. The report is written under another
# name, then renamed: it is read whole or not at all.
WRAPPER = """#!{python}
import os, signal
real, out = {real!r}, {out!r}
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGTERM}})
pid = os.fork()
if pid == 0:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGTERM}})
    os.execv(real, [real])
os.close(0)
os.close(1)
def forward(*_):
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass
signal.signal(signal.SIGTERM, forward)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGTERM}})
_, status, usage = os.wait4(pid, 0)
part = os.path.join(out, ".%d" % pid)
with open(part, "w") as f:
    f.write(str(usage.ru_maxrss))
os.rename(part, os.path.join(out, str(pid)))
os._exit(0)
"""
REPORT_S = 20  # a hang check: the wrapper's report once the program has ended


class Rusage:
    """A folder for the wrapper's reports and the wrapper itself, for the
    program at `real`."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cookie-rusage-")
        os.chmod(self.dir, 0o777)
        self.real = os.path.join(self.dir, "cookie-report.real")
        shutil.copy2(weblib.program(), self.real)
        os.chmod(self.real, 0o755)
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.out)
        os.chmod(self.out, 0o777)
        self.wrapper = os.path.join(self.dir, "rusage")
        with open(self.wrapper, "w") as f:
            # Debian's Python: the server's user (www-data, under root) may run it.
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            f.write(WRAPPER.format(python=python, real=self.real, out=self.out))
        os.chmod(self.wrapper, 0o755)

    def install(self, path):
        """Puts the wrapper at `path` (where the server looks for the program)."""
        shutil.copy2(self.wrapper, path)
        os.chmod(path, 0o755)

    def files(self):
        """{name: text} of what the report folder holds, reports being written among them."""
        got = {}
        for name in os.listdir(self.out):
            try:
                with open(os.path.join(self.out, name)) as f:
                    got[name] = f.read()
            except FileNotFoundError:  # renamed into place meanwhile: the next look finds it
                pass
        return got

    def reports(self):
        """{pid: peak KiB} of every program that ended."""
        return {int(name): int(text) for name, text in self.files().items() if name.isdigit()}

    def wait_reports(self, count, what):
        """The reports once there are `count` of them: the server answers
        before the program has ended, and the wrapper reports after that."""
        if not weblib.wait_until(lambda: len(self.reports()) >= count, weblib.scaled(REPORT_S)):
            raise AssertionError("%s: %s; the report folder held %r" % (
                what, weblib.hang_message("%d report(s) of the wrapper" % count, REPORT_S), self.files()))
        return self.reports()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class LighttpdLarge(weblib.Lighttpd):
    """lighttpd with its own limit on a request raised to 200 MB."""

    def __init__(self, rusage, **kw):
        super().__init__(programs={"rusage": rusage.wrapper}, **kw)

    def _config(self, port):
        return super()._config(port) + "server.max-request-size = 204800\n"


class NginxLarge(weblib.Nginx):
    """nginx passing CGI_PATH to the wrapper as a FastCGI application (spawn-fcgi)."""
    HTTP_EXTRA = "    client_max_body_size 200m;"

    def __init__(self, rusage, **kw):
        super().__init__(**kw)
        self.rusage = rusage

    def _lay_out(self):
        super()._lay_out()
        self.rusage.install(self.binary)


class FcgiwrapLarge(weblib.NginxFcgiwrap):
    """nginx with fcgiwrap running the wrapper as the CGI at CGI_PATH."""
    HTTP_EXTRA = "    client_max_body_size 200m;"

    def __init__(self, rusage, **kw):
        super().__init__(**kw)
        self.rusage = rusage

    def _lay_out(self):
        super()._lay_out()
        self.rusage.install(os.path.join(self.cgi_bin, "cookie-report"))


def post(port, path, size, timeout=120):
    """POSTs `size` bytes of form data in 1 MB pieces; returns (status, body)."""
    piece = (b"a=1&bb=22&" * 100000)[:1000000]

    def pieces():
        left = size
        while left > 0:
            yield piece[:min(left, len(piece))]
            left -= len(piece)

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=pieces() if size > len(piece) else piece[:size],
                     headers={"Content-Length": str(size), "Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def get(port, path, headers=None, method="GET", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class HugeBody(unittest.TestCase):

    def check_refused(self, status, body, what, server=None):
        self.assertEqual(status, 413, "%s:\n%s" % (what, server.log() if server else ""))
        self.assertEqual(body, PAGE_413, what)

    def check_rss(self, small_kb, huge_kb, what):
        # A subtest of its own: under the sanitizers only this check is skipped.
        with self.subTest("peak resident set", server=what):
            if weblib.SANITIZED:
                self.skipTest("peak resident set not compared: the sanitizer's own memory grows it")
            self.assertLessEqual(abs(huge_kb - small_kb), MIB_KB,
                                 "%s: 100 MB POST peak %d KiB, 1 KB POST peak %d KiB" % (what, huge_kb, small_kb))

    def cgi_case(self, make, path_of, what):
        rusage = Rusage()
        try:
            with make(rusage) as server:
                path = path_of(server)
                status, _ = post(server.port, path, SMALL)
                self.assertEqual(status, 200, "%s:\n%s" % (what, server.log()))
                small = rusage.wait_reports(1, "%s, 1 KB POST" % what)
                status, body = post(server.port, path, HUGE)
                self.check_refused(status, body, what, server)
                both = rusage.wait_reports(2, "%s, 100 MB POST" % what)
                huge = {p: kb for p, kb in both.items() if p not in small}
                self.assertEqual(len(huge), 1, what)
                self.check_rss(list(small.values())[0], list(huge.values())[0], what)
                lines = server.wait_log_errors(1)
                self.assertTrue(any("request refused (413 Content Too Large): body bytes 100000000, limit 10485760"
                                    in line for line in lines), "%s: %r" % (what, lines))
        finally:
            rusage.remove()

    def fastcgi_case(self, make, path_of, what):
        """Two processes in turn: one answers a 1 KB POST; the other a 100 MB
        POST, then the next request. Each is stopped with its server, and
        the wrapper reports its peak."""
        peaks = []
        for size in (SMALL, HUGE):
            rusage = Rusage()
            try:
                with make(rusage) as server:
                    path = path_of(server)
                    pids = server.backend_pids()
                    status, body = post(server.port, path, size)
                    if size == HUGE:
                        self.check_refused(status, body, what)
                        status, page = get(server.port, path, {"Cookie": weblib.COOKIE_EXAMPLE.decode()})
                        self.assertEqual(status, 200, what)
                        self.assertEqual(page, weblib.EXAMPLE_BODY, what)
                        self.assertEqual(server.backend_pids(), pids, "%s: the same process answers" % what)
                    else:
                        self.assertEqual(status, 200, what)
                    server.stop()
                    reports = rusage.wait_reports(1, "%s, %d bytes" % (what, size))
                    self.assertEqual(len(reports), 1, what)
                    peaks.append(list(reports.values())[0])
            finally:
                rusage.remove()
        self.check_rss(peaks[0], peaks[1], what)

    def test_lighttpd_cgi(self):
        self.cgi_case(lambda r: LighttpdLarge(r), lambda s: "/cgi-bin/rusage", "lighttpd mod_cgi")

    def test_lighttpd_fastcgi(self):
        self.fastcgi_case(lambda r: LighttpdLarge(r, fastcgi="rusage"), lambda s: "/cgi-bin/rusage",
                          "lighttpd mod_fastcgi")

    def test_nginx_fcgiwrap(self):
        weblib.require(NGINX, SPAWN_FCGI, FCGIWRAP)
        self.cgi_case(lambda r: FcgiwrapLarge(r), lambda s: weblib.CGI_PATH, "nginx fcgiwrap")

    def test_nginx_fastcgi(self):
        weblib.require(NGINX, SPAWN_FCGI)
        self.fastcgi_case(lambda r: NginxLarge(r), lambda s: weblib.CGI_PATH, "nginx spawn-fcgi")


class NginxProbe(weblib.Nginx):
    """nginx passing CGI_PATH to the probe as a FastCGI application."""

    def _lay_out(self):
        super()._lay_out()
        shutil.copy2(weblib.built("LIMITS_PROBE_BIN"), self.binary)


class FcgiwrapProbe(weblib.NginxFcgiwrap):
    """nginx with fcgiwrap running the probe as the CGI at CGI_PATH."""

    def _lay_out(self):
        super()._lay_out()
        shutil.copy2(weblib.built("LIMITS_PROBE_BIN"), os.path.join(self.cgi_bin, "cookie-report"))


class ApacheProbe(weblib.Apache):
    """Apache with mod_cgid running the probe as the CGI at CGI_PATH, with
    the README's configuration (CGIPassAuth On)."""

    def _lay_out(self):
        super()._lay_out()
        shutil.copy2(weblib.built("LIMITS_PROBE_BIN"), os.path.join(self.cgi_bin, "cookie-report"))


# Basic credentials "u" and "p:w:" (a colon in the password), and the probe's line for them.
BASIC = "Basic dTpwOnc6"
BASIC_SEEN = b"auth basic [u] [p:w:]"


class Probe(unittest.TestCase):
    """The raw body of every method with one, and HTTP_PROXY, as a CGI and
    as a FastCGI application. lighttpd drops a "Proxy:" header itself; nginx
    passes it on as HTTP_PROXY, so there the program's own removal is what
    is tested."""

    def check(self, server, path, what_server):
        rng = random.Random(6750)
        bodies = [b"", b'{"a": [1, 2]}\r\n', bytes(range(256)) * 40, rng.randbytes(300000)]
        for method in ("PUT", "PATCH", "DELETE", "POST"):
            for body in bodies:
                what = "%s %d bytes (%s)" % (method, len(body), what_server)
                status, got = get(server.port, path, method=method, body=body,
                                  headers={"Proxy": "http://evil.example:1", "Content-Type": "application/json",
                                           "Content-Length": str(len(body)), "Authorization": BASIC})
                self.assertEqual(status, 200, what)
                line, _, rest = got.partition(b"\r\n")
                self.assertEqual(line, b"proxy --- [] " + method.encode(), what)
                line, _, rest = rest.partition(b"\r\n")
                self.assertEqual(line, BASIC_SEEN, what)
                self.assertEqual(rest, body, what)

    def test_lighttpd(self):
        probe = weblib.built("LIMITS_PROBE_BIN")
        for fastcgi in (None, "probe"):
            with weblib.Lighttpd(programs={"probe": probe}, fastcgi=fastcgi) as server:
                self.check(server, "/cgi-bin/probe", "lighttpd " + (fastcgi and "mod_fastcgi" or "mod_cgi"))

    def test_nginx(self):
        weblib.require(NGINX, SPAWN_FCGI, FCGIWRAP)
        with NginxProbe() as server:
            self.check(server, weblib.CGI_PATH, "nginx spawn-fcgi")
        with FcgiwrapProbe() as server:
            self.check(server, weblib.CGI_PATH, "nginx fcgiwrap")

    def test_apache(self):
        weblib.require(weblib.APACHE)
        with ApacheProbe() as server:
            self.check(server, weblib.CGI_PATH, "Apache mod_cgid")


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.CURL)
