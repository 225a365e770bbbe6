"""Slow peers of a FastCGI or SCGI application, straight on its socket, or
of an HTTP server in front of it. Each peer runs on a thread of its own and
is one of three kinds:

  trickle  a POST whose body goes out slowly: the request's head and the
           first HEAD bytes of its body at once (past 64 KiB, where the
           layer once started a request before its body was whole), then
           the rest one byte every INTERVAL seconds; whatever comes back is
           read.
  hold     a whole GET of a large answer (QUERY, e.g. size=8388608 for
           held-app's 8 MiB page), sent from a socket with a small
           SO_RCVBUF that never reads a byte.
  half     the first part of a request and never the rest: a begin record
           and some parameters without their end (FastCGI), part of the
           netstring (SCGI), part of the header block (HTTP).

As a module (tests/web/slow_peer_test.py, the benchmarks):

    import slow_peers
    peers = [slow_peers.make("trickle", address, "fastcgi", interval=0.5) for _ in range(8)]
    with slow_peers.running(peers):
        ...                      # the ordinary visitors
    peers[0].answer, peers[0].closed.is_set()

`address` is a unix socket's path or a (host, port); protocol "fastcgi",
"scgi" or "http" (through a server: `path` is the program's address there).

As a script, it runs COUNT peers of a kind for SECONDS and says how each
ended:

    slow_peers.py KIND PROTOCOL ADDRESS [--count N] [--seconds S]
                  [--interval I] [--path P] [--query Q]

ADDRESS is a socket path or HOST:PORT. Exit status 0, or 2 on bad usage.
"""

import argparse
import contextlib
import os
import re
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web"))
import wire  # noqa: E402  (the records and netstrings, written once there)
from time_scale import hang_message, scaled  # noqa: E402
from weblib import CGI_PATH  # noqa: E402

PROTOCOLS = ("fastcgi", "scgi", "http")

# The connection layer's settings (its environment) that bound what a slow
# peer holds, in milliseconds, and the others the tests set.
RECEIVE_TIMEOUT = "CGI_RECEIVE_TIMEOUT_MS"   # a request's first byte to its last
SEND_TIMEOUT = "CGI_SEND_TIMEOUT_MS"         # a request's start to its answer's last byte
MAX_CONNECTIONS = "CGI_MAX_CONNECTIONS"
STATUS_PATH = "CGI_STATUS_PATH"
STATUS_ALLOW = "CGI_STATUS_ALLOW"

# How each log line of the layer starts (on the process's standard error),
# as the README's FastCGI section shows them.
LOG_PREFIX = "fastcgi: "
# Its line when a deadline passes: "fastcgi: request PID-N[ PATH]: receive
# deadline passed (MS ms): 408", "... send deadline passed (MS ms): connection closed"
# (with " with N bytes unsent" when the loop was writing what the request left).
DEADLINE_LINE = re.compile("^" + re.escape(LOG_PREFIX) + r"request (\d+)-(\d+)(?: (\S+))?: (receive|send) deadline "
                           r"passed \((\d+) ms\): (408|connection closed)(?: with \d+ bytes unsent)?$", re.M)


def deadline_lines(log, which, pid=None):
    """The deadline lines of `which` ("receive" or "send") in a log, as
    (pid, n, path or None, ms, what happened); of process `pid` alone when given."""
    out = []
    for m in DEADLINE_LINE.finditer(log):
        if m.group(4) == which and (pid is None or int(m.group(1)) == pid):
            out.append((int(m.group(1)), int(m.group(2)), m.group(3), int(m.group(5)), m.group(6)))
    return out


def parse_status(text):
    """The plain-text status page ("name: value" lines) as {name: value},
    values that are whole numbers as ints."""
    fields = {}
    for line in text.decode("latin-1").splitlines():
        name, sep, value = line.partition(":")
        if sep:
            value = value.strip()
            fields[name.strip()] = int(value) if value.isdigit() else value
    return fields
KINDS = ("trickle", "hold", "half")

# A trickled body: HEAD bytes at once, past the 64 KiB at which a request
# used to start before its body was whole, then TRICKLED bytes slowly.
HEAD = 70000
TRICKLED = 1000
INTERVAL = 1.0
# The answer a holding peer asks for (held-app's size=N) and never reads,
# from a receive buffer of RCVBUF bytes (the kernel doubles it and keeps a
# floor of its own).
LARGE_QUERY = "size=%d" % (8 * 1024 * 1024)
RCVBUF = 4096
# A bound on a peer's connect and first send, in seconds before scaling (a hang check).
CONNECT_TIMEOUT = 20.0


