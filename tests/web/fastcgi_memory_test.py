"""The FastCGI process keeps no memory per request: under lighttpd's
mod_fastcgi (one process), driven by wrk over 8 connections with varied
requests (cookies, none, POST bodies of up to 100 KB, the same mix over and
over), the process's memory after 200,000 requests is within 64 KiB, plus
what the connections can hold at once, of its value after the first 1,000,
at rest (no connection held) and at its peak, and the same process served
them all, each with status 200.

What the connections can hold at once (each its request's body and two
64 KiB reads) is allowed, as what of it stays follows the interleaving, not
the count: how much of it was live at the same time (how many connections
the server had open at once, how full a read came), which request came last
(the buffer of a body stays allocated, wiped, until a later body replaces
it), and whether a buffer lay in the heap, whose freed pages in the middle
stay resident, or in a mapping of its own. A leak grows with the requests
instead: one block kept per request (32 bytes, glibc's smallest) adds 6 MiB,
more than twice that bound, which the test checks.

At rest the figure is exact (the page tables walked) and anonymous: the
program's file pages, which a first run of some code maps in (up to 64 KiB at
a time), hold nothing of a request. The peak (VmHWM) counts them, so their
growth is allowed on top; it is also a maximum of the kernel's running count,
which since Linux 6.2 is kept per CPU and folded together in batches of 32
pages (twice the CPUs, where more): it may be off by that much per CPU either
way, so the peak is allowed that on top as well. Skipped under the
sanitizers, whose own bookkeeping (the freed-memory quarantine, the shadow
memory) grows with the requests served."""

import os
import random
import re
import subprocess
import sys
import time
import unittest

import weblib

