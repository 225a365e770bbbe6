"""Shared pieces of the web tests: a lighttpd on a free loopback port serving
the cookie program (and, when asked, the fault variant) as a CGI or through
mod_fastcgi, nginx passing it to a FastCGI process that spawn-fcgi starts,
Apache with mod_cgid and nginx with fcgiwrap running it as a CGI, the programs
run directly, curl, a concurrent load of varied requests, and the page the
tests expect, built from literal values.

Every wait is bounded; every process started here is stopped by its pid; every
temporary directory is removed.
"""

import grp
import http.client
import os
import pwd
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from time_scale import SCALE, arm_whole_run_check, hang_message, scaled  # noqa: E402,F401  (re-exported to the tests)

# Exit status that ctest reads as "skipped" (SKIP_RETURN_CODE in suite.cmake).
SKIP = 77

# The programs are built with AddressSanitizer and UBSan (suite.cmake passes
# CGI_SANITIZE): an allocation no machine can hold aborts there instead of
# failing, and the sanitizer's own bookkeeping grows the resident memory.
SANITIZED = os.environ.get("CGI_SANITIZE", "") not in ("", "0", "OFF")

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
# The sample UNO the README's Deploy section installs.
UNO_SAMPLE = os.path.join(SOURCE_DIR, "examples", "UNO.sample")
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


# The worked example's page body (327 bytes less the 107-byte header block).
EXAMPLE_BODY = body(UNO_EXAMPLE, b"3", b"7", b"hola amigo!", b"", b"A1B2", COOKIE_EXAMPLE)
# The same without UNO's part (UNO missing, unreadable, ...).
EXAMPLE_BODY_WITHOUT_UNO = body(b"", b"3", b"7", b"hola amigo!", b"", b"A1B2", COOKIE_EXAMPLE)
# The worked example's whole response as the program writes it (a CGI's
# standard output, a FastCGI request's stdout stream, an SCGI answer).
EXAMPLE_RESPONSE = HEAD_BLOCK + EXAMPLE_BODY
# The whole response to a request without cookies.
EMPTY_COOKIE_RESPONSE = HEAD_BLOCK + body(UNO_EXAMPLE)
# How the program's error page starts (status 500) at CGI_PATH.
ERROR_PAGE_START = b"<H2>Error en " + CGI_PATH.encode() + b"</H2>\r\n"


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


def main(*required, programs=(), warnings=None):
    """Runs the calling test file: --help prints what it tests and exits;
    otherwise it is skipped without the tools in `required`, fails when a
    variable of `programs` names no built program, then runs its cases."""
    if {"-h", "--help"} & set(sys.argv[1:]):
        print((sys.modules["__main__"].__doc__ or "").strip())
        print("\nusage: %s %s [-v] [-k PATTERN] [TEST ...]" % (os.path.basename(sys.executable), sys.argv[0]))
        if programs:
            print("ctest runs it, with %s set." % " and ".join(programs))
        else:
            print("ctest runs it (ctest -L web), with COOKIE_REPORT_BIN and COOKIE_REPORT_FAULT_BIN set.")
        print("Exit status: 0 every case passed; %d (ctest: skipped) a case or subtest was skipped, each named"
              " with its reason; 1 a failure, or no case ran." % SKIP)
        sys.exit(0)
    require(*required)
    for variable in programs:
        built(variable)
    run_cases(warnings)


def run_cases(warnings=None):
    """Runs the calling file's cases as unittest's command line picks them
    (-k, names) and exits: 1 on a failure or error; else SKIP when a case or
    subtest was skipped, after naming each with its reason, so that ctest
    shows the test as skipped rather than passed; else 1 when no case ran at
    all (a -k that matches nothing), since nothing was tested; else 0."""
    arm_whole_run_check(what_was_seen)
    result = unittest.main(module="__main__", verbosity=2, exit=False, warnings=warnings).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        lines = ["%s: %d case(s) skipped, not checked here:" % (os.path.basename(sys.argv[0]), len(result.skipped))]
        lines += ["  %s: %s" % (case, reason) for case, reason in result.skipped]
        print("\n".join(lines), file=sys.stderr, flush=True)
        sys.exit(SKIP)
    if result.testsRun == 0:
        sys.exit("%s: nothing was tested: no case ran (arguments: %s)"
                 % (os.path.basename(sys.argv[0]), " ".join(sys.argv[1:]) or "none"))
    sys.exit(0)


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SELENIUM = "/usr/lib/python3/dist-packages/selenium"

# Root, no network: only what is needed to run headless and stay quiet.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=900,600"]


