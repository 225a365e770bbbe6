"""The program as a FastCGI application: one process answers request after
request, each exactly as the CGI would.

Under lighttpd's mod_fastcgi (one and two processes, which lighttpd starts)
and under nginx (the process started by spawn-fcgi on a unix socket),
thousands of varied requests (cookies, none, POST bodies of up to 100 KB), a
few at a time, each answered with status 200, the program's header lines and
a body byte-identical to the same request run through the program as a CGI;
the processes that answered them are the ones there at the start, and each
one served. Nothing of one request shows in the next: a request without
cookies after one with them gets the empty-cookie page.

Containment, with the fault variant (its fault from the query string) as one
process under lighttpd and under nginx with multiwatch: a failed request
gets exactly the CGI variant's error page with status 500, and the same
process answers the next request, without cookies, with exactly the
empty-cookie page; a memory exhaustion is still answered with status 500 and
the error page, then the process ends and a new one (which the server or
multiwatch starts) answers the next request. Under the sanitizers the memory
case is left out: the sanitizer aborts the allocation instead of failing it."""

import random
import re
import unittest

import weblib
from weblib import (CGI_PATH, COOKIE_EXAMPLE, EXAMPLE_BODY, FAULT_CASES, FAULT_PATH, UNO_EXAMPLE, body,
                    curl, header_lines)

REQUESTS = 2000          # per server
VARIANTS = 240
CONCURRENCY = 6
DEADLINE_S = weblib.scaled(100)  # a bound on each run (a hang check), not a speed goal: it stops and fails

# The servers of the load run: (name, server, whether its header names are the program's own).
LOAD_SERVERS = [
    ("lighttpd mod_fastcgi, 1 process", lambda: weblib.Lighttpd(fastcgi="program", procs=1), True),
    ("lighttpd mod_fastcgi, 2 processes", lambda: weblib.Lighttpd(fastcgi="program", procs=2), True),
    # nginx writes header names in its own case ("Content-Type").
    ("nginx, spawn-fcgi", lambda: weblib.Nginx(), False),
]

# The servers of the containment run, each with the fault variant as one process.
FAULT_SERVERS = [
    ("lighttpd mod_fastcgi", lambda: weblib.Lighttpd(fastcgi="fault", procs=1)),
    ("nginx, spawn-fcgi, multiwatch", lambda: weblib.Nginx(fault=True, multiwatch=True)),
]

# The message of the operator fault and of the memory end, as the error page shows them.
OPERATOR_MESSAGE = b"Argument error + BASE[1081]"
MEMORY_MESSAGE = b"Memory exhausted  BASE[9101]"
STATUS_500 = b" 500 Internal Server Error"

class ServesManyRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(20041024)
        cls.requests = [weblib.random_request(rng, large_bodies=True) for _ in range(VARIANTS)]
        cls.expected = weblib.expected_responses(cls.requests)
        # Requests in random order, so that each follows a different one each time.
        cls.plan = [rng.randrange(VARIANTS) for _ in range(REQUESTS)]

    def test_each_answer_as_the_cgi_gives_it_by_the_same_processes(self):
        for name, server_for, header_case in LOAD_SERVERS:
            with self.subTest(server=name), server_for() as server:
                before = server.backend_pids()
                self.assertEqual(len(before), server.procs, server.log())
                read = {pid: weblib.bytes_read(pid) for pid in before}

                stats = weblib.drive(server.port, CGI_PATH, self.requests, self.expected, self.plan,
                                     CONCURRENCY, DEADLINE_S, header_case=header_case)
                self.assertEqual(stats["failures"], [], stats)
                self.assertEqual(stats["done"], REQUESTS, weblib.hang_message("all requests done", DEADLINE_S / weblib.SCALE))

                self.assertEqual(server.backend_pids(), before, server.log())
                # Every process took its share (with 2, lighttpd hands requests to both).
                for pid in before:
                    self.assertGreater(weblib.bytes_read(pid), read[pid] + 100000, "process %d idle" % pid)
                self.assertEqual(server.log_errors(), [])

                if isinstance(server, weblib.Nginx):
                    # On SIGTERM the program ends once idle, as a process that ends
                    # normally (under the sanitizers: leak check included).
                    server.stop()
                    self.assertEqual(server.backend_status, 0, server.log())
                    self.assertEqual(server.log_errors(), [])

    def test_a_request_after_one_with_cookies_shows_none_of_them(self):
        for name, server_for, _ in LOAD_SERVERS:
            with self.subTest(server=name), server_for() as server:
                for cookie, method, data in [(COOKIE_EXAMPLE, "POST", b"CONTADOR=9"), (None, "GET", b""),
                                             (b"HPID=1; fendur=2", "GET", b""), (None, "POST", b"x=1"),
                                             (b"", "GET", b"")]:
                    args = [] if cookie is None else ["-H", "Cookie: " + cookie.decode()]
                    if method == "POST":
                        args += ["--data-binary", "@-"]
                    _, page = curl(*args, server.url, data=data)
                    direct = weblib.split_response(weblib.run_direct(cookie, UNO_EXAMPLE, method, data))[1]
                    self.assertEqual(page, direct, cookie)
                    if not cookie:
                        self.assertEqual(page, body(UNO_EXAMPLE))


