"""The program under the servers and spawners that reach it otherwise than
lighttpd's mod_fastcgi (fastcgi_test.py has that, with 1 and 2 processes):
nginx over FastCGI connections it keeps in an upstream pool
(fastcgi_keep_conn on, keepalive 8), nginx scgi_pass, lighttpd mod_scgi,
Apache mod_proxy_fcgi (connections closed, and kept with enablereuse),
mod_proxy_scgi and mod_fcgid, systemd-socket-activate (the listening socket
as descriptor 3 with LISTEN_FDS, and with --accept a connected socket per
instance). Through each, the worked example answers 200 with its
Set-Cookie line and exactly its body, and 10 clients at a time send varied
requests (cookies, none, POST bodies up to 100 KB), each answered as the
program answers it as a CGI: no stall, no 504. Under nginx's pool the
process holds several kept connections at the end.

Spawners: spawn-fcgi with multiwatch (2 processes): SIGTERM to multiwatch
while a request is in progress lets that request be answered, then
multiwatch and its processes end, with status 0, within a bound; while idle
they end at once. systemd-socket-activate --accept: the instance serves its
one connection, request after request, and ends when it closes."""

import os
import random
import signal
import time
import unittest

import weblib
import wire
from weblib import COOKIE_EXAMPLE, COOKIE_LINE, EXAMPLE_BODY, EXAMPLE_RESPONSE, curl, header_lines, header_values

CONCURRENCY = 10
REQUESTS = 400           # per server
VARIANTS = 60
DEADLINE_S = weblib.scaled(90)  # a bound on each run (a hang check), not a speed goal: it stops and fails
STOP_BOUND_S = 10        # how long the spawner and its processes may take to end
# The end of a 200 KB body held back while the request runs (two whole stdin
# records of 65535 bytes came before it, so the request has started).
HELD_BACK = 20000

# (name, the server, whether the program's process must hold kept connections after the load)
SERVERS = [
    ("nginx, kept FastCGI connections", lambda: weblib.NginxGateway(keep_conn=True), True),
    ("nginx, scgi_pass", lambda: weblib.NginxGateway(scgi=True), False),
    ("lighttpd, mod_scgi", lambda: weblib.Lighttpd(fastcgi="program", gateway="scgi"), False),
    ("Apache, mod_proxy_fcgi", lambda: weblib.ApacheGateway("proxy_fcgi"), False),
    ("Apache, mod_proxy_fcgi, enablereuse", lambda: weblib.ApacheGateway("proxy_fcgi", reuse=True), True),
    ("Apache, mod_proxy_scgi", lambda: weblib.ApacheGateway("proxy_scgi"), False),
    ("Apache, mod_fcgid", lambda: weblib.ApacheGateway("fcgid"), False),
    ("nginx, systemd-socket-activate", lambda: weblib.NginxGateway(activate="listen"), False),
    ("nginx, systemd-socket-activate --accept", lambda: weblib.NginxGateway(activate="accept"), False),
]


def cookie_value(line):
    """The value of a Set-Cookie header line, its name in whatever case."""
    return line.partition(b":")[2].strip()


class Servers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(20041026)
        cls.requests = [weblib.random_request(rng, large_bodies=True) for _ in range(VARIANTS)]
        cls.expected = weblib.expected_responses(cls.requests)
        cls.plan = [rng.randrange(VARIANTS) for _ in range(REQUESTS)]

    def test_the_page_and_ten_clients_at_a_time(self):
        for name, server_for, kept in SERVERS:
            with self.subTest(server=name), server_for() as server:
                head, page = curl("-b", COOKIE_EXAMPLE.decode(), server.url)
                self.assertTrue(header_lines(head)[0].endswith(b" 200 OK"), head)
                self.assertEqual(header_values(head, b"set-cookie"), [cookie_value(COOKIE_LINE)], head)
                self.assertEqual(header_values(head, b"status"), [], head)
                self.assertEqual(page, EXAMPLE_BODY)

                stats = weblib.drive(server.port, weblib.CGI_PATH, self.requests, self.expected, self.plan,
                                     CONCURRENCY, DEADLINE_S, header_case=False)
                self.assertEqual(stats["failures"], [], "%s\n%s" % (stats, server.log()[-4000:]))
                self.assertEqual(stats["done"], REQUESTS, weblib.hang_message("all requests done", DEADLINE_S / weblib.SCALE))
                if kept:
                    # The pool's connections stay open to the one process.
                    [pid] = server.backend_pids()
                    self.assertGreaterEqual(weblib.connections_held(pid), 2, "no kept connections")
                self.assertEqual(server.log_errors(), [])