class Chromium:
    """Headless Chromium driven by chromedriver, with a folder of its own
    (`folder`; the profile is inside it). The driver runs in its own session,
    so that it and every browser process it starts stop together."""

    def __init__(self, page_load_timeout=20):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.folder = tempfile.mkdtemp(prefix="cookie-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(self.folder, "profile")]:
            options.add_argument(flag)
        self.service = Service(CHROMEDRIVER, popen_kw={"start_new_session": True})
        self.driver = None
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
            self.driver.set_page_load_timeout(scaled(page_load_timeout))
            self.driver.set_script_timeout(scaled(10))
        except BaseException:
            self.stop()
            raise

    def stop(self):
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            proc = getattr(self.service, "process", None)
            if proc is not None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(self.folder, ignore_errors=True)


def serve_to_chromium(server, page_load_timeout=20):
    """Enters `server` (a _Server) and starts a Chromium for it; returns the
    Chromium. When the browser cannot start, the server is stopped again."""
    server.__enter__()
    try:
        return Chromium(page_load_timeout=page_load_timeout)
    except BaseException:
        server.__exit__(None, None, None)
        raise


def stop_serving(server, browser):
    """Stops what serve_to_chromium started."""
    try:
        browser.stop()
    finally:
        server.__exit__(None, None, None)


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


# The last answer curl had, shown with a server's logs when a test fails
# while that server runs: a slow machine's timeout can then be told from a fault.
last_answer = [b""]
SHOWN_BYTES = 4000


# The servers and FastCGI processes entered and not yet left: a run stopped by
# its whole-run check shows their logs and stops them on its way out.
running = set()


def what_was_seen():
    """The last answer curl had and the logs of the servers still running,
    which are stopped: what a run ended by its whole-run check leaves behind."""
    tail = lambda text: text if len(text) <= SHOWN_BYTES else "[...]" + text[-SHOWN_BYTES:]
    text = "--- the last answer curl had:\n%s\n" % (tail(last_answer[0].decode("latin-1")) or "(none)")
    for server in list(running):
        try:
            text += "--- %s's logs:\n%s\n" % (type(server).__name__, tail(server.log()) or "(empty)")
            server.stop()
            shutil.rmtree(server.dir, ignore_errors=True)
        except Exception as e:  # a server half started or half stopped: the others still count
            text += "--- %s: %s\n" % (type(server).__name__, e)
    return text


def show_what_was_seen(server, log):
    """Writes to standard error the end of a server's logs and the last answer
    curl had, after a failure."""
    tail = lambda text: text if len(text) <= SHOWN_BYTES else "[...]" + text[-SHOWN_BYTES:]
    sys.stderr.write("--- %s's logs, at the failure:\n%s\n--- the last answer curl had:\n%s\n---\n"
                     % (server, tail(log) or "(empty)", tail(last_answer[0].decode("latin-1")) or "(none)"))


def curl(*args, data=None):
    """Runs curl; returns (header block, body) as received."""
    with tempfile.TemporaryDirectory(prefix="cookie-curl-") as d:
        head, out = os.path.join(d, "head"), os.path.join(d, "body")
        cmd = [CURL, "-sS", "--max-time", str(scaled(20)), "-D", head, "-o", out, *args]
        r = subprocess.run(cmd, input=data, capture_output=True, timeout=scaled(30))
        if r.returncode != 0:
            raise AssertionError("curl failed (%d): %s" % (r.returncode, r.stderr.decode()))
        # curl writes no body file for an answer without a body (a 304).
        if not os.path.exists(out):
            open(out, "wb").close()
        with open(head, "rb") as f, open(out, "rb") as g:
            answer = f.read(), g.read()
        last_answer[0] = answer[0] + answer[1][:SHOWN_BYTES]
        return answer


def header_lines(head):
    return head.split(b"\r\n")


def header_values(head, name):
    """The values of the header lines called `name` (bytes, any case), in order."""
    out = []
    for line in header_lines(head)[1:]:
        key, sep, value = line.partition(b":")
        if sep and key.strip().lower() == name.lower():
            out.append(value.strip())
    return out


def status_of(head):
    """The status code of a received header block."""
    return int(header_lines(head)[0].split()[1])


def program_servers(name, binary):
    """The four ways a test program `name` is served: lighttpd's mod_cgi and
    mod_fastcgi, nginx with fcgiwrap and with spawn-fcgi; (what, make the
    server, its URL) each. `binary` gives the program's path."""
    return [
        ("lighttpd, mod_cgi", lambda: Lighttpd(programs={name: binary()}), lambda s: s.url_of(name)),
        ("lighttpd, mod_fastcgi", lambda: Lighttpd(programs={name: binary()}, fastcgi=name),
         lambda s: s.url_of(name)),
        ("nginx, fcgiwrap", lambda: NginxFcgiwrap(programs={name: binary()}), lambda s: s.url_of(name)),
        ("nginx, spawn-fcgi", lambda: Nginx(app=binary()), lambda s: s.url),
    ]


def split_response(raw):
    """A CGI response as the program writes it: (header lines, body)."""
    head, sep, page = raw.partition(b"\r\n\r\n")
    assert sep, "no header block"
    return head.split(b"\r\n"), page


def jar_cookies(path):
    """Cookies of a curl cookie jar: name -> (path, expiry, value)."""
    cookies = {}
    with open(path, "rb") as f:
        for line in f.read().splitlines():
            if line.startswith(b"#HttpOnly_"):
                line = line[len(b"#HttpOnly_"):]
            elif not line or line.startswith(b"#"):
                continue
            _domain, _sub, cpath, _secure, expiry, name, value = line.split(b"\t")
            cookies[name] = (cpath, int(expiry), value)
    return cookies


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
        return subprocess.run([path, *args], env=env, cwd=cwd, input=data, capture_output=True,
                              timeout=scaled(timeout))


def run_direct(cookie, uno, method=None, data=b"", timeout=20):
    """The cookie program run directly: its response, which must come with
    exit status 0 and nothing on standard error."""
    r = run_cgi(program(), (), cookie, uno, method, data, timeout=timeout)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("direct run failed: %d %r" % (r.returncode, r.stderr))
    return r.stdout


# The fault variant's failures: (step, kind, the marker of MAIN's line that the
# trace names, the levels below MAIN). A text join without an operand before
# steps 3 to 10, SENDFILE given no file name at step 7.
FAULT_CASES = ([(step, "operator", "FAULT_POINT(%d)" % step, []) for step in range(3, 11)]
               + [(7, "file", "SENDFILE(FAULT_FILE(7", [b"FOPEN(0)", b"SENDFILE("])])


def main_line(marker):
    """The line of MAIN's source (app/page.cpp) that holds marker."""
    with open(os.path.join(SOURCE_DIR, "app", "page.cpp"), "rb") as f:
        for number, line in enumerate(f, 1):
            if marker.encode() in line:
                return number
    raise AssertionError("%s not found in app/page.cpp" % marker)


def run_fault(step, kind, cookie=COOKIE_EXAMPLE, uno=UNO_EXAMPLE):
    """The fault variant run directly as a CGI (GET, at FAULT_PATH)."""
    return run_cgi(fault_program(), [str(step), kind], cookie, uno, "GET", script_name=FAULT_PATH)


# Cookie names and values of the varied requests: the page's own names, in
# other cases and with suffixes; values with escapes, markup, bytes above 127,
# a long one.
NAMES = [b"CONTADOR", b"contador", b"VISTAS", b"VISITAS", b"fendur", b"FENDUR", b"ASPSESSIONID",
         b"ASPSESSIONIDXYZ", b"HPID", b"hpid", b"XFENDUR", b"otro", b""]
VALUES = [b"3", b"hola+amigo%21", b"%3C%26", b"<b>x</b>", b"&amp;", b'"q"', b"'", b"%2B+%25", b"%",
          b"%4", b"%G1", b"a b", b"=", b"", b"%00%FF", b"\xe9\xf1", b"x" * 1500,
          b"<img src=x onerror=alert(1)>"]


def random_request(rng, large_bodies=False):
    """One varied request: (cookie header or None, method, body). One in ten
    sends no cookie; three in ten are POSTs of form data. With large_bodies, one
    POST in eight carries 60 to 100 KB more of random bytes (several reads, and
    more than a server holds in memory)."""
    cookie = None
    if rng.random() > 0.1:
        pairs = [rng.choice(NAMES) + b"=" + rng.choice(VALUES) for _ in range(rng.randint(1, 6))]
        cookie = rng.choice([b"; ", b";"]).join(pairs)
    if rng.random() < 0.3:
        data = b"CONTADOR=%d&fendur=%%3Cb%%3E&" % rng.randint(0, 99) + b"z" * rng.randint(0, 3000)
        if large_bodies and rng.random() < 0.125:
            data += rng.randbytes(rng.randint(60000, 100000))
        return cookie, "POST", data
    return cookie, "GET", b""


def expected_responses(requests, uno=UNO_EXAMPLE):
    """What a client must receive for each request: the header lines the
    program writes after its Status line (as text) and its body, from the
    program run directly as a CGI."""
    expected = []
    for cookie, method, data in requests:
        head, page = split_response(run_direct(cookie, uno, method, data))
        if head[0] + b"\r\n" != STATUS_LINE:
            raise AssertionError("direct run answered %r" % head[0])
        expected.append(([line.decode("latin-1") for line in head[1:]], page))
    return expected


def drive(port, path, requests, expected, plan, concurrency, deadline_s, reconnect_every=40,
          header_case=True):
    """Sends requests[plan[0]], requests[plan[1]], ... to 127.0.0.1:port at
    `path`, `concurrency` at a time over kept-alive connections (a new one
    every `reconnect_every` requests), and checks each answer against
    expected[...]: status 200, every header line the program wrote (names
    compared without case when header_case is False: HTTP leaves their case to
    the server) and the body byte for byte. Stops at the deadline. Returns the
    figures, with the first failures."""
    lock = threading.Lock()
    next_index = iter(range(len(plan)))
    failures, latencies = [], []
    done = [0]
    deadline = time.monotonic() + deadline_s
    fold = (lambda line: line) if header_case else (lambda line: line.partition(":")[0].lower() + line[line.index(":"):])

    def take():
        with lock:
            return next(next_index, None)

    def fail(i, what):
        with lock:
            failures.append("request %d (variant %d): %s" % (i, plan[i], what))

    def worker():
        conn, used = None, 0
        while time.monotonic() < deadline:
            i = take()
            if i is None:
                break
            if conn is None or used >= reconnect_every:
                if conn is not None:
                    conn.close()
                conn, used = http.client.HTTPConnection("127.0.0.1", port, timeout=scaled(20)), 0
            cookie, method, data = requests[plan[i]]
            headers = {} if cookie is None else {"Cookie": cookie}
            if method == "POST":
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            started = time.monotonic()
            try:
                conn.request(method, path, body=data if method == "POST" else None, headers=headers)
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
            want_head, want_page = expected[plan[i]]
            got_head = [fold("%s: %s" % kv) for kv in resp.getheaders()]
            if resp.status != 200:
                fail(i, "status %d" % resp.status)
            missing = [h for h in want_head if fold(h) not in got_head]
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
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + scaled(25) - time.monotonic()))
    elapsed = time.monotonic() - started
    latencies.sort()
    pick = lambda q: round(latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000, 2) if latencies else None
    return {
        "requests": len(plan), "concurrency": concurrency, "variants": len(requests),
        "done": done[0], "seconds": round(elapsed, 2),
        "requests_per_second": round(done[0] / elapsed, 1) if elapsed else None,
        "latency_ms": {"p50": pick(0.5), "p99": pick(0.99), "max": pick(1.0)},
        "failures": failures[:20], "failure_count": len(failures),
    }


