#!/usr/bin/env python3
"""Slow peers and idle connections for scripts/bench's `slow` part.

  slow_peers.py http PORT PATH TRICKLE HOLD BODY PAGE-COOKIE
      Opens TRICKLE visitors that POST a form body of BODY bytes to
      http://127.0.0.1:PORT/PATH, all of it at once but its last 1024 bytes,
      which follow one byte a second, and HOLD visitors that GET PATH with a
      cookie header of PAGE-COOKIE bytes and never read the answer (a receive
      buffer of 4 KiB). Prints "ready" once every request is under way, then
      keeps trickling until SIGTERM, when it prints how many connections the
      server closed early.
  slow_peers.py idle SOCKET PID COUNT [STATUS-PATH]
      Opens COUNT FastCGI connections to the unix socket SOCKET, then asks one
      request on each (FCGI_KEEP_CONN) and leaves it open; prints the resident
      memory of process PID (VmRSS, KiB) before, with the connections open,
      and after their requests; with STATUS-PATH, asks it on one of them and
      prints its bytes_held and connections.
"""
import os
import re
import resource
import selectors
import signal
import socket
import struct
import sys
import time

COOKIE = "CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2"
TAIL = 1024  # body bytes that come one a second


def http_peers(port, path, trickle, hold, body, cookie_bytes):
    sel = selectors.DefaultSelector()
    pending = {}  # socket -> bytes still to hand to the kernel
    tails = {}  # trickling socket -> body bytes still to trickle
    closed = 0  # connections the server closed
    unconnected = 0
    kind = {}
    head = "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" \
           "Content-Length: {}\r\n\r\n".format(path, body).encode()
    form = b"a=" + b"x" * (body - 2)
    # The page echoes the cookie header escaped: each '"' comes back as six bytes.
    big = (COOKIE + "; F=" + '"' * max(0, cookie_bytes - len(COOKIE) - 4)).encode()
    get = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + big + b"\r\n\r\n"
    for i in range(trickle + hold):
        s = socket.socket()
        if i >= trickle:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError as e:
            print("slow_peers.py: a visitor could not connect: {}".format(e), file=sys.stderr, flush=True)
            unconnected += 1
            s.close()
            continue
        s.setblocking(False)
        if i < trickle:
            kind[s], pending[s], tails[s] = "trickle", head + form[:body - TAIL], form[body - TAIL:]
        else:
            kind[s], pending[s] = "hold", get
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    started = time.monotonic()
    ready = False
    next_tick = started + 1
    while not stop:
        if not ready and (not any(pending.values()) or time.monotonic() - started > 2):
            print("ready", flush=True)
            ready = True
        now = time.monotonic()
        if now >= next_tick:
            next_tick = now + 1
            for s, rest in tails.items():
                if rest and not pending[s]:
                    pending[s], tails[s] = rest[:1], rest[1:]
                    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        for key, events in sel.select(timeout=max(0.01, next_tick - time.monotonic())):
            s = key.fileobj
            gone = False
            if events & selectors.EVENT_READ and kind[s] == "trickle":
                try:
                    gone = s.recv(65536) == b""  # an early answer (408, 503) is read and dropped
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if not gone and events & selectors.EVENT_WRITE and pending[s]:
                try:
                    pending[s] = pending[s][s.send(pending[s]):]
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if gone:
                closed += 1
                sel.unregister(s)
                del pending[s]
                tails.pop(s, None)
                s.close()
                continue
            mask = selectors.EVENT_WRITE if pending[s] else 0
            if kind[s] == "trickle":
                mask |= selectors.EVENT_READ
            if mask == 0:
                # A visitor holding its reads waits without being polled.
                sel.unregister(s)
            elif mask != key.events:
                sel.modify(s, mask)
    print("closed early: {} of {}, not connected: {}".format(closed, trickle + hold, unconnected), flush=True)


def record(kind, content=b"", rid=1):
    pad = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), pad, 0) + content + b"\0" * pad


def pair(name, value):
    out = b""
    for part in (name, value):
        n = len(part)
        out += bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    return out + name + value


def ask(s, path, query=""):
    """One GET on a kept FastCGI connection; the answer's stdout."""
    params = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "bench", "SERVER_PROTOCOL": "HTTP/1.1",
              "SERVER_NAME": "127.0.0.1", "SERVER_ADDR": "127.0.0.1", "SERVER_PORT": "80",
              "REQUEST_METHOD": "GET", "REQUEST_URI": path + ("?" + query if query else ""),
              "SCRIPT_NAME": path, "QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "40000",
              "HTTP_HOST": "127.0.0.1", "HTTP_COOKIE": COOKIE}
    body = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
    s.sendall(record(1, struct.pack(">HB5x", 1, 1)) + record(4, body) + record(4) + record(5))
    data, out = b"", b""
    while True:
        while len(data) >= 8:
            _, kind, _, n, pad, _ = struct.unpack(">BBHHBB", data[:8])
            if len(data) < 8 + n + pad:
                break
            if kind == 6:
                out += data[8:8 + n]
            elif kind == 3:
                return out
            data = data[8 + n + pad:]
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("slow_peers.py: the process closed a connection before answering")
        data += chunk


def rss(pid):
    with open("/proc/{}/status".format(pid)) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def idle(path, pid, count, status):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
    warm = socket.socket(socket.AF_UNIX)
    warm.connect(path)
    warm.settimeout(10)
    for _ in range(50):
        ask(warm, "/page")
    warm.close()
    time.sleep(0.5)
    before = rss(pid)
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.settimeout(10)
        conns.append(s)
    time.sleep(1)
    opened = rss(pid)
    for s in conns:
        ask(s, "/page")
    time.sleep(0.5)
    print("rss_before", before)
    print("rss_open", opened)
    print("rss_after", rss(pid))
    if status:
        text = ask(conns[0], status).decode("latin-1")
        for name in ("bytes_held", "connections"):
            m = re.search(r"^{}:\s*(\d+)".format(name), text, re.M)
            print(name, m.group(1) if m else "none")
    for s in conns:
        s.close()


def main(argv):
    if len(argv) == 7 and argv[0] == "http":
        http_peers(int(argv[1]), argv[2], *map(int, argv[3:]))
    elif len(argv) in (4, 5) and argv[0] == "idle":
        idle(argv[1], int(argv[2]), int(argv[3]), argv[4] if len(argv) == 5 else "")
    else:
        sys.stdout.write(__doc__)
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
