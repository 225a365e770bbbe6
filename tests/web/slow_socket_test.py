"""Slow and hostile peers straight on the program's socket (started as
spawn-fcgi starts it), and what the connection layer tells of them on its
status page (CGI_STATUS_PATH):

- SLOW FastCGI and SCGI peers of one kind (tests/support/slow_peers.py)
  beside ordinary FastCGI visitors of one held-app process: bodies trickled
  a byte at a time (each answered 408 at the receive deadline, with its log
  line), requests half sent (the same), the 8 MiB page never read (the
  send deadline's log line; a visitor may wait that long behind each).
  Every visitor gets the page exactly, within a hang bound. (A page within
  the held size cannot be left unread here: loopback TCP takes megabytes
  before its reader reads, a unix socket hundreds of KiB.)
- A thousand idle connections and a thousand half-sent ones on one process
  of the cookie program: the bytes the layer holds for them, as the status
  page counts them (bytes_held, bytes_held_max_per_connection: the library's
  own count, not the resident set), stay within the design's bound (an idle
  connection holds no buffer, only its record of at most RECORD bytes; a
  half-sent one that, what it sent and at most HALF_SENT_SLACK more), the
  counts of connections add up, the process serves meanwhile, and once they
  close it holds what it held before.
- The cap (CGI_MAX_CONNECTIONS): held there by half-sent requests, a new
  visitor is served and the oldest half-sent connection goes; with idle
  ones beside them, the oldest idle one goes and the half-sent stay.
- The status page: answered by the layer only at its path, in plain text
  or JSON (?json), to REMOTE_ADDRs in CGI_STATUS_ALLOW (loopback when
  unset), 403 to others; without the setting the path is the program's."""

import json
import socket
import time
import unittest

import weblib  # first: it puts tests/support on the path
import slow_peers  # noqa: E402
import wire  # noqa: E402
from hostile_test import example_params, open_connections, raise_own_nofile  # noqa: E402
from weblib import EXAMPLE_RESPONSE, FastCgiProcess  # noqa: E402

SLOW = 8
VISITS = 6
INTERVAL = 0.5
RECEIVE_MS = weblib.scaled(4000)
SEND_MS = 1000
SETTINGS = {slow_peers.RECEIVE_TIMEOUT: str(RECEIVE_MS), slow_peers.SEND_TIMEOUT: str(SEND_MS)}
# Hang bounds in seconds before scaling, as in slow_peer_test.py.
VISIT_BOUND = 10
HELD_VISIT_BOUND = SLOW * SEND_MS / 1000 + 10
LINE_BOUND = 10

STATUS = "/status"
# The fields of the status page.
STATUS_FIELDS = {"uptime_s", "requests", "connections", "idle", "receiving", "ready", "sending", "bytes_held",
                 "bytes_held_max_per_connection", "refused_cap", "refused_budget", "timed_out_receiving",
                 "timed_out_sending", "slow_requests", "slowest_ms", "slowest_path"}
IDLE = 1000
HALF_SENT = 1000
# What bytes_held may count for a connection that holds no buffer: its own
# record (the layer's entry and its poll slot), a few hundred bytes, less
# than any read buffer.
RECORD = 512
# What a half-sent connection may hold beyond its record and the bytes it
# sent: a buffer grown to them, rounded up.
HALF_SENT_SLACK = 4096
# The status request's own give in bytes_held between two asks (its
# answer's length changes as the figures do).
STATUS_GIVE = 4096
# A long receive deadline: the held connections stay for the whole case.
PATIENT = {slow_peers.RECEIVE_TIMEOUT: str(weblib.scaled(120000))}
CAP = 16
BOUND_S = weblib.scaled(10)


def held_app():
    return weblib.built("HELD_APP_BIN")


def cgi_status(stdout):
    """The status of a CGI response: its Status line's code, else 200."""
    head = stdout.partition(b"\r\n\r\n")[0]
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"status":
            return int(value.split()[0])
    return 200


def status_request(remote_addr="127.0.0.1", query="", path=STATUS, keep_conn=False):
    return wire.request(1, slow_peers.request_params("GET", path, query, remote_addr=remote_addr),
                        keep_conn=keep_conn)


