"""The connection layer (cgi/io/connections.cpp) under slow peers, straight on
its socket: a body trickled and an answer never read hold their own
connection and no other; the receive and send deadlines run per request, not
per wait; the receive budget refuses the request holding the most; both modes
read CONTENT_LENGTH as INITCGI does; the status page and the slow-request
log, each line of a request carrying its name.

    slow_peer_test.py    (REQUEST_ECHO_BIN names the program)"""

import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import connection_test  # noqa: E402  (its TestCase classes are not imported: they run there)
from connection_test import ECHO, Reader, Served, ask, body_of, echoed_body, post_env, request_bytes  # noqa: E402
from time_scale import hang_message, scaled  # noqa: E402
from wire import PARAMS, STDIN, STDOUT, begin, pairs, record, stream  # noqa: E402
import weblib  # noqa: E402

# A bound on how long an ordinary visitor may wait beside slow peers: a hang
# bound, far above what serving takes.
VISITOR_S = 5


def wait_taken(sock, what):
    """Waits until the process has read all that was sent on `sock` (the
    unix socket's send queue is empty: SIOCOUTQ)."""
    def taken():
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0] == 0
    if not weblib.wait_until(taken, 15):
        raise AssertionError(hang_message(what, 15))


def params_only(id_, env, keep=False):
    """The begin record and the whole params stream: the body is still to come."""
    return begin(id_, keep) + stream(PARAMS, id_, pairs(env.items()))


class Trickle(threading.Thread):
    """Sends `data` on `sock` one byte every `every` seconds until it is sent or stopped."""

    def __init__(self, sock, data, every):
        super().__init__(daemon=True)
        self.sock, self.data, self.every = sock, data, every
        self.halt = threading.Event()

    def run(self):
        for i in range(len(self.data)):
            if self.halt.wait(self.every):
                return
            try:
                self.sock.sendall(self.data[i:i + 1])
            except OSError:
                return

    def stop(self):
        self.halt.set()
        self.join()


class SlowPeers(unittest.TestCase):
    def visitor_is_served(self, p, n=5):
        """n ordinary requests, each answered within the hang bound."""
        for k in range(n):
            start = time.monotonic()
            _, _, out, _, _ = ask(p, body=b"v=%d" % k)
            took = time.monotonic() - start
            self.assertEqual(echoed_body(out), [["v", str(k)]])
            self.assertLess(took, scaled(VISITOR_S), hang_message("an ordinary visitor beside slow peers", VISITOR_S))

    def test_a_trickled_body_holds_no_one_else(self):
        with Served(ECHO, env={"CGI_RECEIVE_TIMEOUT_MS": "60000"}) as p:
            body = b"a=" + b"t" * 200
            slow = []
            for _ in range(8):
                s = p.connect()
                s.sendall(params_only(1, post_env(body)) + record(STDIN, 1, body[:5]))
                t = Trickle(s, record(STDIN, 1, body[5:]) + record(STDIN, 1), 0.2)
                t.start()
                slow.append((s, t))
            self.visitor_is_served(p)
            for s, t in slow:
                t.stop()
                s.close()

    def test_a_trickled_scgi_body_holds_no_one_else(self):
        with Served(ECHO, env={"CGI_RECEIVE_TIMEOUT_MS": "60000"}) as p:
            data = connection_test.Scgi.request(b"a=" + b"t" * 200)
            slow = []
            for _ in range(4):
                s = p.connect()
                s.sendall(data[:-100])
                t = Trickle(s, data[-100:], 0.2)
                t.start()
                slow.append((s, t))
            self.visitor_is_served(p)
            for s, t in slow:
                t.stop()
                s.close()

    def test_answers_never_read_hold_no_one_else(self):
        # Each answer (about 600 KB) is more than the socket takes while its
        # peer reads nothing, and less than the send buffer (1 MiB): what the
        # peer does not take is held, and stays with the connection when the
        # request ends, written by the loop as the peer takes it. (An answer
        # past the send buffer waits for its peer while the program writes
        # it: the send deadline bounds that.)
        with Served(ECHO, env={"CGI_STATUS_PATH": "/status"}) as p:
            body = b"a=" + b"r" * 150000  # the echo shows it four times
            idle = []
            for _ in range(4):
                s = p.connect()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(request_bytes(1, post_env(body), body, keep=True))
                idle.append(s)
            self.visitor_is_served(p)
            env = {"REQUEST_METHOD": "GET", "REQUEST_URI": "/status", "REMOTE_ADDR": "127.0.0.1"}
            status = dict(line.split(": ", 1) for line in body_of(ask(p, env=env)[2])[1].decode().splitlines())
            self.assertEqual(int(status["sending"]), 4, status)
            # Read at last, every answer is whole.
            for s in idle:
                out, _, end = Reader(s).response(1)
                self.assertEqual(echoed_body(out), [["a", "r" * 150000]])
                self.assertEqual(end, b"\0" * 8)


