"""The CGI under lighttpd's mod_cgi while its file goes wrong: as requests
with the worked example's cookies keep coming (4 at a time), UNO is in turn
made unreadable to the CGIs' user (www-data when the test runs as root),
swapped for a FIFO with no writer, made a dangling link, and put back, over
and over; once with the server's (and so the CGIs') limits as they are, once
with a file-size limit of 4 KiB and an address-space limit of 64 MiB (not
under the sanitizers). Every
answer is the page, the page without UNO's part, or the program's error page
(status 500); none waits past 20 s; both pages are seen."""

import http.client
import os
import threading
import time
import unittest

import weblib
from weblib import COOKIE_EXAMPLE, CGI_PATH, ERROR_PAGE_START, EXAMPLE_BODY, EXAMPLE_BODY_WITHOUT_UNO

WORKERS = 4
SECONDS = 12             # per phase
STATE_S = 0.25           # how long each state of UNO lasts
ANSWER_TIMEOUT_S = weblib.scaled(20)  # a bound on each answer (a hang check), not a speed goal


def _file(path):
    with open(path, "wb") as f:
        f.write(weblib.UNO_EXAMPLE)
    os.chmod(path, 0o644)


def _unreadable(path):
    _file(path)
    os.chmod(path, 0)


# Each state is made beside UNO and renamed over it, so that a request sees
# one state or the next, never a half-made one.
STATES = [
    ("the file", _file),
    ("unreadable", _unreadable),
    ("a FIFO", lambda p: os.mkfifo(p, 0o644)),
    ("a dangling link", lambda p: os.symlink("no-such-file", p)),
]

# A sanitized program reserves terabytes of address space for its shadow
# memory: under the sanitizers the low limits leave the address space alone.
PHASES = [
    ("no limits", []),
    ("low limits", ["--fsize=4096"] + ([] if weblib.SANITIZED else ["--as=%d" % (64 << 20)])),
]


def kind(status, body):
    if status == 200 and body == EXAMPLE_BODY:
        return "page"
    if status == 200 and body == EXAMPLE_BODY_WITHOUT_UNO:
        return "page without UNO"
    if status == 500 and body.startswith(ERROR_PAGE_START):
        return "error page"
    return None


class UnoGoesWrong(unittest.TestCase):
    def test_every_answer_is_a_page_or_the_error_page(self):
        for phase, limits in PHASES:
            with self.subTest(phase=phase), weblib.Lighttpd(as_server_user=True, limits=limits) as server:
                counts, wrong = self.run_phase(server)
                print("%s: %s" % (phase, counts), flush=True)
                self.assertEqual(wrong, [], "answers that are neither page nor error page")
                self.assertGreater(counts.get("page", 0), 0)
                self.assertGreater(counts.get("page without UNO", 0), 0)

    def run_phase(self, server):
        uno = os.path.join(server.dir, "root", "cgi-bin", "UNO")
        stopping = threading.Event()
        lock = threading.Lock()
        counts, wrong = {}, []

        def worker():
            while not stopping.is_set():
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=ANSWER_TIMEOUT_S)
                try:
                    conn.request("GET", CGI_PATH, headers={"Cookie": COOKIE_EXAMPLE.decode()})
                    r = conn.getresponse()
                    status, body = r.status, r.read()
                except OSError as e:
                    status, body = None, repr(e).encode()
                finally:
                    conn.close()
                k = kind(status, body)
                with lock:
                    if k is None:
                        wrong.append((status, body[:200]))
                    else:
                        counts[k] = counts.get(k, 0) + 1

        threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + SECONDS
            turn = 0
            while time.monotonic() < deadline:
                name, make = STATES[turn % len(STATES)]
                fresh = uno + ".new"
                make(fresh)
                os.replace(fresh, uno)
                turn += 1
                time.sleep(STATE_S)
        finally:
            stopping.set()
            for t in threads:
                t.join(ANSWER_TIMEOUT_S + 10)
        self.assertFalse(any(t.is_alive() for t in threads), "a request hung")
        return counts, wrong


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), "/usr/bin/prlimit")