def request_params(method, path, query="", content_length=None, remote_addr="127.0.0.1"):
    """The parameters a server sends for `method` path?query (wire.page_params' others)."""
    params = [(n, v) for n, v in wire.page_params(None, method, content_length)
              if n not in ("SCRIPT_NAME", "REQUEST_URI", "QUERY_STRING", "REMOTE_ADDR")]
    uri = path + ("?" + query if query else "")
    params += [("SCRIPT_NAME", path), ("REQUEST_URI", uri), ("QUERY_STRING", query)]
    return params + ([("REMOTE_ADDR", remote_addr)] if remote_addr is not None else [])


def _http_head(method, path, query="", content_length=None):
    lines = ["%s %s%s HTTP/1.1" % (method, path, "?" + query if query else ""), "Host: 127.0.0.1",
             "Accept-Encoding: identity", "Connection: close"]
    if content_length is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % content_length]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def trickle_request(protocol, path=CGI_PATH, head=HEAD, trickled=TRICKLED):
    """(first, rest) of a form POST of head + trickled bytes: `first` holds
    the request's head and `head` body bytes, `rest` the other `trickled`
    body bytes and what ends the request (FastCGI: the rest in one stdin
    record whose header goes with `first`, then the empty stdin record)."""
    if not 0 < trickled <= wire.MAX_CONTENT:
        raise ValueError("trickled: 1 to %d bytes" % wire.MAX_CONTENT)
    body = b"a=" + b"x" * (head + trickled - 2)
    if protocol == "fastcgi":
        first = wire.begin(1) + wire.stream(wire.PARAMS, 1, wire.pairs(request_params("POST", path, "", len(body))))
        first += b"".join(wire.record(wire.STDIN, 1, body[i:min(i + wire.MAX_CONTENT, head)])
                          for i in range(0, head, wire.MAX_CONTENT))
        first += wire.HEADER.pack(wire.VERSION, wire.STDIN, 1, trickled, 0)
        return first, body[head:] + wire.record(wire.STDIN, 1)
    if protocol == "scgi":
        first = wire.scgi_header(request_params("POST", path, "", len(body)), len(body))
    else:
        first = _http_head("POST", path, "", len(body))
    return first + body[:head], body[head:]


def whole_request(protocol, path=CGI_PATH, query=""):
    """A whole GET of path?query."""
    if protocol == "fastcgi":
        return wire.request(1, request_params("GET", path, query))
    if protocol == "scgi":
        return wire.scgi_request(request_params("GET", path, query))
    return _http_head("GET", path, query)


