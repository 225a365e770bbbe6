"""FastCGI processes killed under load: while wrk sends the worked example's
request over 4 connections, one of the program's 2 FastCGI processes gets
SIGKILL every second for 20 seconds; a wrk Lua script compares every answer
with the expected page. Every answer is that exact page or a 5xx from the
server, none waits past wrk's timeout (10 s), the requests that get no page
are at most the kills times the 4 connections (what a kill can cost: the
requests the process held; the server starting it again costs none), and
afterwards the server has its 2 processes again, which answer the page.
Three runs each (one under the sanitizers), under lighttpd's mod_fastcgi
(the configuration of scripts/lighttpd-conf, lighttpd starting the
processes) and under nginx with spawn-fcgi and multiwatch.

    fastcgi_kill_test.py [-k lighttpd|nginx]"""

import os
import tempfile
import unittest

import weblib
from weblib import EXAMPLE_BODY, COOKIE_EXAMPLE, curl

PROCS = 2
SECONDS = 20
RUNS = 1 if weblib.SANITIZED else 3
CONNECTIONS = 4
# A kill loses the requests the process held: at most one per connection,
# wrk keeping that many open. Starting it again loses none: the server holds
# the socket meanwhile (lighttpd binds it before it starts the process,
# multiwatch keeps spawn-fcgi's) and sends the requests to the other process
# or queues them there. A bound on the kills, not a share of the requests: a
# slow machine serves fewer, not fewer per kill. Measured with no fault: 0 to
# 2.5 lost per kill, on a loaded machine serving a fiftieth as many too; with
# lighttpd's default disable-time, which sets a killed process aside for a
# second, thousands per kill once the other dies meanwhile.
LOST_PER_KILL = CONNECTIONS

SERVERS = {
    "lighttpd": lambda: weblib.Lighttpd(fastcgi="program", procs=PROCS),
    "nginx": lambda: weblib.Nginx(multiwatch=True, procs=PROCS),
}


class KilledUnderLoad(unittest.TestCase):
    def check(self, name):
        for run in range(RUNS):
            with self.subTest(run=run), SERVERS[name]() as server, tempfile.TemporaryDirectory() as folder:
                load, kills = weblib.load_while_killing(server, folder, SECONDS, connections=CONNECTIONS)
                print("%s, run %d: %d kills; %s; lost %.2f per kill"
                      % (name, run + 1, kills, load, load.lost / max(1, kills)), flush=True)
                # A loaded machine may restart a process late, so a second can
                # pass with nothing to kill; most seconds must have had one.
                self.assertGreaterEqual(kills, SECONDS * 3 // 4, "the processes were not there to kill")
                self.assertGreater(load.ok, 0)
                self.assertEqual(load.wrong, 0, "answers neither the page nor a 5xx")
                self.assertEqual(load.timeout, 0, "answers that waited past wrk's timeout")
                self.assertLessEqual(load.lost, LOST_PER_KILL * kills,
                                     "requests without the page: more than the %d a kill can cost, for %d kills"
                                     % (LOST_PER_KILL, kills))
                self.assertTrue(weblib.wait_until(lambda: len(server.backend_pids()) == PROCS, weblib.scaled(15)),
                                "%s; %d processes" % (weblib.hang_message("the %d processes after the run" % PROCS, 15),
                                                      len(server.backend_pids())))
                head, got = curl("-b", COOKIE_EXAMPLE.decode(), server.url)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertEqual(got, EXAMPLE_BODY)

    def test_lighttpd(self):
        self.check("lighttpd")

    def test_nginx(self):
        self.check("nginx")


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.MULTIWATCH, weblib.WRK)