# Processes by pid, from /proc.

def _stat(pid):
    """(state, parent pid, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[19])


def alive(pid):
    """The process runs (neither gone nor a zombie)."""
    stat = _stat(pid)
    return stat is not None and stat[0] != "Z"


def children(pid):
    """The running processes whose parent is pid, sorted."""
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat is not None and stat[1] == pid and stat[0] != "Z":
                kids.append(int(entry))
    return sorted(kids)


def proc_rss_exact(pid):
    """The resident set of PID in KiB as the page tables hold it now
    (/proc/PID/smaps_rollup walks them), not the kernel's running count."""
    return proc_rollup(pid, "Rss")


def proc_rollup(pid, field):
    """A figure of /proc/PID/smaps_rollup in KiB, as the page tables hold it
    now: Rss, or Anonymous (the pages the process wrote itself, less the
    program's file pages that a first run of some code maps in)."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == field:
                return int(value.split()[0])
    raise AssertionError("no %s in /proc/%d/smaps_rollup" % (field, pid))


def proc_status(pid, field):
    """A number of /proc/PID/status, e.g. VmHWM (peak resident memory, KiB)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == field:
                return int(value.split()[0])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def bytes_read(pid):
    """What the process has read so far (rchar of /proc/PID/io)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/%d/io" % pid)


def wait_until(condition, timeout):
    """True once condition() holds; False when the time is up first (`timeout`
    is scaled: a hang check)."""
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def end_processes(pids, timeout=10.0):
    """Waits for processes that another process was to stop (a server's
    backends); those still there at the deadline get SIGKILL (only the same
    process: its start time is checked)."""
    started = {pid: _stat(pid) for pid in pids}
    wait_until(lambda: not any(alive(pid) for pid in pids), timeout)
    for pid, stat in started.items():
        now = _stat(pid)
        if stat is not None and now is not None and now[2] == stat[2] and now[0] != "Z":
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def stop(proc, sig=signal.SIGTERM, timeout=10.0):
    """Stops a process started here: `sig`, then SIGKILL should it still run
    at the deadline (scaled). Returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=scaled(timeout))
    return proc.returncode


# mod_cgi passes an indexed query ("?8+operator") to no program as its
# arguments; the fault variant takes STEP and KIND as arguments, so this script
# at FAULT_PATH splits the query on "+" and hands the parts over. (As a
# FastCGI application the variant reads the query string itself.)
FAULT_WRAPPER = """#!/bin/sh
IFS=+
set -f
exec %s $QUERY_STRING
"""


class _Server:
    """What the servers below share: a temporary folder, a free loopback port
    (another try should the port be taken between the probe and the bind), the
    logs, and the stop of every process started, also when the start fails.

        with Server(...) as server:
            server.url  ->  http://127.0.0.1:PORT/cgi-bin/cookie-report
    """

    LOGS = ("error.log", "stderr.log")
    # The server's own error log, where it writes the programs' error lines.
    ERROR_LOG = "error.log"
    # Marks of the server's own notes in its logs (start, stop), which are no errors.
    NOTES = ("server started", "server stopped")

    def __init__(self, uno, start_timeout):
        self.uno = uno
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
        running.add(self)
        try:
            self._lay_out()
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _write_uno(self, folder):
        if self.uno is not None:
            path = os.path.join(folder, "UNO")
            with open(path, "wb") as f:
                f.write(self.uno)
            os.chmod(path, 0o644)

    def _install_fault_wrapper(self, cgi_bin):
        """The fault variant outside the document root (in bin/), its wrapper
        at FAULT_PATH's name in cgi_bin."""
        os.makedirs(os.path.join(self.dir, "bin"), mode=0o755)
        variant = os.path.join(self.dir, "bin", "cookie-report-fault")
        shutil.copy2(fault_program(), variant)
        wrapper = os.path.join(cgi_bin, "cookie-report-fault")
        with open(wrapper, "w") as f:
            f.write(FAULT_WRAPPER % shlex.quote(variant))
        os.chmod(wrapper, 0o755)

    def _lay_out_cgi_folder(self):
        """The CGI folder dir/cgi-bin as a deployment holds it: the program,
        UNO beside it and the fault variant's wrapper. The folders are open to
        SERVER_USER, which the server runs the programs as when the test runs
        as root."""
        os.chmod(self.dir, 0o755)
        self.cgi_bin = os.path.join(self.dir, "cgi-bin")
        os.makedirs(self.cgi_bin, mode=0o755)
        shutil.copy2(program(), os.path.join(self.cgi_bin, "cookie-report"))
        self._install_fault_wrapper(self.cgi_bin)
        self._write_uno(self.cgi_bin)

    def _listen(self, name, write_config):
        """Starts the server (write_config(port) gives its command line) on a
        free port; returns once it accepts connections."""
        for _ in range(5):
            port = free_port()
            command = write_config(port)
            with open(os.path.join(self.dir, "stderr.log"), "ab") as err:
                self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=err)
            if wait_listening(port, self.proc, time.monotonic() + scaled(self.start_timeout)):
                self.port = port
                return
            stop(self.proc)
            self.proc = None
        raise AssertionError("%s, five tries: %s\nits logs:\n%s" % (
            name, hang_message("accepting connections", self.start_timeout), self.log()))

    def stop(self):
        """Stops the server and whatever it started (a second call does nothing)."""
        if self.proc is not None:
            stop(self.proc)
            self.proc = None

    def log(self, names=None):
        text = ""
        for name in names or self.LOGS:
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    def log_errors(self, own=False):
        """Lines of the logs (with own=True: of the server's error log alone)
        other than the server's own start and stop notes."""
        return [line for line in self.log([self.ERROR_LOG] if own else None).splitlines()
                if line.strip() and not any(note in line for note in self.NOTES)]

    def wait_log_errors(self, count, timeout=10.0, own=False):
        """log_errors(own) once it holds at least `count` lines (or the time is
        up, scaled): a program's error line may land just after its response."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            lines = self.log_errors(own)
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def __exit__(self, *exc):
        running.discard(self)
        try:
            self.stop()
            if exc and exc[0] is not None and self.dir:
                show_what_was_seen(type(self).__name__, self.log())
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


# The variable that sets the FastCGI and SCGI per-request idle timeout, in
# milliseconds (30000 unless set), so that a test's stalled peer ends soon.
IDLE_TIMEOUT_VARIABLE = "CGI_IDLE_TIMEOUT_MS"


def idle_timeout_env(seconds):
    """The program's environment entry for an idle timeout of `seconds`."""
    return {IDLE_TIMEOUT_VARIABLE: str(int(seconds * 1000))}


