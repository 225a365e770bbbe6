"""The connection layer (cgi/io/connections.cpp) through its sockets, with a
FastCGI and an SCGI client of the test's own: kept connections
(FCGI_KEEP_CONN) and their cap, records cut anywhere, large bodies sent in
steps, the receive deadline's 408, a second request id, get-values and
unknown record types, abort, a stdin longer than announced, SCGI, systemd's
LISTEN_FDS (listening sockets, Accept=yes's connected one, and sockets passed
to another pid, which leave a CGI),
FCGI_WEB_SERVER_ADDRS on a TCP socket, and SIGTERM.

    connection_test.py    (REQUEST_ECHO_BIN and COOKIE_REPORT_BIN name the programs)"""

import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

ECHO = os.environ.get("REQUEST_ECHO_BIN", "")
COOKIE = os.environ.get("COOKIE_REPORT_BIN", "")

# The record layout and the netstring are written once, in tests/web/wire.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from time_scale import hang_message, scaled  # noqa: E402
from wire import (ABORT_REQUEST as ABORT, BEGIN_REQUEST as BEGIN, END_REQUEST as END, GET_VALUES,  # noqa: E402
                  GET_VALUES_RESULT, PARAMS, STDERR, STDIN, STDOUT, UNKNOWN_TYPE as UNKNOWN, begin, pairs, record,
                  stream)
import weblib  # noqa: E402  (the runner: skipped cases show as skipped, none run fails)


def pair(name, value):
    return pairs([(name, value)])


def request_bytes(id_, env, body=b"", keep=False, split_stdin=65535):
    return begin(id_, keep) + stream(PARAMS, id_, pairs(env.items())) + stream(STDIN, id_, body, chunk=split_stdin)


def post_env(body, **more):
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
           "CONTENT_LENGTH": str(len(body)), "SCRIPT_NAME": "/echo"}
    env.update(more)
    return env


