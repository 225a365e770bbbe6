"""Slow visitors beside ordinary ones, through real servers, on one FastCGI
process of held-app (tests/web/held_app.cpp: its default page of 20,000
bytes, an 8 MiB page with ?size=8388608): through the servers that pass
bodies and answers on as they come, Apache 2.4 mod_proxy_fcgi and nginx
with fastcgi_request_buffering off and fastcgi_buffering off, and through
nginx and lighttpd as deployed (they buffer both).

In each, SLOW peers of one kind (tests/support/slow_peers.py) hold their
connections while VISITORS clients ask for the page over and over: HTTP
POSTs trickling their bodies a byte at a time, HTTP GETs of the 8 MiB page
from a small receive buffer that never read it, and FastCGI and SCGI
requests half sent straight to the program's socket. Every visitor gets 200
and the page exactly, each within a bound that is a hang check. Through the
servers that do not buffer, the process has short deadlines
(CGI_RECEIVE_TIMEOUT_MS, CGI_SEND_TIMEOUT_MS): each trickled or half-sent
request ends with the log line of the receive deadline (408), each unread
page with that of the send deadline, and the trickling and half-sending
peers still hold their connections when the visitors are done. A request
that runs writes its answer within the send deadline, so the visitors
behind the unread pages may wait that long for each (their bound says so);
behind the others they wait for no one. As deployed, the servers absorb the
slow peers and the process's log has no deadline line."""

import http.client
import threading
import time
import unittest

import weblib  # first: it puts tests/support on the path
import slow_peers  # noqa: E402

NAME = "held-app"
SLOW = 8                   # slow peers at once
VISITORS = 3               # ordinary clients at once
VISITS = 4                 # requests each
INTERVAL = 0.5             # seconds between a trickling peer's bytes
# The process's deadlines where the server passes the slowness on: the
# receive deadline outlasts the visitors' round, the send deadline is short
# because each unread page holds the process that long.
RECEIVE_MS = weblib.scaled(5000)
SEND_MS = 1000
SETTINGS = {slow_peers.RECEIVE_TIMEOUT: str(RECEIVE_MS), slow_peers.SEND_TIMEOUT: str(SEND_MS)}
# Hang bounds, in seconds before scaling: a visit behind slow peers that
# hold nothing of the process; a visit behind every unread page's send
# deadline; the deadline lines' arrival after their deadline.
VISIT_BOUND = 10
HELD_VISIT_BOUND = SLOW * SEND_MS / 1000 + 10
LINE_BOUND = 10


def app():
    return weblib.built("HELD_APP_BIN")


class Deployment:
    """A server in front of one process of held-app: how to start it, where
    the page is, the program's socket, pid and log, and whether the server
    passes slowness on (the process then runs with SETTINGS)."""

    def __init__(self, name, kind, unbuffered):
        self.name, self.kind, self.unbuffered = name, kind, unbuffered

    def start(self):
        env = SETTINGS if self.unbuffered else None
        if self.kind == "apache":
            server = weblib.ApacheGateway("proxy_fcgi", app=app(), env=env, timeout=120)
        elif self.kind == "nginx":
            server = weblib.NginxGateway(app=app(), env=env, buffering=not self.unbuffered)
        else:
            server = weblib.Lighttpd(fastcgi=NAME, programs={NAME: app()})
        return server.__enter__()

    def url_path(self, server):
        return weblib.CGI_PATH if self.kind != "lighttpd" else server.mount + NAME

    def socket(self, server):
        if self.kind == "apache":
            return server.backend.address
        if self.kind == "nginx":
            return server.socket
        return server.dir + "/fcgi.sock-0"

    def pid(self, server):
        if self.kind == "apache":
            return server.backend.pid
        return server.backend_pids()[0]

    def log(self, server):
        if self.kind == "apache":
            return server.backend.log()
        # lighttpd's FastCGI processes write to its own logs.
        return server.log(["backend.log"] if self.kind == "nginx" else None)


DEPLOYMENTS = [
    Deployment("Apache, mod_proxy_fcgi", "apache", True),
    Deployment("nginx, fastcgi_request_buffering off, fastcgi_buffering off", "nginx", True),
    Deployment("nginx as deployed", "nginx", False),
    Deployment("lighttpd as deployed", "lighttpd", False),
]

