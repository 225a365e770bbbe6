"""Hostile FastCGI and SCGI peers, straight on the program's socket (started
as spawn-fcgi starts it, with a short idle timeout): records cut in the
middle, a length beyond what is sent, management records of an unknown type
(answered FCGI_UNKNOWN_TYPE) and get-values (answered), a second request id
on a connection (FCGI_CANT_MPX_CONN for it, the first one answered), peers
that stop mid-request (408 or the connection closed once the timeout runs
out, other connections served meanwhile while the request has not started),
a thousand idle kept connections (the oldest closed, at most 256 kept, a new
one served), a stdin longer than announced, descriptors exhausted (a low
RLIMIT_NOFILE from the start, and one lowered while it runs). SCGI on the same socket: the page, a cut header, bad
netstrings, a body shorter than CONTENT_LENGTH. TCP: loopback peers only,
unless FCGI_WEB_SERVER_ADDRS names others. SIGTERM and SIGUSR1: the request
in progress is answered, then the process ends; at once while idle.

After every case the same process answers a normal request (FastCGI and
SCGI) with exactly the worked example's response, and over rounds of every
case its resident memory stays flat (skipped under the sanitizers)."""

import itertools
import os
import resource
import select
import signal
import socket
import struct
import threading
import time
import unittest

import weblib
import wire
from weblib import COOKIE_EXAMPLE, EXAMPLE_RESPONSE, FastCgiProcess