class Containment(unittest.TestCase):
    def check_error_page(self, head, page, want):
        self.assertTrue(header_lines(head)[0].endswith(STATUS_500), head)
        self.assertFalse([l for l in header_lines(head) if l.lower().startswith((b"status:", b"set-cookie:"))],
                         head)
        self.assertEqual(page, want)

    def check_empty_cookie_page(self, url):
        head, page = curl(url)
        self.assertEqual(header_lines(head)[0][-7:], b" 200 OK", head)
        self.assertEqual(page, body(UNO_EXAMPLE))

    def test_a_failed_request_leaves_the_process_serving(self):
        for name, server_for in FAULT_SERVERS:
            with self.subTest(server=name), server_for() as server:
                [pid] = server.backend_pids()
                url = server.base + FAULT_PATH
                for step, kind, _, _ in FAULT_CASES:
                    with self.subTest(step=step, kind=kind):
                        logged = len(server.log_errors())
                        # Exactly the page the variant writes as a CGI, less its header block.
                        direct = weblib.run_fault(step, kind)
                        direct_head, direct_page = weblib.split_response(direct.stdout)
                        self.assertEqual(direct_head[0], b"Status:" + STATUS_500)
                        head, page = curl("-b", COOKIE_EXAMPLE.decode(), "%s?%d+%s" % (url, step, kind))
                        self.check_error_page(head, page, direct_page)
                        # The next request, without cookies, in the same process.
                        self.check_empty_cookie_page(url)
                        self.assertEqual(server.backend_pids(), [pid])
                        # The variant's error line, in the line the server logs for it.
                        new = server.wait_log_errors(logged + 1)[logged:]
                        self.assertEqual(len(new), 1, new)
                        self.assertIn(direct.stderr.decode("latin-1").rstrip("\n"), new[0])

    @unittest.skipIf(weblib.SANITIZED, "the sanitizer aborts the 64 TiB allocation instead of failing it")
    def test_memory_exhausted_answers_then_a_new_process_serves(self):
        # As the operator fault at the same step, with the memory end's message.
        operator = weblib.run_fault(5, "operator")
        want = weblib.split_response(operator.stdout)[1]
        self.assertIn(OPERATOR_MESSAGE, want)
        want = want.replace(OPERATOR_MESSAGE, MEMORY_MESSAGE)
        want_line = operator.stderr.decode("latin-1").rstrip("\n").replace(OPERATOR_MESSAGE.decode(),
                                                                            MEMORY_MESSAGE.decode())
        # The memory end is no RAISE: its line names no statement that raised.
        want_line = re.sub(r"; raised at \S+$", "", want_line)
        for name, server_for in FAULT_SERVERS:
            with self.subTest(server=name), server_for() as server:
                url = server.base + FAULT_PATH
                for _ in range(3):
                    [pid] = server.backend_pids()
                    head, page = curl("-b", COOKIE_EXAMPLE.decode(), url + "?5+memory")
                    self.check_error_page(head, page, want)
                    self.assertTrue(weblib.wait_until(lambda: not weblib.alive(pid), 10),
                                    "process %d still there" % pid)
                    # The server (or multiwatch) starts a new one; until lighttpd
                    # has, it answers 503 (nothing listens on the socket).
                    self.assertTrue(weblib.wait_until(lambda: len(server.backend_pids()) == 1, 10),
                                    "no new process:\n" + server.log())
                    [new] = server.backend_pids()
                    self.assertNotEqual(new, pid)
                    # It answers the next requests correctly.
                    self.check_empty_cookie_page(url)
                    _, page = curl("-b", COOKIE_EXAMPLE.decode(), url)
                    self.assertEqual(page, EXAMPLE_BODY)
                    self.assertEqual(server.backend_pids(), [new])
                # Each end left the error line (and the unrecoverable note of standard error).
                self.assertEqual(len([l for l in server.log_errors() if want_line in l]), 3, server.log())


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.MULTIWATCH,
                weblib.NGINX_FASTCGI_PARAMS)