def ask_status(address, remote_addr="127.0.0.1", query="", path=STATUS):
    """(status, body) of a status request on a new connection."""
    with wire.connect(address) as sock:
        sock.sendall(status_request(remote_addr, query, path))
        r = wire.read_response(sock)
    return cgi_status(r.stdout), r.stdout.partition(b"\r\n\r\n")[2]


def status(address):
    code, body = ask_status(address)
    if code != 200:
        raise AssertionError("the status page answered %d: %r" % (code, body[:300]))
    return slow_peers.parse_status(body)


class Check(unittest.TestCase):
    def ask(self, address, want=EXAMPLE_RESPONSE):
        with wire.connect(address, timeout=BOUND_S) as sock:
            sock.sendall(wire.request(1, example_params()))
            r = wire.read_response(sock)
        self.assertEqual(r.stdout, want)
        self.assertEqual((r.app_status, r.protocol_status), (0, wire.REQUEST_COMPLETE))


class SlowPeers(Check):
    # (case, the peers' kind, the deadline that ends each, whether the
    # visitors may wait behind them)
    CASES = [
        ("trickled bodies", "trickle", "receive", False),
        ("half-sent requests", "half", "receive", False),
        ("unread 8 MiB pages", "hold", "send", True),
    ]

    @classmethod
    def setUpClass(cls):
        r = weblib.run_cgi(held_app(), script_name=weblib.CGI_PATH)
        cls.page = r.stdout
        if r.returncode != 0 or cgi_status(r.stdout) != 200:
            raise AssertionError("held-app as a CGI: %d %r" % (r.returncode, r.stdout[:200]))

    def visit(self, address, bound):
        """VISITS requests one after another, each on a new connection; the failures."""
        for i in range(VISITS):
            try:
                with wire.connect(address, timeout=weblib.scaled(bound)) as sock:
                    sock.sendall(wire.request(1, slow_peers.request_params("GET", weblib.CGI_PATH)))
                    r = wire.read_response(sock)
            except socket.timeout:
                return ["visit %d: %s" % (i, weblib.hang_message("an ordinary visitor's answer", bound))]
            except (OSError, wire.Closed) as e:
                return ["visit %d: %s: %s" % (i, type(e).__name__, e)]
            if r.stdout != self.page or r.protocol_status != wire.REQUEST_COMPLETE:
                return ["visit %d: status %d, %d bytes" % (i, cgi_status(r.stdout), len(r.stdout))]
        return []

    def test_visitors_are_served_beside_slow_peers(self):
        protocols = ["fastcgi", "scgi"]
        for case, kind, deadline, waits in self.CASES:
            with self.subTest(peers=case), FastCgiProcess(binary=held_app(), env=SETTINGS) as app:
                peers = [slow_peers.make(kind, app.address, protocols[i % 2], interval=INTERVAL) for i in range(SLOW)]
                with slow_peers.running(peers):
                    time.sleep(0.5)  # the peers' first bytes reach the process
                    self.assertEqual(self.visit(app.address, HELD_VISIT_BOUND if waits else VISIT_BOUND), [],
                                     app.log()[-3000:])
                    if kind != "hold":
                        self.assertEqual([i for i, p in enumerate(peers) if not p.holding], [],
                                         "slow peers closed before the visitors were done")
                    ms = RECEIVE_MS if deadline == "receive" else SEND_MS
                    bound = ms / 1000 * (SLOW if waits else 1) + LINE_BOUND
                    seen = lambda: slow_peers.deadline_lines(app.log(), deadline, app.pid)
                    weblib.wait_until(lambda: len(seen()) >= SLOW, bound)
                    lines = seen()
                    self.assertEqual(len(lines), SLOW, "%s\n%s" % (
                        weblib.hang_message("%d %s deadline lines" % (SLOW, deadline), bound), app.log()[-3000:]))
                    self.assertEqual({line[3] for line in lines}, {ms}, lines)
                    if deadline == "receive":
                        # Each answered 408 (a half-sent SCGI header has no request to answer).
                        answered = lambda: [slow_peers.answer_status(protocols[i % 2], p.answer)
                                            for i, p in enumerate(peers)]
                        weblib.wait_until(lambda: None not in answered(), LINE_BOUND)
                        for i, code in enumerate(answered()):
                            if kind == "trickle" or protocols[i % 2] == "fastcgi":
                                self.assertEqual(code, 408, "slow peer %d: %r" % (i, peers[i].answer[:200]))
                self.assertIsNone(app.proc.poll(), app.log())