# The slow peers of each case: (kind, protocol, straight to the program's
# socket rather than through the server, the deadline that ends them where
# the server passes slowness on).
CASES = {
    "trickled bodies": [("trickle", "http", False, "receive")] * SLOW,
    "unread 8 MiB pages": [("hold", "http", False, "send")] * SLOW,
    "half-sent requests": ([("half", "fastcgi", True, "receive")] * (SLOW // 2)
                           + [("half", "scgi", True, "receive")] * (SLOW - SLOW // 2)),
}


class SlowPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r = weblib.run_cgi(app(), script_name=weblib.CGI_PATH)
        head, _, cls.page = r.stdout.partition(b"\r\n\r\n")
        if r.returncode != 0 or not head.startswith(b"Status: 200"):
            raise AssertionError("held-app as a CGI: %d %r" % (r.returncode, r.stdout[:200]))

    def visit(self, port, path, bound):
        """Ordinary visitors, VISITORS at a time, VISITS each: the failures
        (a status other than 200, another page, no answer within the bound)."""
        failures, lock = [], threading.Lock()

        def visitor(v):
            for i in range(VISITS):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=weblib.scaled(bound))
                try:
                    conn.request("GET", path)
                    resp = conn.getresponse()
                    page = resp.read()
                    what = None if (resp.status, page) == (200, self.page) else \
                        "status %d, %d bytes" % (resp.status, len(page))
                except TimeoutError:
                    what = weblib.hang_message("an ordinary visitor's answer", bound)
                except (OSError, http.client.HTTPException) as e:
                    what = "%s: %s" % (type(e).__name__, e)
                finally:
                    conn.close()
                if what:
                    with lock:
                        failures.append("visitor %d, visit %d: %s" % (v, i, what))
                    return  # one failure a visitor: a hang is not waited out again

        threads = [threading.Thread(target=visitor, args=(v,), daemon=True) for v in range(VISITORS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(weblib.scaled(bound) * VISITS + weblib.scaled(5))
        if any(t.is_alive() for t in threads):
            failures.append(weblib.hang_message("the visitors' round", bound * VISITS + 5))
        return failures

    def test_visitors_are_served_beside_slow_peers(self):
        for deployment in DEPLOYMENTS:
            for case, plan in CASES.items():
                with self.subTest(server=deployment.name, peers=case):
                    self.check(deployment, plan)

    def check(self, deployment, plan):
        server = deployment.start()
        try:
            path = deployment.url_path(server)
            peers = [slow_peers.make(kind, deployment.socket(server) if direct else ("127.0.0.1", server.port),
                                     protocol, path=path, interval=INTERVAL) for kind, protocol, direct, _ in plan]
            holds_process = any(kind == "hold" for kind, *_ in plan) and deployment.unbuffered
            bound = HELD_VISIT_BOUND if holds_process else VISIT_BOUND
            with slow_peers.running(peers):
                time.sleep(0.5)  # the peers' first bytes reach the process
                failures = self.visit(server.port, path, bound)
                self.assertEqual(failures, [], deployment.log(server)[-3000:])
                if not holds_process:
                    dropped = [i for i, p in enumerate(peers) if not p.holding]
                    self.assertEqual(dropped, [], "slow peers closed before the visitors were done")
                if deployment.unbuffered:
                    self.assert_deadline_lines(deployment, server, plan)
            self.assertTrue(weblib.alive(deployment.pid(server)), "the program's process ended")
            if not deployment.unbuffered:
                lines = [line for line in deployment.log(server).splitlines() if "deadline passed" in line]
                self.assertEqual(lines, [], "the server in front was to absorb the slow peers")
        finally:
            server.__exit__(None, None, None)

    def assert_deadline_lines(self, deployment, server, plan):
        """A deadline line of the process for each slow peer, naming the
        deadline it was given."""
        pid = deployment.pid(server)
        for which, ms in (("receive", RECEIVE_MS), ("send", SEND_MS)):
            want = sum(1 for *_, deadline in plan if deadline == which)
            if not want:
                continue
            bound = ms / 1000 * (want if which == "send" else 1) + LINE_BOUND
            seen = lambda: slow_peers.deadline_lines(deployment.log(server), which, pid)
            weblib.wait_until(lambda: len(seen()) >= want, bound)
            lines = seen()
            # A server that gives up on a peer first closes the process's
            # connection, which then ends with no deadline line: all but one
            # line are asked for, none more than the peers.
            self.assertGreaterEqual(len(lines), max(1, want - 1), "%s\n%s\nlog:\n%s" % (
                weblib.hang_message("%d %s deadline lines" % (want, which), bound), lines,
                deployment.log(server)[-3000:]))
            self.assertLessEqual(len(lines), want, lines)
            self.assertEqual({line[3] for line in lines}, {ms}, lines)
            self.assertEqual({line[4] for line in lines}, {"408" if which == "receive" else "connection closed"})
            self.assertEqual(len({line[1] for line in lines}), len(lines), "request numbers repeat: %s" % lines)


if __name__ == "__main__":
    weblib.main(weblib.APACHE, weblib.NGINX, weblib.SPAWN_FCGI, weblib.lighttpd_binary(), programs=("HELD_APP_BIN",))
