"""The fault variant under a real lighttpd: a failure raised before each step
of the page (a text join without an operand before steps 3 to 10, SENDFILE
given no file name at step 7) reaches the client as HTTP 500 with the error
page alone, byte for byte what the variant writes when run directly, and
leaves one line, the variant's own, in the server's error log."""

import unittest

import weblib
from weblib import COOKIE_EXAMPLE, FAULT_CASES, FAULT_PATH, UNO_EXAMPLE, curl, header_lines, main_line

# Parts of the normal page, none of which may reach the client.
PAGE_PARTS = [b"uso de cookies", b"CONTADOR:", b"XFENDUR", UNO_EXAMPLE]


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = weblib.Lighttpd(UNO_EXAMPLE, fault=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_every_step_answers_500_with_the_error_page_alone(self):
        for step, kind, marker, inner in FAULT_CASES:
            with self.subTest(step=step, kind=kind):
                logged = len(self.server.log_errors())
                url = "%s%s?%d+%s" % (self.server.base, FAULT_PATH, step, kind)
                head, page = curl("-b", COOKIE_EXAMPLE.decode(), url)
                lines = header_lines(head)
                self.assertEqual(lines[0], b"HTTP/1.1 500 Internal Server Error", head)
                self.assertIn(weblib.TYPE_LINE.rstrip(b"\r\n"), lines)
                self.assertFalse([l for l in lines if l.lower().startswith((b"status:", b"set-cookie:"))], head)

                # The error page from the first byte of the body to the last.
                self.assertTrue(page.startswith(b"<H2>Error en " + FAULT_PATH.encode() + b"</H2>\r\n"), page)
                self.assertTrue(page.endswith(b"</BODY></HTML>\r\n"), page)
                trace = [l.split(b"<BR>")[0] for l in page.split(b"\r\n") if l.startswith(b"Llamada desde ")]
                want = [b"Llamada desde " + level for level in inner + [b"MAIN(%d)" % main_line(marker)]]
                self.assertEqual([t[:len(w)] for t, w in zip(trace, want)], want, page)
                self.assertEqual(len(trace), len(want), page)
                for part in PAGE_PARTS:
                    self.assertNotIn(part, page)

                # What the variant writes when run directly, less its header block.
                direct = weblib.run_fault(step, kind)
                direct_head, direct_page = weblib.split_response(direct.stdout)
                self.assertEqual(direct.returncode, 0)
                self.assertEqual(direct_head[0], b"Status: 500 Internal Server Error")
                self.assertEqual(page, direct_page)

                # Its error line, and nothing else, in the server's log.
                new = self.server.wait_log_errors(logged + 1)[logged:]
                self.assertEqual(new, [direct.stderr.decode("latin-1").rstrip("\n")])


if __name__ == "__main__":
    weblib.main(weblib.CURL, weblib.lighttpd_binary())