class Spawners(unittest.TestCase):
    def multiwatch(self):
        return weblib.Nginx(multiwatch=True, procs=2)

    def assert_all_end(self, server, pids):
        self.assertTrue(weblib.wait_until(lambda: server.backend.poll() is not None, STOP_BOUND_S),
                        "multiwatch still running:\n" + server.log())
        self.assertEqual(server.backend.returncode, 0, server.log())
        self.assertTrue(weblib.wait_until(lambda: not any(weblib.alive(p) for p in pids), STOP_BOUND_S),
                        "processes left: %r" % [p for p in pids if weblib.alive(p)])

    def test_sigterm_to_multiwatch_lets_the_request_in_progress_finish(self):
        body = b"CONTADOR=9&" + b"z" * 200000
        data = wire.request(1, wire.page_params(COOKIE_EXAMPLE, "POST", len(body)), body)
        with self.multiwatch() as server:
            pids = server.backend_pids()
            self.assertEqual(len(pids), 2, server.log())
            with wire.connect(server.socket) as sock:
                # Past 64 KiB of stdin the request runs and reads the rest as it comes.
                sock.sendall(data[:-HELD_BACK])
                time.sleep(0.3)
                os.kill(server.backend.pid, signal.SIGTERM)
                time.sleep(0.3)
                sock.sendall(data[-HELD_BACK:])
                r = wire.read_response(sock)
            self.assertEqual(r.stdout, EXAMPLE_RESPONSE)
            self.assertEqual((r.app_status, r.protocol_status), (0, wire.REQUEST_COMPLETE))
            self.assert_all_end(server, pids)

    def test_sigterm_to_multiwatch_while_idle(self):
        with self.multiwatch() as server:
            pids = server.backend_pids()
            self.assertEqual(len(pids), 2, server.log())
            _, page = curl("-b", COOKIE_EXAMPLE.decode(), server.url)
            self.assertEqual(page, EXAMPLE_BODY)
            os.kill(server.backend.pid, signal.SIGTERM)
            self.assert_all_end(server, pids)

    def test_an_accepted_connection_is_served_until_it_closes(self):
        with weblib.NginxGateway(activate="accept") as server:
            with wire.connect(server.socket) as sock:
                for request_id in (1, 2, 3):
                    sock.sendall(wire.request(request_id, wire.page_params(COOKIE_EXAMPLE), keep_conn=True))
                    r = wire.read_response(sock, request_id)
                    self.assertEqual(r.stdout, EXAMPLE_RESPONSE)
                    self.assertEqual((r.app_status, r.protocol_status), (0, wire.REQUEST_COMPLETE))
                [instance] = server.backend_pids()
            self.assertTrue(weblib.wait_until(lambda: not weblib.alive(instance), STOP_BOUND_S),
                            "the instance outlived its connection")


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.MULTIWATCH,
                weblib.NGINX_FASTCGI_PARAMS, weblib.NGINX_SCGI_PARAMS, weblib.APACHE, weblib.SOCKET_ACTIVATE,
                os.path.join(weblib.APACHE_MODULES, "mod_fcgid.so"),
                os.path.join(weblib.APACHE_MODULES, "mod_proxy_fcgi.so"),
                os.path.join(weblib.APACHE_MODULES, "mod_proxy_scgi.so"))
