"""Load run: thousands of concurrent requests with varied cookies (GET and
POST) through lighttpd. Every response must be complete and byte-identical to
what the program writes when run directly with the same cookie header, and the
server's log must hold no error. Bounded in count and in time; the figures go
to standard output and, when $WEB_LOAD_REPORT names a file, there as JSON."""

import http.client
import json
import os
import random
import threading
import time
import unittest

import weblib

# A sanitized program starts some ten times slower: its build asks for fewer requests.
REQUESTS = int(os.environ.get("WEB_LOAD_REQUESTS", "3000"))
CONCURRENCY = 24
VARIANTS = 96
DEADLINE_S = 120         # a bound on the whole run, not a speed goal: it stops and fails
RECONNECT_EVERY = 40     # requests per kept-alive connection

NAMES = [b"CONTADOR", b"contador", b"VISTAS", b"VISITAS", b"fendur", b"FENDUR", b"ASPSESSIONID",
         b"ASPSESSIONIDXYZ", b"HPID", b"hpid", b"XFENDUR", b"otro", b""]
VALUES = [b"3", b"hola+amigo%21", b"%3C%26", b"<b>x</b>", b"&amp;", b'"q"', b"'", b"%2B+%25", b"%",
          b"%4", b"%G1", b"a b", b"=", b"", b"%00%FF", b"\xe9\xf1", b"x" * 1500,
          b"<img src=x onerror=alert(1)>"]


def variant(rng):
    """One request: cookie header (or None), method and body."""
    cookie = None
    if rng.random() > 0.1:
        pairs = [rng.choice(NAMES) + b"=" + rng.choice(VALUES) for _ in range(rng.randint(1, 6))]
        cookie = rng.choice([b"; ", b";"]).join(pairs)
    if rng.random() < 0.3:
        return cookie, "POST", b"CONTADOR=%d&fendur=%%3Cb%%3E&" % rng.randint(0, 99) + b"z" * rng.randint(0, 3000)
    return cookie, "GET", b""


class LoadTest(unittest.TestCase):
    def test_concurrent_requests_match_direct_runs(self):
        rng = random.Random(20041023)
        variants = [variant(rng) for _ in range(VARIANTS)]
        expected = []
        for cookie, method, data in variants:
            head, page = weblib.split_response(weblib.run_direct(cookie, weblib.UNO_EXAMPLE, method, data))
            self.assertEqual(head[0] + b"\r\n", weblib.STATUS_LINE)
            # The header lines a client must receive as they stand.
            expected.append(([l.decode("latin-1") for l in head[1:]], page))

        with weblib.Lighttpd(weblib.UNO_EXAMPLE) as server:
            stats = self.run_load(server, variants, expected)
            log_errors = server.log_errors()
        stats["log_errors"] = len(log_errors)
        print(json.dumps(stats, indent=1))
        report = os.environ.get("WEB_LOAD_REPORT")
        if report:
            with open(report, "w") as f:
                json.dump(stats, f, indent=1)
        self.assertEqual(stats["failures"], [])
        self.assertEqual(stats["done"], REQUESTS, "not all requests done within %ds" % DEADLINE_S)
        self.assertEqual(log_errors, [])

    def run_load(self, server, variants, expected):
        lock = threading.Lock()
        next_index = iter(range(REQUESTS))
        failures, latencies = [], []
        done = [0]
        deadline = time.monotonic() + DEADLINE_S

        def take():
            with lock:
                return next(next_index, None)

        def fail(i, what):
            with lock:
                failures.append("request %d (variant %d): %s" % (i, i % len(variants), what))

        def worker():
            conn, used = None, 0
            while time.monotonic() < deadline:
                i = take()
                if i is None:
                    break
                if conn is None or used >= RECONNECT_EVERY:
                    if conn is not None:
                        conn.close()
                    conn, used = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20), 0
                cookie, method, data = variants[i % len(variants)]
                headers = {} if cookie is None else {"Cookie": cookie}
                if method == "POST":
                    headers["Content-Type"] = "application/x-www-form-urlencoded"
                started = time.monotonic()
                try:
                    conn.request(method, weblib.CGI_PATH, body=data if method == "POST" else None,
                                 headers=headers)
                    resp = conn.getresponse()
                    page = resp.read()
                    used += 1
                except (OSError, http.client.HTTPException) as e:
                    fail(i, "%s: %s" % (type(e).__name__, e))
                    conn.close()
                    conn = None
                    continue
                with lock:
                    latencies.append(time.monotonic() - started)
                    done[0] += 1
                want_head, want_page = expected[i % len(variants)]
                got_head = ["%s: %s" % kv for kv in resp.getheaders()]
                if resp.status != 200:
                    fail(i, "status %d" % resp.status)
                missing = [h for h in want_head if h not in got_head]
                if missing:
                    fail(i, "header lines missing: %r in %r" % (missing, got_head))
                if page != want_page:
                    fail(i, "body differs (%d bytes, want %d)" % (len(page), len(want_page)))
                if resp.will_close:
                    conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        started = time.monotonic()
        threads = [threading.Thread(target=worker, daemon=True) for _ in range(CONCURRENCY)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0.1, deadline + 25 - time.monotonic()))
        elapsed = time.monotonic() - started
        latencies.sort()
        pick = lambda q: round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 2) if latencies else None
        return {
            "requests": REQUESTS, "concurrency": CONCURRENCY, "variants": len(variants),
            "done": done[0], "seconds": round(elapsed, 2),
            "requests_per_second": round(done[0] / elapsed, 1) if elapsed else None,
            "latency_ms": {"p50": pick(0.5), "p99": pick(0.99), "max": pick(1.0)},
            "failures": failures[:20], "failure_count": len(failures),
        }


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary())
