"""The upload example (examples/upload) under lighttpd: headless Chromium fills
its form (a text with markup and characters beyond ASCII, a binary file of a
few hundred KB) and submits it, and the page shows the text and the file's
exact length and CRC-32; curl -F sends a table of uploads (several files, an
empty file field, markup in names) as a CGI and through mod_fastcgi, each
answered with exactly the expected page. Screenshots go to $WEB_SCREENSHOTS."""

import os
import random
import tempfile
import unittest
import zlib

import weblib
from weblib import CHROMEDRIVER, CHROMIUM, SELENIUM

NAME = "upload"

# What the browser's text field gets: markup, an entity, quotes and text
# beyond ASCII (two and three bytes in UTF-8).
NOTE = "Olá <b>&amp;</b> \"ñ\" 'x' € Ωμέγα"


def sample_file(size, seed):
    """`size` bytes of random binary broken by what a multipart decoder must
    pass through: CR LF, NUL, lines that start with "--" and look like a
    boundary (a browser's, curl's, a closing one), a bare CR and LF."""
    rng = random.Random(seed)
    traps = [b"\r\n", b"\0", b"\r\n--", b"\r\n------WebKitFormBoundary", b"\r\n--------------------------",
             b"\r\n--x--\r\n", b"\r", b"\n", b"--\r\n", b"\r\n\r\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randint(0, 400))
        out += rng.choice(traps)
    return bytes(out[:size])


def escape(text):
    """HTMLESCAPE's escaping of a UTF-8 text: & < > " ' as entities."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    for raw, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;")):
        text = text.replace(raw, entity)
    return text


def row(field, filename, content_type, content):
    """One file as the page lists it: (field, file name, type, bytes, CRC-32)."""
    return (field, filename, content_type, str(len(content)), "%08x" % zlib.crc32(content))


def received_page(note, rows):
    """The page body the example answers a POST with."""
    lines = ["<HTML><HEAD><TITLE>Upload</TITLE>", '<meta charset="utf-8">', "</HEAD>", "<BODY>",
             '<p>Text: <span id="note">%s</span></p>' % escape(note), '<table id="files">',
             "<tr><th>field</th><th>file name</th><th>type</th><th>bytes</th><th>CRC-32</th></tr>"]
    lines += ["<tr>" + "".join("<td>%s</td>" % escape(cell) for cell in r) + "</tr>" for r in rows]
    lines += ["</table>", "</BODY></HTML>"]
    return "".join(line + "\r\n" for line in lines).encode("utf-8")


# Uploads sent with curl -F: (what, note, files as (field, curl's file name
# text, name the part carries, type, content)). A type of None leaves it to
# curl (application/octet-stream).
BIG = sample_file(300_000, 1)
CURL_CASES = [
    ("one binary file", "hola", [("file", "datos.bin", "datos.bin", "application/octet-stream", BIG)]),
    ("two files, markup and UTF-8 in names and text", "<i>&</i> ñ",
     [("file", "a<b>&ñ.txt", "a<b>&ñ.txt", "text/plain", b"line one\r\nline two\r\n"),
      ("second", "x'y.png", "x'y.png", "image/png", sample_file(5000, 2))]),
    ("an empty file field", "", [("file", "", "", "application/octet-stream", b"")]),
    ("no file at all", "solo texto", []),
]


def curl_form_args(folder, note, files):
    # --form-string: the note as it stands ("<" or "@" first would name a file).
    args = ["-H", "Expect:", "--form-string", "note=" + note]
    for i, (field, curl_name, _name, content_type, content) in enumerate(files):
        path = os.path.join(folder, "part%d" % i)
        with open(path, "wb") as f:
            f.write(content)
        args += ["-F", '%s=@%s;filename="%s";type=%s' % (field, path, curl_name, content_type)]
    return args


class CurlUploadTest(unittest.TestCase):
    """The case table through curl, the example as a CGI and as a FastCGI
    application (one process: every request in it starts from a clean state)."""

    def check_cases(self, server):
        with tempfile.TemporaryDirectory(prefix="cookie-upload-") as folder:
            for what, note, files in CURL_CASES:
                with self.subTest(what):
                    head, page = weblib.curl(*curl_form_args(folder, note, files), server.url_of(NAME))
                    self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                    self.assertEqual(page, received_page(note, [row(f, n, t, c) for f, _, n, t, c in files]))
        self.assertEqual(server.log_errors(), [])

    def test_cgi(self):
        with weblib.Lighttpd(programs={NAME: upload_program()}) as server:
            self.check_cases(server)
            # A GET answers the form, which posts as multipart/form-data.
            _head, page = weblib.curl(server.url_of(NAME))
            self.assertIn(b'<form method="post" enctype="multipart/form-data">', page)

    def test_fastcgi(self):
        with weblib.Lighttpd(programs={NAME: upload_program()}, fastcgi=NAME) as server:
            process = server.backend_pids()
            self.check_cases(server)
            self.check_cases(server)
            self.assertEqual(server.backend_pids(), process, "one process answered every request")


class BrowserUploadTest(unittest.TestCase):
    """The form filled and submitted in headless Chromium."""

    @classmethod
    def setUpClass(cls):
        cls.shots = os.environ.get("WEB_SCREENSHOTS") or tempfile.gettempdir()
        os.makedirs(cls.shots, exist_ok=True)
        cls.server = weblib.Lighttpd(programs={NAME: upload_program()})
        cls.browser = weblib.serve_to_chromium(cls.server, page_load_timeout=30)
        cls.driver = cls.browser.driver
        cls.folder = cls.browser.folder

    @classmethod
    def tearDownClass(cls):
        weblib.stop_serving(cls.server, cls.browser)

    def test_form_submitted_with_a_binary_file(self):
        from selenium.webdriver.support.ui import WebDriverWait

        content = sample_file(400_000, 3)
        path = os.path.join(self.folder, "muestra.bin")
        with open(path, "wb") as f:
            f.write(content)
        self.driver.get(self.server.url_of(NAME))
        self.driver.find_element("id", "note").send_keys(NOTE)
        self.driver.find_element("id", "file").send_keys(path)
        self.driver.find_element("id", "send").click()
        WebDriverWait(self.driver, 30).until(lambda d: d.find_elements("id", "files"))

        self.assertEqual(self.driver.find_element("id", "note").text, NOTE)
        cells = [[td.text for td in tr.find_elements("tag name", "td")]
                 for tr in self.driver.find_elements("css selector", "#files tr")[1:]]
        self.assertEqual(cells, [list(row("file", "muestra.bin", "application/octet-stream", content))])
        # Nothing in the text became markup.
        self.assertEqual(self.driver.find_elements("css selector", "#note *"), [])
        self.assertTrue(self.driver.save_screenshot(os.path.join(self.shots, "upload-page.png")))
        self.assertEqual(self.server.log_errors(), [])


def upload_program():
    return weblib.built("UPLOAD_EXAMPLE_BIN")


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.CURL, CHROMIUM, CHROMEDRIVER, SELENIUM)
