"""Shared pieces of the web tests: a lighttpd with mod_cgi on a free loopback
port serving the cookie program (and, when asked, the fault variant), the
programs run directly, curl, and the page the tests expect, built from literal
values.

Every wait is bounded; every process started here is stopped by its pid; every
temporary directory is removed.
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Exit status that ctest reads as "skipped" (SKIP_RETURN_CODE in suite.cmake).
SKIP = 77

CGI_PATH = "/cgi-bin/cookie-report"
FAULT_PATH = "/cgi-bin/cookie-report-fault"

# The project's tree: the server's configuration comes from scripts/lighttpd-conf,
# which scripts/serve and scripts/bench use as well.
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIGHTTPD_CONF = os.path.join(SOURCE_DIR, "scripts", "lighttpd-conf")
CURL = "/usr/bin/curl"

# The header block the program writes, as it writes it.
STATUS_LINE = b"Status: 200 OK\r\n"
TYPE_LINE = b"Content-type: text/html\r\n"
COOKIE_LINE = b"SET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT\r\n"
HEAD_BLOCK = STATUS_LINE + TYPE_LINE + COOKIE_LINE + b"\r\n"
# The body starts with the empty line the program writes after the header block.
BODY_START = b"\r\n<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n"

# The file UNO of the worked example: '<BODY>' CR LF.
UNO_EXAMPLE = b"<BODY>\r\n"
COOKIE_EXAMPLE = b"CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2"


def body(uno, contador=b"", vistas=b"", fendur=b"", asp=b"", hpid=b"", raw=b""):
    """The page body a client receives: values and raw header as they must
    stand on the page (already escaped by the caller)."""
    return (BODY_START + uno
            + b"CONTADOR: " + contador + b"<br>\r\n"
            + b"VISITAS: " + vistas + b"<br>\r\n"
            + b"fendur: " + fendur + b"<br>\r\n"
            + b"SESION: " + asp + b"<br>\r\n"
            + b"SESION: " + hpid + b"<br>\r\n"
            + b"*" + raw + b"*<br>\r\n"
            + b"</BODY></HTML>\r\n")


def require(*paths):
    """Skips the test (exit 77) when a tool is missing, except under CI, where
    a missing tool means a missing install step and fails the test."""
    missing = [p for p in paths if not (os.path.exists(p) or shutil.which(p))]
    if missing:
        msg = "missing: %s (scripts/test installs them)" % ", ".join(missing)
        if os.environ.get("CI"):
            sys.exit("web test: " + msg)
        print("web test skipped, " + msg)
        sys.exit(SKIP)


def main(*required):
    """Runs the calling test file: --help prints what it tests and exits;
    otherwise it is skipped without the tools in `required`, then run."""
    if {"-h", "--help"} & set(sys.argv[1:]):
        print((sys.modules["__main__"].__doc__ or "").strip())
        print("\nusage: %s %s [-v] [-k PATTERN] [TEST ...]" % (os.path.basename(sys.executable), sys.argv[0]))
        print("ctest runs it (ctest -L web), with COOKIE_REPORT_BIN and COOKIE_REPORT_FAULT_BIN set.")
        sys.exit(0)
    require(*required)
    unittest.main(module="__main__", verbosity=2)


def lighttpd_binary():
    return shutil.which("lighttpd") or "/usr/sbin/lighttpd"


def built(variable):
    """Path of a built program, named by ctest in the environment."""
    path = os.environ.get(variable, "")
    if not os.access(path, os.X_OK):
        sys.exit("%s does not name a built program: %r" % (variable, path))
    return path


def program():
    return built("COOKIE_REPORT_BIN")


def fault_program():
    return built("COOKIE_REPORT_FAULT_BIN")


def curl(*args, data=None):
    """Runs curl; returns (header block, body) as received."""
    with tempfile.TemporaryDirectory(prefix="cookie-curl-") as d:
        head, out = os.path.join(d, "head"), os.path.join(d, "body")
        cmd = [CURL, "-sS", "--max-time", "20", "-D", head, "-o", out, *args]
        r = subprocess.run(cmd, input=data, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("curl failed (%d): %s" % (r.returncode, r.stderr.decode()))
        with open(head, "rb") as f, open(out, "rb") as g:
            return f.read(), g.read()


def header_lines(head):
    return head.split(b"\r\n")


def split_response(raw):
    """A CGI response as the program writes it: (header lines, body)."""
    head, sep, page = raw.partition(b"\r\n\r\n")
    assert sep, "no header block"
    return head.split(b"\r\n"), page


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, deadline):
    """True once something accepts on the port; False if proc ended or time ran out."""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run_cgi(path, args=(), cookie=None, uno=None, method=None, data=b"", script_name=CGI_PATH, timeout=20):
    """A program run as the web server runs it, with only the variables that
    matter, in a directory holding UNO (or none when uno is None)."""
    with tempfile.TemporaryDirectory(prefix="cookie-direct-") as cwd:
        if uno is not None:
            with open(os.path.join(cwd, "UNO"), "wb") as f:
                f.write(uno)
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_NAME": script_name}
        if cookie is not None:
            env["HTTP_COOKIE"] = cookie
        if method:
            env["REQUEST_METHOD"] = method
        if method == "POST":
            env["CONTENT_LENGTH"] = str(len(data))
        return subprocess.run([path, *args], env=env, cwd=cwd, input=data, capture_output=True, timeout=timeout)


def run_direct(cookie, uno, method=None, data=b"", timeout=20):
    """The cookie program run directly: its response, which must come with
    exit status 0 and nothing on standard error."""
    r = run_cgi(program(), (), cookie, uno, method, data, timeout=timeout)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("direct run failed: %d %r" % (r.returncode, r.stderr))
    return r.stdout


# mod_cgi passes an indexed query ("?8+operator") to no program as its
# arguments; the fault variant takes STEP and KIND as arguments, so this script
# at FAULT_PATH splits the query on "+" and hands the parts over.
FAULT_WRAPPER = """#!/bin/sh
IFS=+
set -f
exec %s $QUERY_STRING
"""


class Lighttpd:
    """lighttpd with mod_cgi on 127.0.0.1, serving the program at CGI_PATH
    with UNO beside it (mod_cgi runs a CGI in the script's own directory);
    with fault=True also the fault variant at FAULT_PATH?STEP+KIND.

        with Lighttpd(uno) as server:
            server.url  ->  http://127.0.0.1:PORT/cgi-bin/cookie-report
    """

    def __init__(self, uno=UNO_EXAMPLE, fault=False, start_timeout=10.0):
        self.uno = uno
        self.fault = fault
        self.start_timeout = start_timeout
        self.proc = None
        self.dir = None
        self.port = None

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def url(self):
        return self.base + CGI_PATH

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="cookie-web-")
        try:
            self._lay_out()
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _lay_out(self):
        cgi_bin = os.path.join(self.dir, "root", "cgi-bin")
        os.makedirs(cgi_bin)
        os.makedirs(os.path.join(self.dir, "upload"))
        shutil.copy2(program(), os.path.join(cgi_bin, "cookie-report"))
        if self.fault:
            # The variant itself outside the document root; its wrapper in cgi-bin.
            os.makedirs(os.path.join(self.dir, "bin"))
            variant = os.path.join(self.dir, "bin", "cookie-report-fault")
            shutil.copy2(fault_program(), variant)
            wrapper = os.path.join(cgi_bin, "cookie-report-fault")
            with open(wrapper, "w") as f:
                f.write(FAULT_WRAPPER % shlex.quote(variant))
            os.chmod(wrapper, 0o755)
        if self.uno is not None:
            with open(os.path.join(cgi_bin, "UNO"), "wb") as f:
                f.write(self.uno)
        self.error_log = os.path.join(self.dir, "error.log")

    def _config(self, port):
        r = subprocess.run(["bash", LIGHTTPD_CONF, "--root", os.path.join(self.dir, "root"),
                            "--port", str(port), "--errorlog", self.error_log,
                            "--upload-dir", os.path.join(self.dir, "upload")],
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise AssertionError("scripts/lighttpd-conf failed: " + r.stderr)
        return r.stdout

    def _start(self):
        # The free port may be taken between the probe and lighttpd's bind: retry.
        for _ in range(5):
            port = free_port()
            conf = os.path.join(self.dir, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(self._config(port))
            with open(os.path.join(self.dir, "stderr.log"), "ab") as err:
                self.proc = subprocess.Popen([lighttpd_binary(), "-D", "-f", conf],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=err)
            if wait_listening(port, self.proc, time.monotonic() + self.start_timeout):
                self.port = port
                return
            self._stop()
        raise AssertionError("lighttpd did not start:\n" + self.log())

    def _stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None

    def log(self):
        text = ""
        for name in ("error.log", "stderr.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    def log_errors(self):
        """Lines of the server's logs other than its own start and stop notes."""
        return [line for line in self.log().splitlines()
                if line.strip() and "server started" not in line and "server stopped" not in line]

    def wait_log_errors(self, count, timeout=10.0):
        """log_errors() once it holds at least `count` lines (or the time is up):
        a program's error line may land just after its response."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_errors()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def __exit__(self, *exc):
        try:
            self._stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False
