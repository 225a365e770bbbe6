"""The FastCGI process keeps no memory from one request to the next: under
lighttpd's mod_fastcgi (one process), driven by wrk with varied requests
(cookies, none, POST bodies of up to 100 KB, the same mix over and over), the
process's resident memory after 200,000 requests is within 64 KiB of its
value after the first 1,000, at rest and at its peak, and the same process
served them all, each with status 200.

At rest the figure is exact (the page tables walked). The peak (VmHWM) is a
maximum of the kernel's running count, which since Linux 6.2 is kept per CPU
and folded together in batches of up to 32 pages: it may be off by that much
per CPU either way, so the peak is allowed that on top. Skipped under the sanitizers, whose own
bookkeeping (the freed-memory quarantine, the shadow memory) grows with the
requests served."""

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
COUNTER_SLACK_KIB = 32 * (os.sysconf("SC_PAGE_SIZE") // 1024) * (os.cpu_count() or 1)
VARIANTS = 96
CONNECTIONS = 8
DEADLINE_S = 240         # a bound on the whole run, not a speed goal: it stops and fails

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
            deadline = time.monotonic() + DEADLINE_S

            self.load(server, script, WARM_UP, deadline)
            warm, warm_rest = weblib.proc_status(pid, "VmHWM"), weblib.proc_rss_exact(pid)
            self.load(server, script, REQUESTS - WARM_UP, deadline)
            peak, rest = weblib.proc_status(pid, "VmHWM"), weblib.proc_rss_exact(pid)

            print("after %d requests: resident %d KiB, peak %d KiB; after %d: resident %d KiB, peak %d KiB"
                  % (WARM_UP, warm_rest, warm, REQUESTS, rest, peak))
            self.assertEqual(server.backend_pids(), [pid])
            self.assertLessEqual(rest - warm_rest, SLACK_KIB)
            self.assertLessEqual(peak - warm, SLACK_KIB + COUNTER_SLACK_KIB)
            self.assertEqual(server.log_errors(), [])

    def load(self, server, script, count, deadline):
        """Runs wrk until it has had `count` answers, all with status 200."""
        done, rate = 0, None
        while done < count:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "only %d of %d requests within %ds" % (done, count, DEADLINE_S))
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