TIMEOUT_S = 2           # the idle timeout the processes under test are given
BOUND_S = weblib.scaled(TIMEOUT_S + 15)  # how long a stalled peer may wait for its answer or the close
MAX_KEPT = 256           # kept connections a process holds at most
KEPT = 1000
NOFILE = 32              # the descriptor limit of the exhausted process
WARM_ROUNDS = 2
MEMORY_ROUNDS = 6
MEMORY_SLACK_KIB = 512
COUNTER_SLACK_KIB = 32 * (os.sysconf("SC_PAGE_SIZE") // 1024) * (os.cpu_count() or 1)
BIG = 64 * 1024          # stdin beyond which a request starts before its body is whole
# The end of a body of 3 * BIG that a peer holds back: two whole stdin
# records of 65535 bytes came before it, so the request has started.
HELD_BACK = 20000

SHORT_TIMEOUT = weblib.idle_timeout_env(TIMEOUT_S)


def example_params(method="GET", content_length=None):
    return wire.page_params(COOKIE_EXAMPLE, method, content_length)


def post(stdin, announced=None, keep_conn=False, request_id=1):
    """A whole POST of the cookie page with `stdin`, announcing `announced` bytes."""
    n = len(stdin) if announced is None else announced
    return wire.request(request_id, example_params("POST", n), stdin, keep_conn)


def page_request(keep_conn=False, request_id=1):
    return wire.request(request_id, example_params(), keep_conn=keep_conn)


def cookieless_request(keep_conn=False, request_id=1):
    """A request without cookies: its page shows none of an earlier request's."""
    return wire.request(request_id, wire.page_params(), keep_conn=keep_conn)


class Check(unittest.TestCase):
    """The checks every case shares."""

    def assert_page(self, response, what="the page", want=EXAMPLE_RESPONSE):
        self.assertEqual(response.stdout, want, what)
        self.assertEqual(response.stderr, b"", what)
        self.assertEqual((response.app_status, response.protocol_status), (0, wire.REQUEST_COMPLETE), what)
        self.assertEqual(response.others, [], what)

    def ask(self, address, keep_conn=False):
        """A whole request on a new connection, answered with the page."""
        with wire.connect(address) as sock:
            sock.sendall(page_request(keep_conn))
            self.assert_page(wire.read_response(sock))

    def ask_scgi(self, address):
        with wire.connect(address) as sock:
            sock.sendall(wire.scgi_request(example_params()))
            self.assertEqual(wire.read_to_close(sock), EXAMPLE_RESPONSE)

    def assert_serves(self, app):
        """The same process answers the page, over FastCGI and SCGI."""
        self.assertIsNone(app.proc.poll(), app.log())
        self.ask(app.address)
        self.ask_scgi(app.address)

    def assert_timed_out(self, sock, scgi=False, must_answer=False):
        """The stalled request gets 408 (with must_answer) or the connection
        closes without an answer, within BOUND_S."""
        sock.settimeout(BOUND_S)
        if scgi:
            data = wire.read_to_close(sock)
            if data or must_answer:
                self.assertTrue(data.startswith(b"Status: 408 "), data[:200])
            return
        try:
            r = wire.read_response(sock)
        except wire.Closed:
            self.assertFalse(must_answer, "closed without the 408")
            return
        self.assertTrue(r.stdout.startswith(b"Status: 408 "), r.stdout[:200])
        self.assertEqual(r.protocol_status, wire.REQUEST_COMPLETE)
        self.assertTrue(wire.closed_within(sock, BOUND_S), "still open after the 408")


# FastCGI cases: each takes the process and a test case, does its abuse and
# checks what came back.

def cut_record(app, t):
    # The begin record whole, the params record cut in its content, then the close.
    data = wire.begin(1) + wire.record(wire.PARAMS, 1, wire.pairs(example_params()))
    with wire.connect(app.address) as sock:
        sock.sendall(data[:wire.HEADER.size + 8 + 20])


def cut_header(app, t):
    with wire.connect(app.address) as sock:
        sock.sendall(wire.begin(1)[:5])


def length_beyond_what_is_sent(app, t):
    # A params record that announces 65535 bytes, 1000 of them sent, then the close.
    with wire.connect(app.address) as sock:
        sock.sendall(wire.begin(1) + wire.record(wire.PARAMS, 1, b"\x05\x03" + b"x" * 998, length=wire.MAX_CONTENT))


def unknown_type(app, t):
    # A management record of a type no version defines: FCGI_UNKNOWN_TYPE
    # naming it, then the connection goes on with a request.
    with wire.connect(app.address) as sock:
        sock.sendall(wire.record(99, 0, b"whatever"))
        t.assertEqual(wire.read_record(sock), (wire.UNKNOWN_TYPE, 0, bytes([99]) + bytes(7)))
        then_a_request(sock, t)


def then_a_request(sock, t):
    """After a management record's answer the connection takes a request,
    or the application has closed it."""
    try:
        sock.sendall(page_request())
        r = wire.read_response(sock)
    except (wire.Closed, BrokenPipeError, ConnectionResetError):
        return
    t.assert_page(r, "the request after the management record")


def get_values(app, t):
    asked = [(b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""), (b"FCGI_MPXS_CONNS", b""), (b"NO_SUCH_VALUE", b"")]
    with wire.connect(app.address) as sock:
        sock.sendall(wire.record(wire.GET_VALUES, 0, wire.pairs(asked)))
        type_, request_id, content = wire.read_record(sock)
        t.assertEqual((type_, request_id), (wire.GET_VALUES_RESULT, 0))
        values = dict(wire.parse_pairs(content))
        t.assertEqual(sorted(values), [b"FCGI_MAX_CONNS", b"FCGI_MAX_REQS", b"FCGI_MPXS_CONNS"])
        t.assertEqual(values[b"FCGI_MPXS_CONNS"], b"0")
        for name in (b"FCGI_MAX_CONNS", b"FCGI_MAX_REQS"):
            t.assertTrue(values[name].isdigit() and int(values[name]) > 0, values)
        then_a_request(sock, t)


def second_request_id(app, t):
    # Request 1 open (its stdin half sent), then a begin for request 2:
    # request 2 is refused with FCGI_CANT_MPX_CONN, request 1 is answered, and
    # the kept connection takes a next request.
    body = b"CONTADOR=9&fendur=x"
    with wire.connect(app.address) as sock:
        sock.sendall(wire.begin(1, keep_conn=True) + wire.stream(wire.PARAMS, 1, wire.pairs(
            example_params("POST", len(body)))) + wire.record(wire.STDIN, 1, body[:5]))
        sock.sendall(wire.begin(2, keep_conn=True) + wire.stream(wire.PARAMS, 2, wire.pairs(example_params())))
        sock.sendall(wire.record(wire.STDIN, 1, body[5:]) + wire.record(wire.STDIN, 1))
        records = []
        while {r[1] for r in records if r[0] == wire.END_REQUEST} != {1, 2}:
            records.append(wire.read_record(sock))
        t.assertEqual([r for r in records if r[1] == 2],
                      [(wire.END_REQUEST, 2, struct.pack(">IB3x", 0, wire.CANT_MPX_CONN))])
        t.assert_page(wire.response_of([r for r in records if r[1] == 1]), "request 1")
        sock.sendall(cookieless_request(keep_conn=True, request_id=3))
        t.assert_page(wire.read_response(sock, 3), "the next request on the connection",
                      weblib.EMPTY_COOKIE_RESPONSE)


def stdin_longer_than_announced(app, t, extra):
    # CONTENT_LENGTH 10, `extra` bytes more in stdin: the page, then the kept
    # connection takes the next request, or closes (and nothing of the
    # surplus is taken for a request).
    data = post(b"CONTADOR=9" + b"&" * extra, announced=10, keep_conn=True)
    with wire.connect(app.address) as sock:
        sender = threading.Thread(target=_send_ignoring_close, args=(sock, data), daemon=True)
        sender.start()
        t.assert_page(wire.read_response(sock))
        sender.join(BOUND_S)
        t.assertFalse(sender.is_alive(), "the surplus was never read")
        try:
            sock.sendall(cookieless_request(keep_conn=True, request_id=2))
            r = wire.read_response(sock, 2)
        except (wire.Closed, BrokenPipeError, ConnectionResetError):
            return
        t.assert_page(r, "the next request on the connection", weblib.EMPTY_COOKIE_RESPONSE)


def _send_ignoring_close(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def raise_own_nofile(t, needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        t.skipTest("this process may open %d descriptors, the case needs %d" % (hard, needed))
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def open_connections(sockets):
    """Those of the idle sockets that the peer has not closed."""
    time.sleep(0.5)
    still = []
    for sock in sockets:
        poller = select.poll()  # select() stops at descriptor 1023
        poller.register(sock, select.POLLIN)
        if not poller.poll(0):
            still.append(sock)
            continue
        try:
            if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                raise AssertionError("an idle connection got bytes")
        except ConnectionResetError:
            pass
    return still


def thousand_kept_connections(app, t):
    # Each connection asks one kept request and then sits idle. At the cap the
    # oldest idle ones are closed; a new connection is served, and so is the
    # newest kept one.
    raise_own_nofile(t, KEPT + 100)
    kept = []
    try:
        for i in range(KEPT):
            sock = wire.connect(app.address)
            kept.append(sock)
            sock.sendall(page_request(keep_conn=True))
            t.assert_page(wire.read_response(sock), "kept connection %d" % i)
        t.ask(app.address)
        still = open_connections(kept)
        t.assertLessEqual(len(still), MAX_KEPT)
        t.assertNotIn(kept[0], still, "the oldest kept connection is still open")
        t.assertIn(kept[-1], still, "the newest kept connection was closed")
        kept[-1].sendall(page_request(keep_conn=True, request_id=7))
        t.assert_page(wire.read_response(kept[-1], 7), "the newest kept connection")
    finally:
        for sock in kept:
            sock.close()


CUT_CASES = [
    ("a record cut in its content, then the close", cut_record),
    ("a record header cut, then the close", cut_header),
    ("a content length beyond the bytes sent, then the close", length_beyond_what_is_sent),
    ("a management record of an unknown type", unknown_type),
    ("get-values", get_values),
    ("a second request id on a connection", second_request_id),
    ("a stdin 5,000 bytes longer than announced", lambda app, t: stdin_longer_than_announced(app, t, 5000)),
    ("a stdin 200,000 bytes longer than announced", lambda app, t: stdin_longer_than_announced(app, t, 200000)),
    ("a thousand idle kept connections", thousand_kept_connections),
]

# Peers that stop mid-request and stay: (what, the bytes sent, whether the
# request has started, so that other connections wait, and it must get 408).
STALLS = [
    ("in a record header", wire.begin(1) + wire.HEADER.pack(1, wire.PARAMS, 1, 10, 0)[:3], False),
    ("before the params end", wire.begin(1) + wire.record(wire.PARAMS, 1, wire.pairs(example_params())), False),
    ("in a record's content", wire.begin(1) + wire.record(wire.PARAMS, 1, b"\x05\x03" + b"x" * 998,
                                                            length=wire.MAX_CONTENT), False),
    ("with 100 of 1,000 stdin bytes", wire.begin(1) + wire.stream(wire.PARAMS, 1, wire.pairs(
        example_params("POST", 1000))) + wire.record(wire.STDIN, 1, b"x" * 100), False),
    ("with 100,000 of 200,000 stdin bytes", wire.begin(1) + wire.stream(wire.PARAMS, 1, wire.pairs(
        example_params("POST", 200000))) + wire.record(wire.STDIN, 1, b"x" * 50000)
     + wire.record(wire.STDIN, 1, b"x" * 50000), True),
]

# SCGI peers that stop or break: (what, the bytes sent, whether the peer then
# stays (and the timeout ends it) rather than closing).
SCGI_CASES = [
    ("a header cut, then the close", wire.scgi_request(example_params())[:30], False),
    ("a header cut, then silence", wire.scgi_request(example_params())[:30], True),
    ("a body shorter than CONTENT_LENGTH", wire.scgi_header(example_params("POST"), 1000) + b"x" * 100, True),
]

# Netstrings no SCGI request starts with: each is answered with no page or
# closed at once (the peer stays).
BAD_NETSTRINGS = [
    ("a length with a letter", b"7x:CONTENT_LENGTH\x000\x00SCGI\x001\x00,"),
    ("a length with a leading zero", b"0" + wire.scgi_header([])),
    ("no comma after the header", wire.scgi_header([])[:-1] + b";"),
    ("CONTENT_LENGTH not first", wire.netstring(b"SCGI\x001\x00CONTENT_LENGTH\x000\x00")),
    ("no SCGI pair", wire.netstring(b"CONTENT_LENGTH\x000\x00")),
    ("CONTENT_LENGTH not a number", wire.netstring(b"CONTENT_LENGTH\x00ten\x00SCGI\x001\x00")),
    ("a header of a gigabyte announced", b"1000000000:CONTENT_LENGTH\x000\x00"),
]


class FastCgiPeers(Check):
    @classmethod
    def setUpClass(cls):
        cls.app = FastCgiProcess(env=SHORT_TIMEOUT).__enter__()
        # With an idle timeout well past BOUND_S: what it closes within
        # BOUND_S it closed for what came, not for the silence after.
        cls.patient = FastCgiProcess(env=weblib.idle_timeout_env(2 * BOUND_S + 30)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.patient.__exit__(None, None, None)

    def test_broken_and_odd_records_are_answered_or_closed(self):
        self.assert_serves(self.app)
        for what, case in CUT_CASES:
            with self.subTest(case=what):
                case(self.app, self)
                self.assert_serves(self.app)

    def test_a_stalled_peer_times_out(self):
        for what, data, started in STALLS:
            with self.subTest(stall=what), wire.connect(self.app.address) as sock:
                sock.sendall(data)
                if not started:
                    # Nothing runs yet: another connection is served meanwhile.
                    self.ask(self.app.address)
                    self.assertFalse(wire.closed_within(sock, 0.05), "closed before the timeout")
                self.assert_timed_out(sock, must_answer=started)
                self.assert_serves(self.app)

    def test_scgi_peers(self):
        for what, data, stays in SCGI_CASES:
            with self.subTest(case=what):
                with wire.connect(self.app.address) as sock:
                    sock.sendall(data)
                    if stays:
                        self.ask_scgi(self.app.address)
                        self.assert_timed_out(sock, scgi=True)
                self.assert_serves(self.app)
        for what, data in BAD_NETSTRINGS:
            with self.subTest(netstring=what), wire.connect(self.patient.address, timeout=BOUND_S) as sock:
                sock.sendall(data)
                answer = wire.read_to_close(sock)
                self.assertFalse(answer.startswith(b"Status: 200 "), answer[:200])
                self.assert_serves(self.patient)

    def test_scgi_post_with_a_body(self):
        body = b"CONTADOR=9&fendur=%3Cb%3E&" + b"z" * 150000
        with wire.connect(self.app.address) as sock:
            sock.sendall(wire.scgi_request(example_params("POST"), body))
            self.assertEqual(wire.read_to_close(sock), weblib.run_direct(COOKIE_EXAMPLE, weblib.UNO_EXAMPLE,
                                                                        "POST", body))


class DescriptorsExhausted(Check):
    # (what, the limit it starts with, the limit set once it runs, whether
    # every answer meanwhile must be the exact page). Started with a low
    # limit, it keeps descriptors back for the request's own files; lowered
    # under it, accept fails (EMFILE) and the oldest idle connection makes
    # room, a request's file may then be missing.
    CASES = [
        ("a low limit from the start", NOFILE, None, True),
        ("the limit lowered while it runs", None, NOFILE // 2, False),
    ]

    def test_it_keeps_serving_when_descriptors_run_out(self):
        # More kept connections than its descriptors allow: each is answered,
        # and once they are gone the page is whole again.
        for what, at_start, later, exact in self.CASES:
            with self.subTest(limit=what), FastCgiProcess(env=SHORT_TIMEOUT, nofile=at_start) as app:
                self.assert_serves(app)
                if later is not None:
                    resource.prlimit(app.pid, resource.RLIMIT_NOFILE, (later, later))
                kept = []
                try:
                    for i in range(2 * NOFILE):
                        sock = wire.connect(app.address)
                        kept.append(sock)
                        sock.sendall(page_request(keep_conn=True))
                        r = wire.read_response(sock)
                        if exact:
                            self.assert_page(r, "connection %d" % i)
                        else:
                            self.assertTrue(r.stdout.startswith(weblib.STATUS_LINE), "connection %d: %r" % (i, r.stdout))
                            self.assertEqual(r.protocol_status, wire.REQUEST_COMPLETE)
                    self.assertIsNone(app.proc.poll(), app.log())
                finally:
                    for sock in kept:
                        sock.close()
                self.assert_serves(app)


class TcpPeers(Check):
    # (FCGI_WEB_SERVER_ADDRS or None, the peer's address, served?)
    CASES = [
        (None, "127.0.0.1", True),
        (None, "127.0.0.2", True),
        ("127.0.0.2", "127.0.0.1", False),
        ("127.0.0.2", "127.0.0.2", True),
        ("127.0.0.3,127.0.0.2", "127.0.0.2", True),
    ]

    def test_which_peers_are_served(self):
        for addrs, peer, served in self.CASES:
            env = {} if addrs is None else {"FCGI_WEB_SERVER_ADDRS": addrs}
            with self.subTest(addrs=addrs, peer=peer), FastCgiProcess(tcp=True, env=env) as app:
                with wire.connect(app.address, source=peer) as sock:
                    try:
                        sock.sendall(page_request())
                        r = wire.read_response(sock)
                    except (wire.Closed, BrokenPipeError, ConnectionResetError):
                        r = None
                if served:
                    self.assertIsNotNone(r, "refused")
                    self.assert_page(r)
                else:
                    self.assertIsNone(r, "served")
                # The start-up line says when only loopback peers are served.
                self.assertEqual(weblib.LOOPBACK_ONLY_LINE in app.log(), addrs is None, app.log())


class Signals(Check):
    def test_the_request_in_progress_is_answered_then_the_process_ends(self):
        # A request whose bytes are still arriving, large or small, is in
        # progress: it is served once whole, before the process ends.
        cases = (("large", b"CONTADOR=9&" + b"z" * (3 * BIG), HELD_BACK),
                 ("small", b"CONTADOR=9&" + b"z" * 1000, 100))
        for (name, body, held_back), sig in itertools.product(cases, (signal.SIGTERM, signal.SIGUSR1)):
            with self.subTest(request=name, signal=sig.name), FastCgiProcess() as app:
                self.ask(app.address)
                with wire.connect(app.address) as sock:
                    data = post(body)
                    sock.sendall(data[:-held_back])
                    time.sleep(0.3)
                    os.kill(app.pid, sig)
                    time.sleep(0.3)
                    self.assertIsNone(app.proc.poll(), "ended with a request in progress")
                    sock.sendall(data[-held_back:])
                    self.assert_page(wire.read_response(sock))
                self.assertTrue(weblib.wait_until(lambda: app.proc.poll() is not None, 10), "still running")
                self.assertEqual(app.proc.returncode, 0, app.log())

    def test_while_idle_it_ends_at_once(self):
        for sig in (signal.SIGTERM, signal.SIGUSR1):
            with self.subTest(signal=sig.name), FastCgiProcess() as app, wire.connect(app.address) as kept:
                kept.sendall(page_request(keep_conn=True))
                self.assert_page(wire.read_response(kept))
                os.kill(app.pid, sig)
                self.assertTrue(weblib.wait_until(lambda: app.proc.poll() is not None, 5),
                                "still running with an idle kept connection")
                self.assertEqual(app.proc.returncode, 0, app.log())


@unittest.skipIf(weblib.SANITIZED, "the sanitizers' own bookkeeping grows the resident memory")
class Memory(Check):
    def test_memory_stays_flat_over_rounds_of_abuse(self):
        with FastCgiProcess(env=SHORT_TIMEOUT) as app:
            # The first rounds size what is reused (buffers, the connection table).
            for _ in range(WARM_ROUNDS):
                self.abuse(app)
            warm, warm_rest = weblib.proc_status(app.pid, "VmHWM"), weblib.proc_rss_exact(app.pid)
            for _ in range(MEMORY_ROUNDS):
                self.abuse(app)
            peak, rest = weblib.proc_status(app.pid, "VmHWM"), weblib.proc_rss_exact(app.pid)
            print("after %d rounds: resident %d KiB, peak %d KiB; after %d more: resident %d KiB, peak %d KiB"
                  % (WARM_ROUNDS, warm_rest, warm, MEMORY_ROUNDS, rest, peak))
            self.assertLessEqual(rest - warm_rest, MEMORY_SLACK_KIB)
            self.assertLessEqual(peak - warm, MEMORY_SLACK_KIB + COUNTER_SLACK_KIB)

    def abuse(self, app):
        """Every case once, the stalls all at the same time."""
        for _, case in CUT_CASES:
            case(app, self)
        stalled = []
        try:
            for _, data, _ in STALLS:
                stalled.append(wire.connect(app.address))
                stalled[-1].sendall(data)
            for data in [c[1] for c in SCGI_CASES + BAD_NETSTRINGS]:
                stalled.append(wire.connect(app.address))
                stalled[-1].sendall(data)
            for sock in stalled:
                self.assertTrue(wire.closed_within(sock, BOUND_S), "a stalled peer's connection stayed open")
        finally:
            for sock in stalled:
                sock.close()
        self.assert_serves(app)


if __name__ == "__main__":
    weblib.main()