class FastCgiProcess:
    """The program as a FastCGI (and SCGI) application started as spawn-fcgi
    starts it: a listening socket on descriptor 0, here a unix socket in a
    folder of its own (`address`, its path) or with tcp=True one on
    127.0.0.1 (`address`, (host, port)), in that folder, which holds UNO.
    `env` are its variables (none else), `nofile` a limit on its
    descriptors (soft and hard). stop() ends it with SIGTERM (SIGKILL at the
    bound) and returns its exit status; its standard error is `log()`.

        with FastCgiProcess(env=idle_timeout_env(1)) as app:
            sock = wire.connect(app.address)
    """

    def __init__(self, binary=None, uno=UNO_EXAMPLE, tcp=False, env=None, nofile=None, backlog=1024):
        self.binary = binary or program()
        self.uno = uno
        self.tcp = tcp
        self.env = dict(env or {})
        self.nofile = nofile
        self.backlog = backlog
        self.proc = None
        self.dir = None
        self.status = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="cookie-fcgi-")
        running.add(self)
        try:
            if self.uno is not None:
                with open(os.path.join(self.dir, "UNO"), "wb") as f:
                    f.write(self.uno)
            if self.tcp:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind(("127.0.0.1", 0))
                self.address = listener.getsockname()
            else:
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.address = os.path.join(self.dir, "fcgi.sock")
                listener.bind(self.address)
            with listener:
                listener.listen(self.backlog)
                limit = self.nofile

                def limits():
                    if limit is not None:
                        import resource
                        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                with open(os.path.join(self.dir, "stderr.log"), "wb") as err:
                    self.proc = subprocess.Popen([self.binary], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                                 stderr=err, cwd=self.dir, env=self.env, preexec_fn=limits)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode("latin-1")

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc is not None:
            self.status = stop(self.proc, sig, timeout)
            self.proc = None
        return self.status

    def __exit__(self, *exc):
        running.discard(self)
        try:
            self.stop()
            if exc and exc[0] is not None and os.path.exists(os.path.join(self.dir, "stderr.log")):
                show_what_was_seen("the FastCGI process", self.log())
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Lighttpd(_Server):
    """lighttpd on 127.0.0.1, serving the program at CGI_PATH with UNO beside
    it: as a CGI through mod_cgi (which runs it in the script's own
    directory), or with fastcgi="program" through mod_fastcgi, `procs`
    processes that lighttpd starts there (bin-path) and starts again when one
    ends. With fault=True, the fault variant at FAULT_PATH?STEP+KIND as a CGI;
    with fastcgi="fault", the fault variant instead of the program, at
    FAULT_PATH through mod_fastcgi (its fault from each request's query).

    The programs' standard error is lighttpd's own (here stderr.log), or with
    breakagelog=True its breakage log (server.breakagelog), which is then the
    log the programs' error lines land in (ERROR_LOG).

    `programs` ({NAME: path}) serves more programs beside it as CGIs at
    /cgi-bin/NAME (url_of(NAME)); with fastcgi=NAME, that one through
    mod_fastcgi instead.

    With as_server_user=True, run as root, the server and so its CGIs run as
    SERVER_USER (--user), the folders open to it. `limits` are prlimit
    options (["--fsize=4096"]) under which the server, and so every program
    it starts, runs.

    `mount` is where the programs lie under the root ("/cgi-bin/", or another
    path: --mount); `static` ({path: bytes}) are files laid under the root
    beside it. `max_request_size` is lighttpd's limit on a request body in
    KiB (--max-request-size): "none" (the setting left out, as the tests had
    it before the script set one), "default" (the script's), or a number.
    gateway="scgi" has lighttpd speak SCGI to the fastcgi program (mod_scgi)."""

    LOGS = ("error.log", "stderr.log", "breakage.log")

    def __init__(self, uno=UNO_EXAMPLE, fault=False, start_timeout=10.0, fastcgi=None, procs=1,
                 breakagelog=False, programs=None, as_server_user=False, limits=(), mount="/cgi-bin/",
                 static=None, max_request_size="none", gateway="fastcgi"):
        super().__init__(uno, start_timeout)
        self.gateway = gateway
        self.mount = mount
        self.static = dict(static or {})
        self.max_request_size = max_request_size
        self.as_server_user = as_server_user and as_root()
        self.limits = list(limits)
        if breakagelog:
            self.ERROR_LOG = "breakage.log"
        self.breakagelog = breakagelog
        self.programs = dict(programs or {})
        if fastcgi not in (None, "program", "fault") and fastcgi not in self.programs:
            raise ValueError("fastcgi: None, 'program', 'fault' or a name of programs")
        self.fault = fault
        self.fastcgi = fastcgi
        self.procs = procs
        self.backends = []

    def _lay_out(self):
        cgi_bin = os.path.join(self.dir, "root", self.mount.strip("/"))
        os.makedirs(cgi_bin)
        for path, content in self.static.items():
            os.makedirs(os.path.dirname(os.path.join(self.dir, "root", path)), exist_ok=True)
            with open(os.path.join(self.dir, "root", path), "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(self.dir, "upload"))
        if self.fastcgi == "fault":
            self.fastcgi_bin = os.path.join(cgi_bin, "cookie-report-fault")
            shutil.copy2(fault_program(), self.fastcgi_bin)
        else:
            shutil.copy2(program(), os.path.join(cgi_bin, "cookie-report"))
            self.fastcgi_bin = os.path.join(cgi_bin, "cookie-report")
        if self.fault:
            self._install_fault_wrapper(cgi_bin)
        for name, path in self.programs.items():
            shutil.copy2(path, os.path.join(cgi_bin, name))
        if self.fastcgi in self.programs:
            self.fastcgi_bin = os.path.join(cgi_bin, self.fastcgi)
        self._write_uno(cgi_bin)
        self.error_log = os.path.join(self.dir, "error.log")
        if self.as_server_user:
            for folder in (self.dir, os.path.join(self.dir, "root"), cgi_bin):
                os.chmod(folder, 0o755)
            shutil.chown(os.path.join(self.dir, "upload"), SERVER_USER, SERVER_USER)
            # lighttpd opens its log once it runs as that user.
            open(self.error_log, "ab").close()
            shutil.chown(self.error_log, SERVER_USER, SERVER_USER)

    @property
    def url(self):
        return self.base + self.mount + CGI_PATH.rsplit("/", 1)[1]

    def url_of(self, name):
        """The address of the program served as MOUNT/NAME (/cgi-bin/NAME)."""
        return self.base + self.mount + name

    def _config(self, port):
        args = ["--root", os.path.join(self.dir, "root"), "--port", str(port),
                "--errorlog", self.error_log, "--upload-dir", os.path.join(self.dir, "upload"),
                "--mount", self.mount]
        if self.max_request_size != "default":
            args += ["--max-request-size", str(self.max_request_size)]
        if self.as_server_user:
            args += ["--user", SERVER_USER]
        if self.fastcgi:
            args += ["--fastcgi", self.fastcgi_bin, "--fastcgi-procs", str(self.procs),
                     "--fastcgi-socket", os.path.join(self.dir, "fcgi.sock"), "--gateway", self.gateway]
        r = subprocess.run(["bash", LIGHTTPD_CONF, *args], capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise AssertionError("scripts/lighttpd-conf failed: " + r.stderr)
        if self.breakagelog:
            return r.stdout + 'server.breakagelog = "%s"\n' % os.path.join(self.dir, "breakage.log")
        return r.stdout

    def _start(self):
        def write_config(port):
            conf = os.path.join(self.dir, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(self._config(port))
            command = [lighttpd_binary(), "-D", "-f", conf]
            return ["/usr/bin/prlimit", *self.limits, "--", *command] if self.limits else command
        self._listen("lighttpd", write_config)
        # It starts the FastCGI processes one after the other, the first before it listens.
        if self.fastcgi and not wait_until(lambda: len(self.backend_pids()) == self.procs, self.start_timeout):
            raise AssertionError("lighttpd started %d of %d FastCGI processes:\n%s"
                                 % (len(self.backend_pids()), self.procs, self.log()))

    def backend_pids(self):
        """The FastCGI processes lighttpd runs now (its children), sorted."""
        pids = children(self.proc.pid) if self.proc is not None else []
        self.backends = sorted(set(self.backends) | set(pids))
        return pids

    def stop(self):
        # lighttpd stops the processes it started; any left are ended here.
        if self.proc is not None and self.fastcgi:
            self.backend_pids()
        super().stop()
        end_processes(self.backends)


NGINX = "/usr/sbin/nginx"
SPAWN_FCGI = "/usr/bin/spawn-fcgi"
MULTIWATCH = "/usr/bin/multiwatch"
FCGIWRAP = "/usr/sbin/fcgiwrap"
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
# The FastCGI parameters of Debian's nginx (SCRIPT_NAME, QUERY_STRING, HTTP_* ...).
NGINX_FASTCGI_PARAMS = "/etc/nginx/fastcgi_params"

# The user a deployment's server runs the programs as (Debian's), taken when
# the test runs as root; otherwise everything runs as the test's own user.
SERVER_USER = "www-data"


def as_root():
    return os.geteuid() == 0


NGINX_CONF = """daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
{user}
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {dir}/tmp/body;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    proxy_temp_path {dir}/tmp/proxy;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    large_client_header_buffers 4 32k;
{http_extra}
    server {{
        listen 127.0.0.1:{port};
{location}
    }}
}}
"""

# The program as a FastCGI application at one path.
NGINX_FASTCGI_LOCATION = """        location = {path} {{
            include {params};
            fastcgi_pass unix:{socket};
        }}"""

# Every file /cgi-bin/NAME run as a CGI by fcgiwrap, from the CGI folder.
NGINX_FCGIWRAP_LOCATION = """        location ~ ^/cgi-bin/([^/]+)$ {{
            gzip off;
            include {params};
            fastcgi_param SCRIPT_FILENAME {cgi_bin}/$1;
            fastcgi_pass unix:{socket};
        }}"""


# An application's programs under a mount path, each at MOUNT/NAME and every
# path beneath it: SCRIPT_NAME is MOUNT/NAME, PATH_INFO the rest. The body
# limit is above the programs' own (1 MiB), so that they answer 413 themselves.
NGINX_APP_LIMIT = "client_max_body_size 2m;"
NGINX_APP_FASTCGI_LOCATION = """        location ~ ^{mount}{name}(/.*)?$ {{
            {limit}
            fastcgi_split_path_info ^({mount}{name})(/.*)?$;
            include {params};
            fastcgi_param PATH_INFO $fastcgi_path_info;
            fastcgi_param SCRIPT_FILENAME {binary};
            fastcgi_pass unix:{socket};
        }}"""
NGINX_APP_FCGIWRAP_LOCATION = """        location ~ ^{mount}(?<program>[^/]+)(/.*)?$ {{
            gzip off;
            {limit}
            fastcgi_split_path_info ^({mount}[^/]+)(/.*)?$;
            include {params};
            fastcgi_param PATH_INFO $fastcgi_path_info;
            fastcgi_param SCRIPT_FILENAME {cgi_bin}/$program;
            fastcgi_pass unix:{socket};
        }}"""


def make_writable(folder, names):
    """Folders `names` made in `folder`, owned by SERVER_USER when run as root
    (the user fcgiwrap runs the programs as), for a program to write in."""
    for name in names:
        path = os.path.join(folder, name)
        os.makedirs(path, mode=0o755)
        if as_root():
            shutil.chown(path, SERVER_USER, SERVER_USER)


class _NginxServer(_Server):
    """nginx on 127.0.0.1 passing requests to a FastCGI process on a unix
    socket in the test's folder (fastcgi_pass), which spawn-fcgi starts
    (spawn_command()). backend_status is that process's exit status once
    stopped."""

    LOGS = ("error.log", "stderr.log", "backend.log")
    # More directives of the http block (a subclass's).
    HTTP_EXTRA = ""

    def __init__(self, uno, start_timeout):
        super().__init__(uno, start_timeout)
        self.multiwatch = False
        self.procs = 1
        self.backend = None
        self.backend_status = None
        self.backends = []

    def _start(self):
        with open(os.path.join(self.dir, "backend.log"), "ab") as err:
            # -n: spawn-fcgi binds the socket and becomes the process it starts.
            self.backend = subprocess.Popen(self.spawn_command(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        if not wait_until(lambda: self.backend.poll() is not None or (
                os.path.exists(self.socket) and len(self.backend_pids()) == self.procs), self.start_timeout) \
                or self.backend.poll() is not None:
            raise AssertionError("spawn-fcgi did not start the FastCGI process:\n" + self.log())

        user = ""
        if as_root():
            user = "user %s %s;" % self.worker_user()

        def write_config(port):
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(dir=self.dir, user=user, port=port, location=self.location(),
                                          http_extra=self.HTTP_EXTRA))
            return [NGINX, "-e", os.path.join(self.dir, "error.log"), "-p", self.dir, "-c", conf]
        self._listen("nginx", write_config)

    def backend_pids(self):
        """The FastCGI processes (multiwatch's children, or spawn-fcgi's own
        process, which became the program or fcgiwrap), sorted."""
        if self.backend is None or self.backend.poll() is not None:
            return []
        pids = children(self.backend.pid) if self.multiwatch else [self.backend.pid]
        self.backends = sorted(set(self.backends) | set(pids))
        return pids

    def stop(self):
        """Stops nginx, then the FastCGI process (SIGTERM, on which it ends
        once its request is answered)."""
        super().stop()
        if self.backend is not None:
            self.backend_pids()
            self.backend_status = stop(self.backend)
            self.backend = None
            end_processes(self.backends)


class Nginx(_NginxServer):
    """nginx passing CGI_PATH (FAULT_PATH and the fault variant with
    fault=True) to the program as a FastCGI application, which spawn-fcgi
    starts in the folder that holds UNO. With multiwatch=True, spawn-fcgi
    starts multiwatch on the socket, which starts the program (`procs`
    processes, all on that socket) and starts it again whenever it ends. Run
    as root, nginx's workers run as root too, so that they reach the socket.
    With app=PATH, that program is served at CGI_PATH instead of the cookie
    program; with mount="/app/" too, as an application's program at
    MOUNT/NAME (`name`, its file's name) and every path beneath it, with
    PATH_INFO (url is then that address). `writable` are folders made beside
    the program, which it may write in."""

    def __init__(self, uno=UNO_EXAMPLE, fault=False, multiwatch=False, start_timeout=10.0, procs=1, app=None,
                 mount=None, name="app", writable=()):
        super().__init__(uno, start_timeout)
        self.fault = fault
        self.multiwatch = multiwatch
        self.procs = procs
        self.app_program = app
        if mount is not None and app is None:
            raise ValueError("mount: for an app")
        self.mount = mount
        self.name = name
        self.writable = tuple(writable)

    @property
    def path(self):
        if self.mount is not None:
            return self.mount + self.name
        return FAULT_PATH if self.fault else CGI_PATH

    @property
    def url(self):
        return self.base + self.path if self.mount is not None else super().url

    def _lay_out(self):
        self.app = os.path.join(self.dir, "app")
        os.makedirs(self.app)
        os.makedirs(os.path.join(self.dir, "tmp"))
        self.binary = os.path.join(self.app, os.path.basename(self.path))
        shutil.copy2(self.app_program or (fault_program() if self.fault else program()), self.binary)
        self._write_uno(self.app)
        make_writable(self.app, self.writable)
        self.socket = os.path.join(self.dir, "fcgi.sock")

    def spawn_command(self):
        command = [SPAWN_FCGI, "-n", "-s", self.socket, "-M", "0600", "-d", self.app, "--"]
        if self.multiwatch:
            # A child that lived a second counts as healthy again (multiwatch's
            # default gives up after 3 ends within 10 s).
            command += [MULTIWATCH, "-f", str(self.procs), "-r", "100", "-t", "1000", "--"]
        return command + [self.binary]

    def worker_user(self):
        return pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name

    def location(self):
        if self.mount is not None:
            return NGINX_APP_FASTCGI_LOCATION.format(mount=self.mount, name=self.name, limit=NGINX_APP_LIMIT,
                                                     params=NGINX_FASTCGI_PARAMS, binary=self.binary,
                                                     socket=self.socket)
        return NGINX_FASTCGI_LOCATION.format(path=self.path, params=NGINX_FASTCGI_PARAMS, socket=self.socket)


class NginxFcgiwrap(_NginxServer):
    """nginx with fcgiwrap, as deployed: every file under /cgi-bin/ (the
    program at CGI_PATH, the fault variant's wrapper at FAULT_PATH) run as a
    CGI by fcgiwrap, which spawn-fcgi starts on a unix socket of mode 0660;
    fcgiwrap -f hands the programs' standard error to nginx, whose error log
    holds it. With multiwatch=True, spawn-fcgi starts multiwatch on the
    socket, which starts fcgiwrap and starts it again should it end. Run as
    root, fcgiwrap, the socket and nginx's workers belong to SERVER_USER.

    With mount="/app/", the programs of `programs` (still in the CGI folder)
    are served as an application's, at MOUNT/NAME and every path beneath it,
    with PATH_INFO. `writable` are folders made in the CGI folder, which the
    programs (run there) may write in."""

    def __init__(self, uno=UNO_EXAMPLE, multiwatch=False, start_timeout=10.0, programs=None, mount=None,
                 writable=()):
        super().__init__(uno, start_timeout)
        self.multiwatch = multiwatch
        self.programs = dict(programs or {})
        self.mount = mount
        self.writable = tuple(writable)

    def url_of(self, name):
        """The address of a program of `programs`, served as /cgi-bin/NAME (MOUNT/NAME)."""
        return self.base + (self.mount or "/cgi-bin/") + name

    def _lay_out(self):
        self._lay_out_cgi_folder()
        for name, path in self.programs.items():
            shutil.copy2(path, os.path.join(self.cgi_bin, name))
        make_writable(self.cgi_bin, self.writable)
        os.makedirs(os.path.join(self.dir, "tmp"))
        self.socket = os.path.join(self.dir, "fcgiwrap.sock")

    def spawn_command(self):
        command = [SPAWN_FCGI, "-n", "-s", self.socket, "-M", "0660"]
        if as_root():
            command += ["-U", SERVER_USER, "-G", SERVER_USER, "-u", SERVER_USER, "-g", SERVER_USER]
        command.append("--")
        if self.multiwatch:
            command += [MULTIWATCH, "-f", "1", "--"]
        return command + [FCGIWRAP, "-f"]

    def worker_user(self):
        return SERVER_USER, SERVER_USER

    def location(self):
        if self.mount is not None:
            return NGINX_APP_FCGIWRAP_LOCATION.format(mount=self.mount, limit=NGINX_APP_LIMIT,
                                                      params=NGINX_FASTCGI_PARAMS, cgi_bin=self.cgi_bin,
                                                      socket=self.socket)
        return NGINX_FCGIWRAP_LOCATION.format(params=NGINX_FASTCGI_PARAMS, cgi_bin=self.cgi_bin,
                                              socket=self.socket)


# Apache's configuration: the common part, and the way it reaches the program
# (gateway): mod_cgid here, the FastCGI and SCGI modules below.
APACHE_CONF = """ServerRoot "{dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {dir}/apache2.pid
DefaultRuntimeDir {dir}/run
ErrorLog {dir}/error.log
LogLevel warn
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule alias_module {modules}/mod_alias.so
{user}
DocumentRoot "{dir}/htdocs"
<Directory />
    Require all denied
</Directory>
{gateway}
"""

APACHE_CGID = """LoadModule cgid_module {modules}/mod_cgid.so
ScriptSock {dir}/run/cgid.sock
ScriptAlias "/cgi-bin/" "{cgi_bin}/"
<Directory "{cgi_bin}">
    Require all granted
    CGIPassAuth On
</Directory>"""


class Apache(_Server):
    """Apache (Debian's apache2, in the foreground) on 127.0.0.1 with its own
    configuration (APACHE_CONF): mod_cgid under the event MPM, /cgi-bin/
    ScriptAlias'ed to the CGI folder (the program at CGI_PATH, the fault
    variant's wrapper at FAULT_PATH), which mod_cgid runs in that folder.
    Run as root, Apache's children and the programs run as SERVER_USER."""

    # Apache notes its start and stop at level notice, whatever the LogLevel.
    NOTES = (":notice]",)

    def __init__(self, uno=UNO_EXAMPLE, start_timeout=20.0):
        super().__init__(uno, start_timeout)
        self.children = []

    def _lay_out(self):
        self._lay_out_cgi_folder()
        for folder in ("run", "htdocs"):
            os.makedirs(os.path.join(self.dir, folder), mode=0o755)

    def _start(self):
        user = "User %s\nGroup %s" % (SERVER_USER, SERVER_USER) if as_root() else ""

        def write_config(port):
            conf = os.path.join(self.dir, "apache2.conf")
            with open(conf, "w") as f:
                f.write(self.config(port, user))
            return [APACHE, "-f", conf, "-DFOREGROUND"]
        self._listen("apache2", write_config)

    def config(self, port, user):
        gateway = APACHE_CGID.format(dir=self.dir, modules=APACHE_MODULES, cgi_bin=self.cgi_bin)
        return APACHE_CONF.format(dir=self.dir, port=port, modules=APACHE_MODULES, user=user, gateway=gateway)

    def stop(self):
        # Apache stops its children (the workers, mod_cgid's daemon); any left are ended here.
        if self.proc is not None:
            self.children = children(self.proc.pid)
        super().stop()
        end_processes(self.children)


# nginx's SCGI parameters (Debian's): those of a CGI less SCRIPT_NAME.
NGINX_SCGI_PARAMS = "/etc/nginx/scgi_params"
SOCKET_ACTIVATE = "/usr/bin/systemd-socket-activate"

# The program as a FastCGI application behind an upstream pool of kept connections.
NGINX_KEPT_UPSTREAM = """    upstream cookie_report {{
        server unix:{socket};
        keepalive 8;
    }}"""
NGINX_KEPT_LOCATION = """        location = {path} {{
            include {params};
            fastcgi_pass cookie_report;
            fastcgi_keep_conn on;
            fastcgi_read_timeout 10s;
        }}"""
# The program as a FastCGI application at one path, nothing buffered: the
# request body goes to it as it comes, its answer to the client as it comes.
NGINX_UNBUFFERED_LOCATION = """        location = {path} {{
            include {params};
            fastcgi_pass unix:{socket};
            fastcgi_request_buffering off;
            fastcgi_buffering off;
        }}"""
# The program as an SCGI application at one path.
NGINX_SCGI_LOCATION = """        location = {path} {{
            include {params};
            scgi_param SCRIPT_NAME $uri;
            scgi_pass unix:{socket};
            scgi_read_timeout 10s;
        }}"""


class NginxGateway(Nginx):
    """Nginx (the program at CGI_PATH, one process) in the other ways the
    program is reached: with keep_conn=True over FastCGI connections that
    nginx keeps in an upstream pool (fastcgi_keep_conn on, keepalive 8);
    with scgi=True over SCGI (scgi_pass). With activate="listen",
    systemd-socket-activate holds the socket instead of spawn-fcgi and
    starts the program on the first connection, the socket passed as
    descriptor 3 (LISTEN_FDS); with activate="accept", it starts one program
    per connection, the connected socket passed so. `env` are the
    program's variables (with socket activation, the only ones). With
    buffering=False, nginx passes request bodies and answers on as they
    come (fastcgi_request_buffering off, fastcgi_buffering off)."""

    # systemd-socket-activate's own lines on its standard error (our
    # backend.log), an instance's end with status 0 among them.
    ACTIVATE_NOTES = ("Listening on ", "Communication attempt on fd ", "Connection from PID ", "Spawned ",
                      "Execing ", "died with code 0")

    def __init__(self, keep_conn=False, scgi=False, activate=None, env=None, buffering=True, **kw):
        super().__init__(**kw)
        self.buffering = buffering
        if activate is not None:
            self.NOTES = self.NOTES + self.ACTIVATE_NOTES
        self.keep_conn = keep_conn
        self.scgi = scgi
        self.activate = activate
        self.env = dict(env or {})
        if activate == "accept":
            self.procs = 0

    def _start(self):
        if self.keep_conn:
            self.HTTP_EXTRA = NGINX_KEPT_UPSTREAM.format(socket=self.socket)
        super()._start()

    def spawn_command(self):
        if self.activate is None:
            variables = ["%s=%s" % kv for kv in self.env.items()]
            return ["/usr/bin/env", *variables, *super().spawn_command()] if variables else super().spawn_command()
        command = ["/usr/bin/env", "-C", self.app, SOCKET_ACTIVATE, "-l", self.socket]
        if self.activate == "accept":
            command.append("--accept")
        for name, value in self.env.items():
            command += ["-E", "%s=%s" % (name, value)]
        return command + ["--", self.binary]

    def backend_pids(self):
        if self.activate != "accept":
            return super().backend_pids()
        # One instance per connection, each a child of systemd-socket-activate.
        if self.backend is None or self.backend.poll() is not None:
            return []
        pids = children(self.backend.pid)
        self.backends = sorted(set(self.backends) | set(pids))
        return pids

    def location(self):
        if self.scgi:
            return NGINX_SCGI_LOCATION.format(path=self.path, params=NGINX_SCGI_PARAMS, socket=self.socket)
        if self.keep_conn:
            return NGINX_KEPT_LOCATION.format(path=self.path, params=NGINX_FASTCGI_PARAMS)
        if not self.buffering:
            return NGINX_UNBUFFERED_LOCATION.format(path=self.path, params=NGINX_FASTCGI_PARAMS, socket=self.socket)
        return super().location()


def connections_held(pid):
    """The sockets the process holds, less its listening socket (descriptor 0)."""
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if fd != "0" and os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                held += 1
        except OSError:
            pass
    return held


# mod_fcgid starts the program's processes itself, in the CGI folder.
APACHE_FCGID = """LoadModule fcgid_module {modules}/mod_fcgid.so
FcgidIPCDir {dir}/run/fcgid
FcgidProcessTableFile {dir}/run/fcgid_shm
FcgidMaxProcessesPerClass 4
Alias "/cgi-bin/" "{cgi_bin}/"
<Directory "{cgi_bin}">
    Require all granted
    <Files "cookie-report">
        Options +ExecCGI
        SetHandler fcgid-script
    </Files>
</Directory>"""

# mod_proxy_fcgi and mod_proxy_scgi pass CGI_PATH to a process on a loopback port.
APACHE_PROXY = """LoadModule proxy_module {modules}/mod_proxy.so
LoadModule proxy_{scheme}_module {modules}/mod_proxy_{scheme}.so
<Location "{path}">
    Require all granted
</Location>
ProxyPass "{path}" "{scheme}://127.0.0.1:{backend_port}/" timeout={timeout} {reuse}"""


# The program's start-up line on a TCP socket without FCGI_WEB_SERVER_ADDRS.
LOOPBACK_ONLY_LINE = "fastcgi: TCP peers limited to loopback (FCGI_WEB_SERVER_ADDRS is not set)"


class ApacheGateway(Apache):
    """Apache on 127.0.0.1 with the program at CGI_PATH as a FastCGI or SCGI
    application: gateway="fcgid" (mod_fcgid starts its processes, in the CGI
    folder), "proxy_fcgi" or "proxy_scgi" (a FastCgiProcess on a loopback
    TCP port, the program's way of being reached there; with reuse=True
    Apache keeps its connections to it). Run as root, Apache's children and
    mod_fcgid's processes run as SERVER_USER.

    With the proxy modules, `app` is the program served (the cookie program
    unless given), `env` its variables, and `timeout` Apache's wait for its
    answer in seconds (ProxyPass timeout=)."""

    def __init__(self, gateway, reuse=False, uno=UNO_EXAMPLE, start_timeout=20.0, app=None, env=None, timeout=10):
        super().__init__(uno, start_timeout)
        self.gateway = gateway
        self.reuse = reuse
        self.backend = None
        self.app_program = app
        self.env = dict(env or {})
        self.timeout = timeout
        self.NOTES = self.NOTES + (LOOPBACK_ONLY_LINE,)

    def _start(self):
        if self.gateway != "fcgid":
            self.backend = FastCgiProcess(binary=self.app_program, uno=self.uno, tcp=True,
                                          env=self.env).__enter__()
        super()._start()

    def config(self, port, user):
        if self.gateway == "fcgid":
            gateway = APACHE_FCGID.format(dir=self.dir, modules=APACHE_MODULES, cgi_bin=self.cgi_bin)
        else:
            gateway = APACHE_PROXY.format(modules=APACHE_MODULES, scheme=self.gateway.split("_")[1], path=CGI_PATH,
                                          backend_port=self.backend.address[1], timeout=self.timeout,
                                          reuse="enablereuse=on" if self.reuse else "disablereuse=on")
        return APACHE_CONF.format(dir=self.dir, port=port, modules=APACHE_MODULES, user=user, gateway=gateway)

    def backend_pids(self):
        if self.backend is not None:
            return [self.backend.pid] if self.backend.proc is not None else []
        # mod_fcgid's processes: children of its process manager, a child of Apache.
        if self.proc is None:
            return []
        return sorted(pid for child in children(self.proc.pid) for pid in children(child))

    def stop(self):
        try:
            super().stop()
        finally:
            if self.backend is not None:
                self.backend.__exit__(None, None, None)
                self.backend = None

    def log(self, names=None):
        text = super().log(names)
        if self.backend is not None and names is None:
            text += self.backend.log()
        return text


# ---------------------------------------------------------------------------
# Load while processes die: wrk sends one request over and over, a Lua script
# compares every answer with the expected page, and the test kills a FastCGI
# process now and then.

WRK = "/usr/bin/wrk"


def lua_string(data):
    """`data` as a Lua string literal (decimal escapes for every byte that is
    not plain printable ASCII)."""
    return '"' + "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else "\\%d" % b for b in data) + '"'


# Each wrk thread counts its answers: the exact page with status 200, a 5xx,
# anything else; done() prints the sums and wrk's socket errors on one line.
WRK_CHECK_SCRIPT = """
local expected = %s
local threads = {}
ok, failed, wrong = 0, 0, 0
function setup(thread) table.insert(threads, thread) end
function init(args)
    wrk.headers["Cookie"] = %s
end
function response(status, headers, body)
    if status == 200 and body == expected then ok = ok + 1
    elseif status >= 500 and status < 600 then failed = failed + 1
    else wrong = wrong + 1 end
end
function done(summary, latency, requests)
    local sums = {0, 0, 0}
    for _, t in ipairs(threads) do
        sums[1] = sums[1] + t:get("ok")
        sums[2] = sums[2] + t:get("failed")
        sums[3] = sums[3] + t:get("wrong")
    end
    local e = summary.errors
    io.write(string.format("wrk-checked %%d %%d %%d %%d %%d %%d %%d\\n", sums[1], sums[2], sums[3],
                           e.connect, e.read, e.write, e.timeout))
end
"""


class CheckedLoad:
    """The counts of one wrk run under WRK_CHECK_SCRIPT: exact pages, 5xx
    answers, wrong answers, and wrk's connect, read, write and timeout errors."""

    def __init__(self, line):
        self.ok, self.failed, self.wrong, self.connect, self.read, self.write, self.timeout = map(int, line)

    @property
    def lost(self):
        """Requests that got no page: 5xx answers and broken connections."""
        return self.failed + self.connect + self.read + self.write

    @property
    def total(self):
        return self.ok + self.failed + self.wrong + self.connect + self.read + self.write + self.timeout

    def __str__(self):
        return ("%d requests: %d pages, %d 5xx, %d wrong, socket errors %d connect %d read %d write %d timeout"
                % (self.total, self.ok, self.failed, self.wrong, self.connect, self.read, self.write, self.timeout))


def load_while_killing(server, folder, seconds, cookie=COOKIE_EXAMPLE, page=None, every=1.0,
                       connections=8, timeout_s=10):
    """Runs wrk against server.url for `seconds` while one of the server's
    FastCGI processes (server.backend_pids()) gets SIGKILL every `every`
    seconds, in turn; returns the CheckedLoad and the number of kills. The
    kills keep to their times: a slow look at the processes does not space
    them out. A bound of its own (a hang check) stops wrk should it run
    past its time."""
    if page is None:
        page = EXAMPLE_BODY
    script = os.path.join(folder, "check.lua")
    with open(script, "w") as f:
        f.write(WRK_CHECK_SCRIPT % (lua_string(page), lua_string(cookie)))
    stopping = threading.Event()
    kills = [0]

    def killer():
        turn = 0
        due = time.monotonic() + every
        while not stopping.wait(max(0.0, due - time.monotonic())):
            # After a late round the next waits half a period at least: no kills in a burst.
            due = max(due + every, time.monotonic() + every / 2)
            pids = server.backend_pids()
            if not pids:
                continue
            try:
                os.kill(pids[turn % len(pids)], signal.SIGKILL)
                kills[0] += 1
            except OSError:
                pass
            turn += 1

    thread = threading.Thread(target=killer)
    thread.start()
    bound = seconds + timeout_s + 30
    try:
        r = subprocess.run([WRK, "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "%ds" % timeout_s,
                            "-s", script, server.url], capture_output=True, text=True, timeout=scaled(bound))
    except subprocess.TimeoutExpired:
        raise AssertionError(hang_message("wrk ending its %d s run" % seconds, bound)) from None
    finally:
        stopping.set()
        thread.join()
    counted = [line.split()[1:] for line in r.stdout.splitlines() if line.startswith("wrk-checked ")]
    if r.returncode != 0 or len(counted) != 1:
        raise AssertionError("wrk failed:\n" + r.stdout + r.stderr)
    return CheckedLoad(counted[0]), kills[0]
