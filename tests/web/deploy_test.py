"""The program deployed as a CGI under each server as the README's Deploy
section sets it up, each with a configuration of its own on a free loopback
port: Apache with mod_cgid (ScriptAlias), nginx with fcgiwrap started by
spawn-fcgi (socket mode 0660, fcgiwrap -f), and lighttpd with mod_cgi. Run as
root, Apache and fcgiwrap run the program as www-data, as Debian's do.

Through each server, driven by curl:
- the worked example (its cookies, UNO '<BODY>' CR LF) answers 200 with the
  body byte for byte what the program writes when run directly;
- XFENDUR makes a round trip in a cookie jar: the first visit sets it, the
  second sends it back and the raw-header row shows it;
- the fault variant (behind the wrapper at its path, since it takes its step
  as arguments) answers 500 with its error page alone, byte for byte what it
  writes when run directly, and its one error line lands in that server's own
  error log."""

import os
import signal
import tempfile
import unittest

import weblib
from weblib import (COOKIE_EXAMPLE, EXAMPLE_BODY, FAULT_CASES, FAULT_PATH, UNO_EXAMPLE, body, curl,
                    header_lines, jar_cookies)

# The repository's sample UNO, installed beside the program as the README says.
with open(weblib.UNO_SAMPLE, "rb") as _f:
    UNO = _f.read()

# The servers, each serving the program at CGI_PATH and the fault wrapper at FAULT_PATH.
SERVERS = [
    ("Apache mod_cgid", lambda: weblib.Apache(UNO)),
    ("nginx fcgiwrap", lambda: weblib.NginxFcgiwrap(UNO)),
    ("nginx fcgiwrap under multiwatch", lambda: weblib.NginxFcgiwrap(UNO, multiwatch=True)),
    ("lighttpd mod_cgi", lambda: weblib.Lighttpd(UNO, fault=True, breakagelog=True)),
]

STATUS_500 = b" 500 Internal Server Error"


class Deployments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each server started once for all checks; one that fails to start
        # fails its own checks only.
        cls.servers = {}
        for name, server_for in SERVERS:
            try:
                cls.servers[name] = server_for().__enter__()
            except AssertionError as e:
                cls.servers[name] = e

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            if isinstance(server, weblib._Server):
                server.__exit__(None, None, None)

    def server(self, name):
        """The running server of that name; its start's failure otherwise."""
        server = self.servers[name]
        if not isinstance(server, weblib._Server):
            self.fail(str(server))
        return server

    def check_headers(self, head, status):
        lines = header_lines(head)
        self.assertTrue(lines[0].startswith(b"HTTP/1.1 ") and lines[0].endswith(status), head)
        # The CGI Status line became the status line and went no further.
        self.assertFalse([l for l in lines if l.lower().startswith(b"status:")], head)
        return [l for l in lines if l.lower().startswith(b"set-cookie:")]

    def test_sample_uno_is_the_worked_examples(self):
        self.assertEqual(UNO, UNO_EXAMPLE)

    def test_fcgiwrap_started_again_by_multiwatch(self):
        for name, _ in SERVERS:
            server = self.servers[name]
            if not getattr(server, "multiwatch", False):
                continue
            with self.subTest(server=name):
                [first] = server.backend_pids()
                os.kill(first, signal.SIGKILL)
                self.assertTrue(weblib.wait_until(lambda: server.backend_pids() not in ([], [first]), 10),
                                server.log())
                head, page = curl(server.url)
                self.assertTrue(header_lines(head)[0].endswith(b" 200 OK"), head)
                self.assertEqual(page, body(UNO_EXAMPLE))

    def test_example_page_as_the_program_writes_it(self):
        direct = weblib.split_response(weblib.run_direct(COOKIE_EXAMPLE, UNO_EXAMPLE))[1]
        self.assertEqual(direct, EXAMPLE_BODY)
        for name, _ in SERVERS:
            with self.subTest(server=name):
                server = self.server(name)
                logged = len(server.log_errors())
                head, page = curl("-b", COOKIE_EXAMPLE.decode(), server.url)
                cookies = self.check_headers(head, b" 200 OK")
                # The program's cookie line as it wrote it (its name in the server's case).
                self.assertEqual([c.partition(b":")[2] for c in cookies],
                                 [weblib.COOKIE_LINE.partition(b":")[2].rstrip(b"\r\n")], head)
                self.assertEqual(page, direct)
                self.assertEqual(server.log_errors()[logged:], [])

    def test_xfendur_round_trip_in_a_cookie_jar(self):
        for name, _ in SERVERS:
            with self.subTest(server=name), tempfile.TemporaryDirectory(prefix="cookie-jar-") as d:
                server = self.server(name)
                logged = len(server.log_errors())
                jar = os.path.join(d, "jar")
                _, first = curl("-c", jar, server.url)
                self.assertEqual(first, body(UNO_EXAMPLE))
                self.assertEqual(jar_cookies(jar), {b"XFENDUR": (b"/cgi-bin/", 0, b"vumo")})
                _, second = curl("-b", jar, "-c", jar, server.url)
                self.assertEqual(second, body(UNO_EXAMPLE, raw=b"XFENDUR=vumo"))
                self.assertEqual(server.log_errors()[logged:], [])

    def test_fault_answers_500_and_its_line_lands_in_the_servers_error_log(self):
        for name, _ in SERVERS:
            with self.subTest(server=name):
                server = self.server(name)
                elsewhere = len(server.log_errors()) - len(server.log_errors(own=True))
                for step, kind, _, _ in FAULT_CASES:
                    with self.subTest(step=step, kind=kind):
                        direct = weblib.run_fault(step, kind)
                        error_line = direct.stderr.decode("latin-1").rstrip("\n")
                        self.assertTrue(error_line.startswith("cookie-report-fault: error: "), error_line)

                        logged = len(server.log_errors(own=True))
                        url = "%s%s?%d+%s" % (server.base, FAULT_PATH, step, kind)
                        head, page = curl("-b", COOKIE_EXAMPLE.decode(), url)
                        self.assertEqual(self.check_headers(head, STATUS_500), [], head)
                        self.assertEqual(page, weblib.split_response(direct.stdout)[1])

                        # One new line in the server's own log: the variant's, as
                        # the server frames it (time, level, client ...).
                        new = server.wait_log_errors(logged + 1, own=True)[logged:]
                        self.assertEqual(len(new), 1, new)
                        self.assertIn(error_line, new[0])
                # None of them elsewhere (fcgiwrap's or lighttpd's standard error).
                self.assertEqual(len(server.log_errors()) - len(server.log_errors(own=True)), elsewhere,
                                 server.log())


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), weblib.APACHE, weblib.NGINX, weblib.SPAWN_FCGI,
                weblib.FCGIWRAP, weblib.NGINX_FASTCGI_PARAMS)
