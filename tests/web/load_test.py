"""Load run: thousands of concurrent requests with varied cookies (GET and
POST) through lighttpd. Every response must be complete and byte-identical to
what the program writes when run directly with the same cookie header, and the
server's log must hold no error. Bounded in count and in time; the figures go
to standard output and, when $WEB_LOAD_REPORT names a file, there as JSON."""

import json
import os
import random
import unittest

import weblib

# A sanitized program starts some ten times slower: its build asks for fewer requests.
REQUESTS = int(os.environ.get("WEB_LOAD_REQUESTS", "3000"))
CONCURRENCY = 24
VARIANTS = 96
DEADLINE_S = weblib.scaled(120)  # a bound on the whole run (a hang check), not a speed goal: it stops and fails
RECONNECT_EVERY = 40     # requests per kept-alive connection


class LoadTest(unittest.TestCase):
    def test_concurrent_requests_match_direct_runs(self):
        rng = random.Random(20041023)
        variants = [weblib.random_request(rng) for _ in range(VARIANTS)]
        # The header lines a client must receive as they stand, and the body.
        expected = weblib.expected_responses(variants)

        with weblib.Lighttpd(weblib.UNO_EXAMPLE) as server:
            plan = [i % len(variants) for i in range(REQUESTS)]
            stats = weblib.drive(server.port, weblib.CGI_PATH, variants, expected, plan, CONCURRENCY,
                                 DEADLINE_S, RECONNECT_EVERY)
            log_errors = server.log_errors()
        stats["log_errors"] = len(log_errors)
        print(json.dumps(stats, indent=1))
        report = os.environ.get("WEB_LOAD_REPORT")
        if report:
            with open(report, "w") as f:
                json.dump(stats, f, indent=1)
        self.assertEqual(stats["failures"], [])
        self.assertEqual(stats["done"], REQUESTS, weblib.hang_message("all requests done", DEADLINE_S / weblib.SCALE))
        self.assertEqual(log_errors, [])


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary())