WRK = "/usr/bin/wrk"
WARM_UP = 1000
REQUESTS = 200000
SLACK_KIB = 64
CPUS = os.cpu_count() or 1
COUNTER_SLACK_KIB = max(32, 2 * CPUS) * (os.sysconf("SC_PAGE_SIZE") // 1024) * CPUS
READ_KIB = 64            # what the FastCGI layer reads from a connection at a time
SMALLEST_BLOCK = 32      # bytes: glibc's smallest allocation, its header included
VARIANTS = 96
CONNECTIONS = 8
DEADLINE_S = 240         # a bound on the whole run, not a speed goal: it stops and fails
REST_S = 10              # a hang check: the process closing its connections once wrk stops

# wrk cycles through the requests; each run stops after the number asked for
# (its first script argument) and prints what it counted.
WRK_SCRIPT = """
local requests = {%s}
local prepared, count, limit, at = {}, 0, 0, 0
function init(args)
    limit = tonumber(args[1])
    for i, r in ipairs(requests) do
        local headers = {}
        if r[2] ~= "" then headers["Cookie"] = r[2] end
        if r[1] == "POST" then
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            prepared[i] = wrk.format("POST", nil, headers, r[3])
        else
            prepared[i] = wrk.format("GET", nil, headers)
        end
    end
end
function request()
    at = at %% #prepared + 1
    return prepared[at]
end
function response(status, headers, body)
    count = count + 1
    if count >= limit then wrk.thread:stop() end
end
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("wrk-counted %%d %%d %%d %%d %%d %%d\\n", summary.requests,
        e.status, e.connect, e.read, e.write, e.timeout))
end
"""


def lua_string(data):
    """A Lua string literal of any bytes."""
    return '"' + "".join(chr(c) if 32 <= c < 127 and c not in b'"\\' else "\\%03d" % c for c in data) + '"'


class MemoryTest(unittest.TestCase):
    def test_peak_memory_stays_after_many_requests(self):
        rng = random.Random(20041025)
        requests = [weblib.random_request(rng, large_bodies=True) for _ in range(VARIANTS)]
        with weblib.Lighttpd(fastcgi="program", procs=1) as server:
            script = os.path.join(server.dir, "requests.lua")
            with open(script, "w") as f:
                f.write(WRK_SCRIPT % ", ".join("{%s, %s, %s}" % (lua_string(m.encode()), lua_string(c or b""),
                                                                  lua_string(d)) for c, m, d in requests))
            [pid] = server.backend_pids()
            deadline = time.monotonic() + weblib.scaled(DEADLINE_S)
            # What the connections can hold at once: each its request's body
            # and two reads not yet parsed.
            held_kib = CONNECTIONS * (max(len(d) for _, _, d in requests) // 1024 + 1 + 2 * READ_KIB)
            leak_kib = (REQUESTS - WARM_UP) * SMALLEST_BLOCK // 1024
            self.assertLess(2 * (SLACK_KIB + held_kib), leak_kib,
                            "the bound at rest would let pass a leak of one block per request")

            self.load(server, script, WARM_UP, deadline)
            warm_rest, warm_file, warm = self.at_rest(pid)
            self.load(server, script, REQUESTS - WARM_UP, deadline)
            rest, file, peak = self.at_rest(pid)

            print("after %d requests: anonymous %d KiB, file %d KiB, peak %d KiB; after %d: anonymous %d KiB, "
                  "file %d KiB, peak %d KiB; allowed: %d KiB, and %d KiB more at the peak"
                  % (WARM_UP, warm_rest, warm_file, warm, REQUESTS, rest, file, peak, SLACK_KIB + held_kib,
                     COUNTER_SLACK_KIB + max(0, file - warm_file)))
            if SLACK_KIB + held_kib + COUNTER_SLACK_KIB >= leak_kib:
                print("the peak cannot show a leak of one block per request with the running count's slack on "
                      "%d CPUs (%d KiB); the figure at rest does" % (CPUS, COUNTER_SLACK_KIB))
            self.assertEqual(server.backend_pids(), [pid])
            self.assertLessEqual(rest - warm_rest, SLACK_KIB + held_kib, "anonymous memory at rest grew")
            self.assertLessEqual(peak - warm, SLACK_KIB + held_kib + COUNTER_SLACK_KIB + max(0, file - warm_file),
                                 "the peak grew")
            self.assertEqual(server.log_errors(), [])

    def at_rest(self, pid):
        """(anonymous KiB, file KiB, peak KiB) of the process once it holds
        no connection: wrk stops at its count with requests under way, which
        the process may still hold."""
        held = [None]

        def idle():
            held[0] = weblib.connections_held(pid)
            return held[0] == 0
        self.assertTrue(weblib.wait_until(idle, weblib.scaled(REST_S)), "%s; it held %d"
                        % (weblib.hang_message("the FastCGI process holding no connection", REST_S), held[0]))
        anonymous = weblib.proc_rollup(pid, "Anonymous")
        return anonymous, weblib.proc_rollup(pid, "Rss") - anonymous, weblib.proc_status(pid, "VmHWM")

    def load(self, server, script, count, deadline):
        """Runs wrk until it has had `count` answers, all with status 200."""
        done, rate = 0, None
        while done < count:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "only %d of %d requests: %s" % (
                done, count, weblib.hang_message("the whole run", DEADLINE_S)))
            # wrk runs for the time it is given even when the count is reached
            # first: a time sized from the rate so far.
            seconds = 2 if rate is None else min(30, int((count - done) / rate * 1.25) + 1)
            seconds = max(1, min(seconds, int(left)))
            r = subprocess.run([WRK, "-t1", "-c%d" % CONNECTIONS, "-d%ds" % seconds, "--timeout", "10s",
                                "-s", script, server.url, "--", str(count - done)],
                               capture_output=True, text=True, timeout=seconds + 30)
            counted = re.search(r"^wrk-counted (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)$", r.stdout, re.M)
            self.assertTrue(r.returncode == 0 and counted, r.stdout + r.stderr)
            answered, *errors = map(int, counted.groups())
            self.assertEqual(errors, [0] * 5, "wrk: status, connect, read, write, timeout errors\n" + r.stdout)
            done += answered
            rate = max(1.0, answered / seconds)


if __name__ == "__main__":
    if weblib.SANITIZED and not {"-h", "--help"} & set(sys.argv[1:]):
        print("skipped under the sanitizers: their own bookkeeping grows the resident memory")
        sys.exit(weblib.SKIP)
    weblib.main(weblib.lighttpd_binary(), WRK)
