"""FastCGI processes killed under load: while wrk sends the worked example's
request over 4 connections, one of the program's 2 FastCGI processes gets
SIGKILL every second for 20 seconds; a wrk Lua script compares every answer
with the expected page. Every answer is that exact page or a 5xx from the
server, none waits past wrk's timeout (10 s), at most 0.1 % of the requests
get no page, and afterwards the server has its 2 processes again, which
answer the page. Three runs each (one under the sanitizers, which allow 1 %), under lighttpd's
mod_fastcgi (the configuration of scripts/lighttpd-conf, lighttpd starting
the processes) and under nginx with spawn-fcgi and multiwatch.

    fastcgi_kill_test.py [-k lighttpd|nginx]"""

import os
import tempfile
import unittest

import weblib
from weblib import EXAMPLE_BODY, COOKIE_EXAMPLE, curl

PROCS = 2
SECONDS = 20
RUNS = 1 if weblib.SANITIZED else 3
# Of the requests of each run. Each kill loses the requests the process held;
# the sanitized program answers several times fewer in the same time, so
# there the share may be that much larger.
MAX_LOST = 0.01 if weblib.SANITIZED else 0.001
CONNECTIONS = 4

SERVERS = {
    "lighttpd": lambda: weblib.Lighttpd(fastcgi="program", procs=PROCS),
    "nginx": lambda: weblib.Nginx(multiwatch=True, procs=PROCS),
}


class KilledUnderLoad(unittest.TestCase):
    def check(self, name):
        for run in range(RUNS):
            with self.subTest(run=run), SERVERS[name]() as server, tempfile.TemporaryDirectory() as folder:
                load, kills = weblib.load_while_killing(server, folder, SECONDS, connections=CONNECTIONS)
                print("%s, run %d: %d kills; %s; lost %.4f %%"
                      % (name, run + 1, kills, load, 100.0 * load.lost / max(1, load.total)), flush=True)
                # A loaded machine may restart a process late, so a second can
                # pass with nothing to kill; most seconds must have had one.
                self.assertGreaterEqual(kills, SECONDS * 3 // 4, "the processes were not there to kill")
                self.assertGreater(load.ok, 0)
                self.assertEqual(load.wrong, 0, "answers neither the page nor a 5xx")
                self.assertEqual(load.timeout, 0, "answers that waited past wrk's timeout")
                self.assertLessEqual(load.lost, MAX_LOST * load.total, "requests without the page")
                self.assertTrue(weblib.wait_until(lambda: len(server.backend_pids()) == PROCS, 15),
                                "%d processes after the run" % len(server.backend_pids()))
                head, got = curl("-b", COOKIE_EXAMPLE.decode(), server.url)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertEqual(got, EXAMPLE_BODY)

    def test_lighttpd(self):
        self.check("lighttpd")

    def test_nginx(self):
        self.check("nginx")


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.NGINX, weblib.SPAWN_FCGI, weblib.MULTIWATCH, weblib.WRK)