class ThousandConnections(Check):
    def test_idle_and_half_sent_connections_hold_what_the_design_allows(self):
        raise_own_nofile(self, IDLE + HALF_SENT + 200)
        env = dict(PATIENT, **{slow_peers.STATUS_PATH: STATUS,
                               slow_peers.MAX_CONNECTIONS: str(2 * (IDLE + HALF_SENT))})
        with FastCgiProcess(env=env, nofile=2 * (IDLE + HALF_SENT) + 100) as app:
            self.ask(app.address)
            before = status(app.address)
            self.assertLessEqual(STATUS_FIELDS, set(before), before)
            held = []
            try:
                for _ in range(IDLE):
                    held.append(wire.connect(app.address))
                self.assert_status(app, lambda s: s["connections"] >= IDLE and s["idle"] >= IDLE, "the idle ones")
                idle = status(app.address)
                self.assertLessEqual(idle["bytes_held"] - before["bytes_held"], IDLE * RECORD + STATUS_GIVE,
                                     "%d idle connections: %s (before them: %s)" % (IDLE, idle, before))

                sent = []
                for i in range(HALF_SENT):
                    data = slow_peers.half_request("fastcgi" if i % 2 else "scgi")
                    held.append(wire.connect(app.address))
                    held[-1].sendall(data)
                    sent.append(len(data))
                self.assert_status(app, lambda s: s["receiving"] >= HALF_SENT, "the half-sent ones")
                half = status(app.address)
                allowed = sum(sent) + HALF_SENT * (RECORD + HALF_SENT_SLACK) + STATUS_GIVE
                self.assertLessEqual(half["bytes_held"] - idle["bytes_held"], allowed,
                                     "%d half-sent connections (%d bytes sent): %s" % (HALF_SENT, sum(sent), half))
                # The largest: a half-sent connection's, or the status request's own.
                self.assertLessEqual(half["bytes_held_max_per_connection"],
                                     max(max(sent) + RECORD + HALF_SENT_SLACK, before["bytes_held_max_per_connection"]
                                         + STATUS_GIVE), half)
                self.assertGreaterEqual(half["connections"], IDLE + HALF_SENT, half)
                self.assertGreaterEqual(half["idle"], IDLE, half)
                print("status with %d idle and %d half-sent connections (%d bytes sent): %s"
                      % (IDLE, HALF_SENT, sum(sent), half))
                self.ask(app.address)
                self.assertEqual(len(open_connections(held)), IDLE + HALF_SENT, "connections were closed")
            finally:
                for sock in held:
                    sock.close()
            self.assert_status(app, lambda s: s["connections"] <= 1, "all closed")
            after = status(app.address)
            self.assertLessEqual(after["bytes_held"], before["bytes_held"] + STATUS_GIVE, (before, after))

    def assert_status(self, app, condition, what):
        """Waits (a hang bound) until the status page shows `condition`."""
        last = [None]

        def holds():
            last[0] = status(app.address)
            return condition(last[0])
        self.assertTrue(weblib.wait_until(holds, 10), "%s: %s" % (weblib.hang_message(what, 10), last[0]))