class Deadlines(unittest.TestCase):
    def test_the_receive_deadline_runs_from_the_first_byte(self):
        # A byte every 0.2 s: no wait is long, the whole is past the deadline.
        deadline_ms = 1500
        with Served(ECHO, env={"CGI_RECEIVE_TIMEOUT_MS": str(deadline_ms)}) as p:
            body = b"a=" + b"d" * 100
            s = p.connect()
            start = time.monotonic()
            s.sendall(params_only(1, post_env(body)))
            t = Trickle(s, record(STDIN, 1, body) + record(STDIN, 1), 0.2)
            t.start()
            out, _, _ = Reader(s).response(1)
            took = time.monotonic() - start
            t.stop()
            self.assertIn(b"Status: 408", out)
            self.assertGreaterEqual(took, deadline_ms / 1000 - 0.1)
            self.assertLess(took, scaled(10), hang_message("the 408 at the receive deadline", 10))
            self.assertRegex(p.stderr(), rb"fastcgi: request \d+-\d+ /echo: receive deadline passed \(1500 ms\): 408")
            self.assertEqual(echoed_body(ask(p, body=b"a=1")[2]), [["a", "1"]])

    def test_the_send_deadline_closes_an_answer_never_read(self):
        # Far more than the process holds and the socket buffers take: the
        # program waits for the peer while it writes, until the deadline.
        with Served(ECHO, env={"CGI_SEND_TIMEOUT_MS": "1000"}) as p:
            body = b"a=" + b"s" * (4 << 20)
            s = p.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request_bytes(1, post_env(body), body))
            passed = rb"fastcgi: request \d+-\d+ /echo: send deadline passed \(1000 ms\)"
            self.assertTrue(weblib.wait_until(lambda: re.search(passed, p.stderr()), 15),
                            hang_message("the send deadline's log line", 15))
            start = time.monotonic()
            _, _, out, _, _ = ask(p, body=b"after=1")
            self.assertEqual(echoed_body(out), [["after", "1"]])
            self.assertLess(time.monotonic() - start, scaled(VISITOR_S),
                            hang_message("a request after a send deadline", VISITOR_S))
            # What the peer reads now ends short: the connection was closed.
            got = b""
            s.settimeout(scaled(10))
            try:
                while chunk := s.recv(1 << 20):
                    got += chunk
            except ConnectionResetError:
                pass
            self.assertLess(len(got), len(body))