def half_request(protocol, path=CGI_PATH):
    """The first part of a GET and never its end: a begin record and the
    first half of the parameters in a whole params record (FastCGI), the
    netstring cut before its end (SCGI), the header block cut (HTTP)."""
    if protocol == "fastcgi":
        params = request_params("GET", path)
        return wire.begin(1) + wire.record(wire.PARAMS, 1, wire.pairs(params[:len(params) // 2]))
    whole = whole_request(protocol, path)
    return whole[:len(whole) // 2]


class Peer:
    """One slow peer: on its own thread it connects to `address`, sends
    `first` at once, then `rest` one byte every `interval` seconds. Without
    `rcvbuf` it reads what comes back into `answer` as it comes; with it,
    the socket's SO_RCVBUF is set so before connecting and nothing is ever
    read. `closed` is set once the other side closed or reset the
    connection (a holding peer sees it only where the kernel tells it
    without a read: a reset, or a unix socket's hang-up); `sent` counts the
    bytes sent, `error` is the text of a failed connect or first send."""

    def __init__(self, address, first, rest=b"", interval=INTERVAL, rcvbuf=None):
        self.address = address
        self.first = first
        self.rest = rest
        self.interval = interval
        self.rcvbuf = rcvbuf
        self.answer = b""
        self.sent = 0
        self.error = None
        self.connected = threading.Event()
        self.closed = threading.Event()
        self._stop = threading.Event()
        self._sock = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def holding(self):
        """Connected and not closed by the other side."""
        return self.connected.is_set() and not self.closed.is_set()

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(scaled(CONNECT_TIMEOUT))
        if self._sock is not None:
            self._sock.close()

    def _connect(self):
        family = socket.AF_UNIX if isinstance(self.address, str) else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        if self.rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.settimeout(scaled(CONNECT_TIMEOUT))
        sock.connect(self.address)
        return sock

    def _run(self):
        try:
            self._sock = self._connect()
            self._sock.sendall(self.first)
        except OSError as e:
            self.error = "%s: %s" % (type(e).__name__, e)
            self.closed.set()
            return
        self.sent = len(self.first)
        self.connected.set()
        self._sock.setblocking(False)
        poller = select.poll()
        watch = select.POLLRDHUP | select.POLLHUP | select.POLLERR
        poller.register(self._sock, watch if self.rcvbuf is not None else watch | select.POLLIN)
        due = 0.0
        while not self._stop.is_set():
            left = due - time.monotonic() if self.sent < len(self.first) + len(self.rest) else 0.25
            for _, events in poller.poll(max(0, min(left, 0.25)) * 1000):
                if self._gone(events):
                    self.closed.set()
                    return
            if self.sent < len(self.first) + len(self.rest) and time.monotonic() >= due:
                due = time.monotonic() + self.interval
                i = self.sent - len(self.first)
                try:
                    self.sent += self._sock.send(self.rest[i:i + 1])
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed.set()
                    return

    def _gone(self, events):
        """Reads what came (when this peer reads); True once the other side is gone."""
        if self.rcvbuf is not None:
            return bool(events & (select.POLLHUP | select.POLLERR | select.POLLRDHUP))
        try:
            while True:
                chunk = self._sock.recv(65536)
                if not chunk:
                    return True
                self.answer += chunk
        except BlockingIOError:
            return bool(events & (select.POLLHUP | select.POLLERR))
        except OSError:
            return True


def answer_status(protocol, answer):
    """The status code of what a peer read (a FastCGI stdout stream, an SCGI
    answer, an HTTP response), or None before its first line came."""
    if protocol == "fastcgi":
        out, i = b"", 0
        while i + wire.HEADER.size <= len(answer):
            _, type_, _, n, padding = wire.HEADER.unpack_from(answer, i)
            if type_ == wire.STDOUT:
                out += answer[i + wire.HEADER.size:i + wire.HEADER.size + n]
            i += wire.HEADER.size + n + padding
        answer = out
    line, sep, _ = answer.partition(b"\r\n")
    words = line.split()
    if not sep or len(words) < 2 or not words[1].isdigit():
        return None
    return int(words[1])


def make(kind, address, protocol, path=CGI_PATH, interval=INTERVAL, query=LARGE_QUERY, rcvbuf=RCVBUF,
         head=HEAD, trickled=TRICKLED):
    """A peer of `kind` (KINDS) speaking `protocol` (PROTOCOLS) to
    `address`, not yet started."""
    if protocol not in PROTOCOLS:
        raise ValueError("protocol: one of %s" % ", ".join(PROTOCOLS))
    if kind == "trickle":
        return Peer(address, *trickle_request(protocol, path, head, trickled), interval=interval)
    if kind == "hold":
        return Peer(address, whole_request(protocol, path, query), rcvbuf=rcvbuf)
    if kind == "half":
        return Peer(address, half_request(protocol, path))
    raise ValueError("kind: one of %s" % ", ".join(KINDS))


@contextlib.contextmanager
def running(peers):
    """Starts the peers, waits until each has connected and sent its first
    bytes (within CONNECT_TIMEOUT, scaled: a hang check), and stops them all
    on the way out. A peer that could not connect raises."""
    try:
        for peer in peers:
            peer.start()
        for i, peer in enumerate(peers):
            if not peer.connected.wait(scaled(CONNECT_TIMEOUT)) and peer.error is None:
                peer.error = hang_message("connected and its first bytes sent", CONNECT_TIMEOUT)
            if peer.error is not None:
                raise AssertionError("slow peer %d: %s" % (i, peer.error))
        yield peers
    finally:
        for peer in peers:
            peer.stop()


def _address(text):
    if text.startswith("/") or ":" not in text:
        return text
    host, _, port = text.rpartition(":")
    return host, int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("protocol", choices=PROTOCOLS)
    parser.add_argument("address", help="a unix socket's path, or HOST:PORT")
    parser.add_argument("--count", type=int, default=8, help="peers at once (default 8)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long they run (default 10)")
    parser.add_argument("--interval", type=float, default=INTERVAL,
                        help="seconds between trickled bytes (default %g)" % INTERVAL)
    parser.add_argument("--path", default=CGI_PATH, help="the program's path (default %s)" % CGI_PATH)
    parser.add_argument("--query", default=LARGE_QUERY, help="what a holding peer asks for (default %s)" % LARGE_QUERY)
    args = parser.parse_args(argv)
    peers = [make(args.kind, _address(args.address), args.protocol, args.path, args.interval, args.query)
             for _ in range(args.count)]
    with running(peers):
        time.sleep(args.seconds)
        for i, peer in enumerate(peers):
            status = answer_status(args.protocol, peer.answer)
            print("peer %d: sent %d bytes, %s, answer %d bytes%s" % (
                i, peer.sent, "closed by the other side" if peer.closed.is_set() else "still open",
                len(peer.answer), " (status %d)" % status if status else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