class Reader:
    """Records from a socket, as they come."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            raise EOFError("connection closed")
        self.buf += data

    def record(self):
        while len(self.buf) < 8:
            self._fill()
        version, type_, id_, length, padding, _ = struct.unpack(">BBHHBB", self.buf[:8])
        while len(self.buf) < 8 + length + padding:
            self._fill()
        content = self.buf[8:8 + length]
        self.buf = self.buf[8 + length + padding:]
        return type_, id_, content

    def response(self, id_):
        """stdout, stderr and the end-request content of request id_."""
        out, err = b"", b""
        while True:
            type_, rid, content = self.record()
            if rid != id_:
                continue
            if type_ == STDOUT:
                out += content
            elif type_ == STDERR:
                err += content
            elif type_ == END:
                return out, err, content

    def at_end(self, timeout=5.0):
        """Does the peer close the connection (with nothing more sent)?"""
        self.sock.settimeout(scaled(timeout))
        try:
            return self.sock.recv(1) == b"" and not self.buf
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def body_of(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


class Served:
    """The program serving on a listening socket of its own (descriptor 0, or
    descriptor 3 with LISTEN_FDS), in a folder with UNO."""

    def __init__(self, binary, how="fd0", env=None, tcp=False, connected=None, max_files=None):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "UNO"), "wb") as f:
            f.write(b"linea uno\r\n")
        self.path = os.path.join(self.dir.name, "app.sock")
        if connected is not None:
            listener = connected
        elif tcp:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(64)
            self.port = listener.getsockname()[1]
        else:
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.path)
            listener.listen(64)
        full_env = {"PATH": "/usr/bin:/bin"}
        full_env.update(env or {})
        self.err = open(os.path.join(self.dir.name, "stderr"), "w+b")
        def limit():
            if max_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))
        if how == "fd0":
            self.proc = subprocess.Popen([binary], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                         stderr=self.err, cwd=self.dir.name, env=full_env, preexec_fn=limit)
        else:
            fd = listener.fileno()
            move = "" if fd == 3 else "exec 3<&%d %d<&-; " % (fd, fd)
            full_env["LISTEN_FDS"] = "1"
            self.proc = subprocess.Popen(["/bin/sh", "-c", move + 'LISTEN_PID=$$ exec "$0"', binary],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                         cwd=self.dir.name, env=full_env, pass_fds=(fd,))
        listener.close()
        self.tcp = tcp

    def connect(self):
        if self.tcp:
            s = socket.create_connection(("127.0.0.1", self.port))
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.path)
        s.settimeout(scaled(20))
        return s

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ask(served, id_=1, env=None, body=b"", keep=False):
    s = served.connect()
    s.sendall(request_bytes(id_, env or post_env(body), body, keep))
    r = Reader(s)
    out, err, end = r.response(id_)
    return s, r, out, err, end


def echoed_body(out):
    return json.loads(body_of(out)[1].decode("latin-1"))["body"]


class FastCgi(unittest.TestCase):
    def test_a_kept_connection_serves_request_after_request(self):
        with Served(ECHO) as p:
            s = p.connect()
            r = Reader(s)
            for i in range(1, 21):
                body = b"n=%d" % i
                s.sendall(request_bytes(i, post_env(body), body, keep=True))
                out, _, end = r.response(i)
                self.assertEqual(echoed_body(out), [["n", str(i)]])
                self.assertEqual(end, b"\0" * 8)
            # Without FCGI_KEEP_CONN the connection closes after the answer.
            s.sendall(request_bytes(99, post_env(b"n=99"), b"n=99", keep=False))
            out, _, _ = r.response(99)
            self.assertEqual(echoed_body(out), [["n", "99"]])
            self.assertTrue(r.at_end())

    def test_kept_connections_are_served_in_turn(self):
        with Served(ECHO) as p:
            conns = [p.connect() for _ in range(12)]
            readers = [Reader(s) for s in conns]
            for round_ in range(3):
                for k, s in enumerate(conns):
                    body = b"c=%d&r=%d" % (k, round_)
                    s.sendall(request_bytes(1, post_env(body), body, keep=True))
                for k, r in enumerate(readers):
                    out, _, _ = r.response(1)
                    self.assertEqual(echoed_body(out), [["c", str(k)], ["r", str(round_)]])

    def test_records_cut_anywhere_are_put_together(self):
        with Served(ECHO) as p:
            body = b"a=" + b"x" * 3000
            data = request_bytes(7, post_env(body), body, split_stdin=1000)
            s = p.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            for i in range(0, len(data), 7):
                s.sendall(data[i:i + 7])
            out, _, _ = Reader(s).response(7)
            self.assertEqual(echoed_body(out), [["a", "x" * 3000]])

    def test_a_large_body_sent_in_steps_is_put_together(self):
        with Served(ECHO) as p:
            body = b"a=" + b"y" * 300000
            data = request_bytes(1, post_env(body), body)
            s = p.connect()
            # Sent in steps with pauses: the request runs once the last step came.
            for i in range(0, len(data), 50000):
                s.sendall(data[i:i + 50000])
                time.sleep(0.05)
            out, _, _ = Reader(s).response(1)
            self.assertEqual(echoed_body(out), [["a", "y" * 300000]])

    def test_a_stdin_longer_than_announced_is_cut_to_content_length(self):
        with Served(ECHO) as p:
            body = b"a=1&b=2"
            env = post_env(body)
            s = p.connect()
            s.sendall(request_bytes(1, env, body + b"&c=3&d=4"))
            out, _, _ = Reader(s).response(1)
            self.assertEqual(echoed_body(out), [["a", "1"], ["b", "2"]])

    def test_get_values_and_unknown_types_are_answered(self):
        with Served(ECHO) as p:
            s = p.connect()
            r = Reader(s)
            asked = pair(b"FCGI_MAX_CONNS", b"") + pair(b"FCGI_MPXS_CONNS", b"") + pair(b"OTHER", b"")
            s.sendall(record(GET_VALUES, 0, asked))
            type_, id_, content = r.record()
            self.assertEqual((type_, id_), (GET_VALUES_RESULT, 0))
            self.assertIn(pair(b"FCGI_MPXS_CONNS", b"0"), content)
            self.assertIn(pair(b"FCGI_MAX_CONNS", b"256"), content)
            self.assertNotIn(b"OTHER", content)
            s.sendall(record(77, 0, b"x" * 8))
            type_, id_, content = r.record()
            self.assertEqual((type_, id_, content[:1]), (UNKNOWN, 0, bytes([77])))
            # The connection still serves.
            s.sendall(request_bytes(1, post_env(b"a=1"), b"a=1"))
            out, _, _ = r.response(1)
            self.assertEqual(echoed_body(out), [["a", "1"]])

    def test_a_second_request_id_is_refused_and_the_first_answered(self):
        with Served(ECHO) as p:
            s = p.connect()
            r = Reader(s)
            body = b"a=1&b=2"
            first = request_bytes(1, post_env(body), b"", keep=True)[:-8]
            # The first request's body not yet complete: it is open while the second begins.
            s.sendall(first + record(STDIN, 1, body[:3]) + record(BEGIN, 2, struct.pack(">HB5x", 1, 1)))
            type_, id_, content = r.record()
            self.assertEqual((type_, id_, content[4]), (END, 2, 1))  # FCGI_CANT_MPX_CONN
            s.sendall(record(STDIN, 1, body[3:]) + record(STDIN, 1))
            out, _, _ = r.response(1)
            self.assertEqual(echoed_body(out), [["a", "1"], ["b", "2"]])

    def test_a_bad_version_closes_the_connection_and_others_are_served(self):
        with Served(ECHO) as p:
            s = p.connect()
            s.sendall(record(BEGIN, 1, struct.pack(">HB5x", 1, 0), version=2))
            self.assertTrue(Reader(s).at_end())
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])

    def test_abort_ends_a_request_still_coming(self):
        with Served(ECHO) as p:
            s = p.connect()
            r = Reader(s)
            body = b"a=1234567890"
            s.sendall(request_bytes(1, post_env(body), b"", keep=True)[:-8])  # params, no stdin
            s.sendall(record(ABORT, 1))
            type_, id_, content = r.record()
            self.assertEqual((type_, id_), (END, 1))
            s.sendall(request_bytes(2, post_env(b"a=2"), b"a=2", keep=True))
            out, _, _ = r.response(2)
            self.assertEqual(echoed_body(out), [["a", "2"]])

    def test_a_request_that_stops_coming_gets_408_and_others_go_on(self):
        with Served(ECHO, env={"CGI_IDLE_TIMEOUT_MS": "600"}) as p:
            # Waiting before it starts: its parameters are complete, its body is not.
            body = b"a=" + b"z" * 100
            s = p.connect()
            s.sendall(request_bytes(1, post_env(body), b"")[:-8] + record(STDIN, 1, body[:10]))
            # A large body, most of it sent, the rest never.
            big = b"a=" + b"w" * 200000
            t = p.connect()
            t.sendall(request_bytes(1, post_env(big), big[:100000])[:-8])
            start = time.monotonic()
            for r_, sock in ((Reader(s), s), (Reader(t), t)):
                out, _, end = r_.response(1)
                self.assertIn(b"Status: 408", out)
                self.assertTrue(r_.at_end())
            self.assertLess(time.monotonic() - start, 10)
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])

    def test_a_record_cut_in_the_middle_is_closed_after_the_timeout(self):
        with Served(ECHO, env={"CGI_IDLE_TIMEOUT_MS": "500"}) as p:
            s = p.connect()
            s.sendall(record(BEGIN, 1, struct.pack(">HB5x", 1, 1))[:5])
            start = time.monotonic()
            self.assertTrue(Reader(s).at_end())
            self.assertLess(time.monotonic() - start, 5)
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])

    def kept_connections(self, p, n):
        """n connections to p, each kept after one answered request (k=0 .. k=n-1)."""
        conns = []
        for k in range(n):
            s = p.connect()
            s.sendall(request_bytes(1, post_env(b"k=%d" % k), b"k=%d" % k, keep=True))
            out, _, _ = Reader(s).response(1)
            self.assertEqual(echoed_body(out), [["k", str(k)]])
            conns.append(s)
        return conns

    def test_at_the_cap_the_oldest_idle_connection_is_closed(self):
        with Served(ECHO, env={"CGI_MAX_CONNECTIONS": "4"}) as p:
            conns = self.kept_connections(p, 6)
            self.assertTrue(Reader(conns[0]).at_end())
            self.assertTrue(Reader(conns[1]).at_end())
            for s in conns[2:]:
                s.sendall(request_bytes(2, post_env(b"a=1"), b"a=1", keep=True))
                out, _, _ = Reader(s).response(2)
                self.assertEqual(echoed_body(out), [["a", "1"]])

    def test_with_few_descriptors_the_oldest_idle_connection_goes(self):
        # The cap stays 32 below the descriptor limit, so that a request can still open its files.
        with Served(ECHO, max_files=16) as p:
            conns = self.kept_connections(p, 30)
            self.assertTrue(Reader(conns[0]).at_end())
            s = conns[-1]
            s.sendall(request_bytes(2, post_env(b"a=1"), b"a=1", keep=True))
            out, _, _ = Reader(s).response(2)
            self.assertEqual(echoed_body(out), [["a", "1"]])
            self.assertIsNone(p.proc.poll())

    def test_the_log_line_goes_as_the_requests_stderr(self):
        with Served(ECHO) as p:
            env = post_env(b"")
            env["PATH_INFO"] = "no-slash"
            _, _, out, err, end = ask(p, env=env)
            self.assertIn(b"PATH_INFO", err)
            self.assertEqual(end, b"\0" * 8)

    def test_sigterm_ends_a_waiting_process_at_once(self):
        with Served(ECHO) as p:
            ask(p, body=b"a=1")
            kept = p.connect()
            kept.sendall(request_bytes(1, post_env(b"a=1"), b"a=1", keep=True))
            Reader(kept).response(1)
            p.proc.send_signal(signal.SIGTERM)
            self.assertEqual(p.proc.wait(timeout=scaled(5)), 0)

    def test_sigusr1_ends_it_too(self):
        with Served(ECHO) as p:
            ask(p, body=b"a=1")
            p.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(p.proc.wait(timeout=scaled(5)), 0)

    def test_the_cookie_page_is_the_cgis(self):
        with Served(COOKIE) as p:
            env = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cookie", "HTTP_COOKIE": "CONTADOR=3"}
            _, _, out, _, _ = ask(p, env=env)
            cgi = subprocess.run([COOKIE], env=dict(env, PATH="/usr/bin"), cwd=p.dir.name, capture_output=True).stdout
            self.assertEqual(out, cgi)


class Scgi(unittest.TestCase):
    @staticmethod
    def request(body, **env):
        headers = [("CONTENT_LENGTH", str(len(body))), ("SCGI", "1"), ("REQUEST_METHOD", "POST"),
                   ("CONTENT_TYPE", "application/x-www-form-urlencoded"), ("SCRIPT_NAME", "/echo")]
        headers += list(env.items())
        h = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in headers)
        return b"%d:" % len(h) + h + b"," + body

    def read_all(self, s):
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk

    def test_an_scgi_request_gets_the_raw_response_and_the_connection_closes(self):
        with Served(ECHO) as p:
            s = p.connect()
            s.sendall(self.request(b"a=1&b=2"))
            out = self.read_all(s)
            self.assertTrue(out.startswith(b"Status: 200 OK\r\n"), out[:100])
            self.assertEqual(echoed_body(out), [["a", "1"], ["b", "2"]])

    def test_a_large_scgi_body_sent_slowly(self):
        with Served(ECHO) as p:
            body = b"a=" + b"q" * 200000
            data = self.request(body)
            s = p.connect()
            for i in range(0, len(data), 30000):
                s.sendall(data[i:i + 30000])
                time.sleep(0.02)
            self.assertEqual(echoed_body(self.read_all(s)), [["a", "q" * 200000]])

    def test_fastcgi_and_scgi_on_one_socket(self):
        with Served(ECHO) as p:
            s = p.connect()
            s.sendall(self.request(b"a=scgi"))
            _, _, out, _, _ = ask(p, body=b"a=fcgi")
            self.assertEqual(echoed_body(out), [["a", "fcgi"]])
            self.assertEqual(echoed_body(self.read_all(s)), [["a", "scgi"]])

    def test_a_bad_header_closes_the_connection(self):
        with Served(ECHO) as p:
            s = p.connect()
            s.sendall(b"12:CONTENT_LENGTH\0" + b"x" * 20)
            self.assertEqual(self.read_all(s), b"")
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])


class Starting(unittest.TestCase):
    def test_listen_fds_from_systemd(self):
        with Served(ECHO, how="listen_fds") as p:
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])
            env = json.loads(body_of(out)[1].decode("latin-1"))
            self.assertNotIn("LISTEN_FDS", json.dumps(env))

    def test_a_connected_socket_on_3_is_served_as_one_connection(self):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with Served(ECHO, how="listen_fds", connected=theirs) as p:
            mine.settimeout(scaled(20))
            r = Reader(mine)
            for i in (1, 2):
                mine.sendall(request_bytes(i, post_env(b"a=%d" % i), b"a=%d" % i, keep=True))
                out, _, _ = r.response(i)
                self.assertEqual(echoed_body(out), [["a", str(i)]])
            mine.close()
            self.assertEqual(p.proc.wait(timeout=scaled(5)), 0)

    def test_sockets_passed_to_another_pid_leave_a_cgi(self):
        # LISTEN_FDS and LISTEN_PID inherited from a parent (here the test)
        # that was the service: the socket on 3 is not this process's, which
        # answers the CGI request of its environment and ends. A FastCGI
        # request waits on the socket meanwhile and is never answered.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "app.sock")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(4)
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(path)
            client.sendall(request_bytes(1, post_env(b"a=fcgi"), b"a=fcgi"))
            fd = listener.fileno()
            move = "" if fd == 3 else "exec 3<&%d %d<&-; " % (fd, fd)
            env = {"PATH": "/usr/bin:/bin", "LISTEN_FDS": "1", "LISTEN_PID": str(os.getpid()),
                   "REQUEST_METHOD": "GET", "QUERY_STRING": "a=cgi", "SCRIPT_NAME": "/echo"}
            proc = subprocess.Popen(["/bin/sh", "-c", move + 'exec "$0"', ECHO], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=d, env=env, pass_fds=(fd,))
            try:
                out, err = proc.communicate(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                self.fail(hang_message("the process answering as a CGI and ending", 10) +
                          "; it kept running, serving the socket passed to another pid")
            finally:
                listener.close()
            self.assertEqual(proc.returncode, 0, err)
            head, body = body_of(out)
            self.assertTrue(head.startswith(b"Status: 200 OK"), out[:200])
            self.assertEqual(json.loads(body.decode("latin-1"))["query"], [["a", "cgi"]])
            # Its queued connection goes with the listener, never answered.
            self.assertTrue(Reader(client).at_end(), "the FastCGI request got an answer")
            client.close()

    def test_a_tcp_socket_serves_loopback_alone_and_says_so(self):
        with Served(ECHO, tcp=True) as p:
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])
            self.assertIn(b"loopback", p.stderr())

    def test_fcgi_web_server_addrs_closes_other_peers(self):
        with Served(ECHO, tcp=True, env={"FCGI_WEB_SERVER_ADDRS": "10.9.8.7, ::1"}) as p:
            s = p.connect()
            self.assertTrue(Reader(s).at_end())
            self.assertEqual(p.stderr(), b"")
        with Served(ECHO, tcp=True, env={"FCGI_WEB_SERVER_ADDRS": "10.9.8.7,127.0.0.1"}) as p:
            _, _, out, _, _ = ask(p, body=b"a=1")
            self.assertEqual(echoed_body(out), [["a", "1"]])


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    # Without the programs nothing here can be tested: the test fails.
    weblib.main(programs=("REQUEST_ECHO_BIN", "COOKIE_REPORT_BIN"), warnings="ignore")