class Budget(unittest.TestCase):
    def test_past_the_budget_the_request_holding_the_most_is_refused(self):
        # The budget is never below the body limit (10 MiB) and 1 MiB: three
        # bodies of 6 MiB half sent pass it, and the one holding the most goes.
        with Served(ECHO, env={"CGI_RECEIVE_BUDGET": "1", "CGI_RECEIVE_TIMEOUT_MS": "120000"}) as p:
            size = 6 << 20
            body = b"a=" + b"b" * (size - 2)
            conns = []
            for sent in (5 << 20, 4 << 20, 3 << 20):
                s = p.connect()
                data = request_bytes(1, post_env(body), body)
                cut = len(params_only(1, post_env(body))) + sent + 8 * (sent // 65535 + 1)
                s.sendall(data[:cut])
                if len(conns) < 2:
                    # Read whole before the next comes: which holds the most is known.
                    wait_taken(s, "the process reading a half-sent body")
                conns.append((s, data, cut))
            most = conns[0][0]
            out, _, _ = Reader(most).response(1)
            self.assertIn(b"Status: 503", out)
            self.assertIn(b"Retry-After: 1", out)
            self.assertRegex(p.stderr(), rb"fastcgi: request \d+-\d+ /echo: receive budget of \d+ bytes passed")
            for s, data, cut in conns[1:]:
                try:
                    s.sendall(data[cut:])
                except BrokenPipeError:
                    self.fail("a request within the budget was closed: %r" % p.stderr())
                # Served: the first record of its answer (the echo's whole answer is 24 MiB).
                type_, _, content = Reader(s).record()
                self.assertEqual((type_, content[:15]), (STDOUT, b"Status: 200 OK\r"))
                s.close()  # the rest unread: the process's writes end at once


class ContentLength(unittest.TestCase):
    # Each value as sent, the seven bytes "a=1&b=2" behind it, and what INITCGI reads.
    CASES = (("7", [["a", "1"], ["b", "2"]]),
             ("+7", [["a", "1"], ["b", "2"]]),
             (" 7", [["a", "1"], ["b", "2"]]),
             ("\t\n7", [["a", "1"], ["b", "2"]]),
             ("7.9", [["a", "1"], ["b", "2"]]),
             ("007", [["a", "1"], ["b", "2"]]),
             ("3", [["a", "1"]]),
             ("3abc", [["a", "1"]]),
             ("-7", []),
             ("x", []))

    def test_both_modes_read_the_same_count(self):
        body = b"a=1&b=2"
        with Served(ECHO) as p:
            for value, expected in self.CASES:
                with self.subTest(content_length=value):
                    env = post_env(body)
                    env["CONTENT_LENGTH"] = value
                    cgi = subprocess.run([ECHO], input=body, capture_output=True, timeout=scaled(10),
                                         env=dict(env, PATH="/usr/bin:/bin")).stdout
                    self.assertEqual(echoed_body(cgi), expected)
                    _, _, out, _, _ = ask(p, env=env, body=body)
                    self.assertEqual(echoed_body(out), expected)


class StatusAndLog(unittest.TestCase):
    def status(self, p, remote="127.0.0.1", query=""):
        env = {"REQUEST_METHOD": "GET", "REQUEST_URI": "/status" + ("?" + query if query else ""),
               "SCRIPT_NAME": "/status", "QUERY_STRING": query, "REMOTE_ADDR": remote}
        return ask(p, env=env)[2]

    def test_the_status_page_counts_and_answers_its_addresses_alone(self):
        with Served(ECHO, env={"CGI_STATUS_PATH": "/status"}) as p:
            for k in range(3):
                ask(p, body=b"a=%d" % k)
            head, text = body_of(self.status(p))
            self.assertIn(b"Content-Type: text/plain", head)
            fields = dict(line.split(": ", 1) for line in text.decode().splitlines())
            self.assertEqual(int(fields["requests"]), 4)  # its own included
            for name in ("uptime_s", "connections", "idle", "receiving", "sending", "bytes_held",
                         "refused_cap", "refused_budget", "timed_out_receiving", "timed_out_sending"):
                self.assertIn(name, fields)
            data = json.loads(body_of(self.status(p, query="json"))[1])
            self.assertEqual(data["requests"], 5)
            self.assertIn(b"Status: 403", self.status(p, remote="10.1.2.3"))
            self.assertIn(b"Status: 403", self.status(p, remote="not an address"))
            # A path that is not the status page's runs the program.
            env = post_env(b"a=1", REQUEST_URI="/statusx")
            self.assertEqual(echoed_body(ask(p, env=env, body=b"a=1")[2]), [["a", "1"]])
        with Served(ECHO, env={"CGI_STATUS_PATH": "/status", "CGI_STATUS_ALLOW": "10.1.2.3"}) as p:
            self.assertIn(b"Status: 200", self.status(p, remote="10.1.2.3"))
            self.assertIn(b"Status: 403", self.status(p, remote="127.0.0.1"))
        with Served(ECHO) as p:
            # No status page unless one is named: the program answers.
            self.assertNotIn(b"uptime_s", self.status(p))

    def test_a_slow_request_is_logged_and_every_line_names_its_request(self):
        with Served(ECHO, env={"CGI_SLOW_REQUEST_MS": "1"}) as p:
            body = b"a=" + b"l" * (2 << 20)  # long enough to take a millisecond
            env = post_env(body)
            env["PATH_INFO"] = "no-slash"  # the program logs a line of its own
            _, _, out, err, _ = ask(p, env=env, body=body)
            own = re.search(rb"^request (\d+-\d+): .*PATH_INFO", err)
            self.assertIsNotNone(own, err)
            slow = re.search(rb"fastcgi: request (\d+-\d+) /echono-slash: ran \d+ ms \(slow-request limit 1 ms\)",
                             p.stderr())
            self.assertIsNotNone(slow, p.stderr())
            self.assertEqual(own.group(1), slow.group(1))
            self.assertTrue(own.group(1).startswith(b"%d-" % p.proc.pid))


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    weblib.main(programs=("REQUEST_ECHO_BIN",), warnings="ignore")