class Cap(Check):
    def kept(self, address):
        """A connection that had a request answered and stays open."""
        sock = wire.connect(address)
        sock.sendall(wire.request(1, example_params(), keep_conn=True))
        self.assertEqual(wire.read_response(sock).stdout, EXAMPLE_RESPONSE)
        return sock

    def half_sent(self, address, i):
        sock = wire.connect(address)
        sock.sendall(slow_peers.half_request("fastcgi" if i % 2 else "scgi"))
        return sock

    def test_at_the_cap_a_new_visitor_is_served(self):
        # (case, half-sent connections, then kept idle ones: together the cap;
        # the connection that must go)
        cases = [("half-sent only", CAP, 0, "the oldest half-sent"),
                 ("half-sent, then idle", CAP // 2, CAP - CAP // 2, "the oldest idle")]
        raise_own_nofile(self, 4 * CAP)
        for case, halves, idles, goes in cases:
            env = dict(PATIENT, **{slow_peers.MAX_CONNECTIONS: str(CAP)})
            with self.subTest(case=case), FastCgiProcess(env=env) as app:
                held = []
                try:
                    held += [self.half_sent(app.address, i) for i in range(halves)]
                    held += [self.kept(app.address) for _ in range(idles)]
                    time.sleep(0.3)
                    self.assertEqual(len(open_connections(held)), CAP, "closed below the cap")
                    try:
                        self.ask(app.address)
                    except (wire.Closed, ConnectionResetError, BrokenPipeError) as e:
                        self.fail("a new visitor at the cap: %s" % e)
                    gone = held[halves] if idles else held[0]
                    still = open_connections(held)
                    self.assertNotIn(gone, still, "%s connection is still open" % goes)
                    self.assertEqual(len(still), CAP - 1, "more than one connection went")
                    if idles:
                        self.assertEqual([s for s in held[:halves] if s not in still], [],
                                         "a half-sent connection went while idle ones were open")
                finally:
                    for sock in held:
                        sock.close()
                self.ask(app.address)


class StatusPage(Check):
    # (CGI_STATUS_ALLOW or None, REMOTE_ADDR or None, the status answered)
    ADDRESSES = [
        (None, "127.0.0.1", 200),
        (None, "127.9.8.7", 200),
        (None, "::1", 200),
        (None, "192.0.2.7", 403),
        (None, "::ffff:192.0.2.7", 403),
        (None, "10.0.0.1", 403),
        (None, None, 403),
        ("192.0.2.7,::1", "192.0.2.7", 200),
        ("192.0.2.7,::1", "::1", 200),
        ("192.0.2.7,::1", "127.0.0.1", 403),
        ("192.0.2.7,::1", "192.0.2.70", 403),
    ]

    def test_only_the_allowed_addresses_get_the_page(self):
        for allow, remote, want in self.ADDRESSES:
            env = {slow_peers.STATUS_PATH: STATUS}
            if allow is not None:
                env[slow_peers.STATUS_ALLOW] = allow
            with self.subTest(allow=allow, remote=remote), FastCgiProcess(env=env) as app:
                code, body = ask_status(app.address, remote)
                self.assertEqual(code, want, body[:300])
                if want == 200:
                    self.assertLessEqual(STATUS_FIELDS, set(slow_peers.parse_status(body)), body)
                else:
                    self.assertNotIn(b"bytes_held", body)
                with wire.connect(app.address) as sock:
                    sock.sendall(wire.scgi_request(slow_peers.request_params("GET", STATUS, remote_addr=remote)))
                    self.assertEqual(cgi_status(wire.read_to_close(sock)), want, "over SCGI")
                self.ask(app.address)

    def test_the_page_is_at_its_path_alone(self):
        with FastCgiProcess(env={slow_peers.STATUS_PATH: STATUS}) as app:
            code, body = ask_status(app.address, query="json")
            self.assertEqual(code, 200, body[:300])
            self.assertLessEqual(STATUS_FIELDS, set(json.loads(body)), body)
            code, body = ask_status(app.address, path=STATUS + "x")
            self.assertNotIn(b"bytes_held", body, "the page at another path")
            self.ask(app.address)
        with FastCgiProcess() as app:
            code, body = ask_status(app.address)
            self.assertNotIn(b"bytes_held", body, "the page without CGI_STATUS_PATH")
            self.ask(app.address)


if __name__ == "__main__":
    weblib.main(programs=("COOKIE_REPORT_BIN", "HELD_APP_BIN"))
