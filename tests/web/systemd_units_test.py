"""The systemd units in dist/ (cookie-report.socket and cookie-report.service):
systemd-analyze verify finds nothing to say about them (the program's path
and folder as installed replaced by the built program and a folder with UNO,
since verify wants the program on disk), and the pair run as it stands: the
service's ExecStart in its WorkingDirectory on the socket unit's
ListenStream (moved into the test's folder) through systemd-socket-activate,
as systemd would start it (--accept when the socket unit says Accept=yes),
answers the worked example over FastCGI and SCGI with exactly its
response. Skipped where systemd-analyze cannot verify even a plain unit."""

import configparser
import os
import shutil
import subprocess
import tempfile
import unittest

import weblib
import wire
from weblib import COOKIE_EXAMPLE, EXAMPLE_RESPONSE, UNO_EXAMPLE

SYSTEMD_ANALYZE = "/usr/bin/systemd-analyze"
DIST = os.path.join(weblib.SOURCE_DIR, "dist")
UNITS = ("cookie-report.socket", "cookie-report.service")
# Where the units have the program installed (the program component, prefix /usr).
INSTALLED = "/usr/lib/cgi-bin/cookie-report"
INSTALLED_FOLDER = "/usr/lib/cgi-bin"


def read_unit(path):
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read(path)
    return unit


def verify(folder, names):
    return subprocess.run([SYSTEMD_ANALYZE, "verify", *[os.path.join(folder, n) for n in names]],
                          capture_output=True, text=True, timeout=weblib.scaled(60))


class Units(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cookie-units-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.app = os.path.join(self.dir, "app")
        os.makedirs(self.app)
        with open(os.path.join(self.app, "UNO"), "wb") as f:
            f.write(UNO_EXAMPLE)
        self.socket_unit = read_unit(os.path.join(DIST, UNITS[0]))
        self.service_unit = read_unit(os.path.join(DIST, UNITS[1]))

    def test_systemd_analyze_verifies_them(self):
        plain = os.path.join(self.dir, "plain.service")
        with open(plain, "w") as f:
            f.write("[Unit]\nDescription=plain\n[Service]\nExecStart=/bin/true\n")
        if verify(self.dir, ["plain.service"]).returncode != 0:
            self.skipTest("systemd-analyze verify cannot run here (a plain unit fails too)")
        for name in UNITS:
            with open(os.path.join(DIST, name)) as f:
                text = f.read()
            text = text.replace(INSTALLED, weblib.program()).replace("=" + INSTALLED_FOLDER + "\n",
                                                                      "=" + self.app + "\n")
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        r = verify(self.dir, UNITS)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_the_pair_serves_as_it_stands(self):
        service = self.service_unit["Service"]
        self.assertEqual(service["ExecStart"], INSTALLED)
        self.assertEqual(service["WorkingDirectory"], INSTALLED_FOLDER)
        listen = self.socket_unit["Socket"]["ListenStream"]
        self.assertTrue(listen.startswith("/"), "a unix socket: " + listen)
        accept = self.socket_unit["Socket"].getboolean("Accept", fallback=False)
        address = os.path.join(self.dir, os.path.basename(listen))
        command = ["/usr/bin/env", "-C", self.app, weblib.SOCKET_ACTIVATE, "-l", address]
        if accept:
            command.append("--accept")
        with open(os.path.join(self.dir, "stderr.log"), "wb") as err:
            proc = subprocess.Popen(command + ["--", weblib.program()], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        try:
            self.assertTrue(weblib.wait_until(lambda: os.path.exists(address) or proc.poll() is not None, 10))
            with wire.connect(address) as sock:
                sock.sendall(wire.request(1, wire.page_params(COOKIE_EXAMPLE)))
                r = wire.read_response(sock)
            self.assertEqual(r.stdout, EXAMPLE_RESPONSE)
            self.assertEqual((r.app_status, r.protocol_status), (0, wire.REQUEST_COMPLETE))
            with wire.connect(address) as sock:
                sock.sendall(wire.scgi_request(wire.page_params(COOKIE_EXAMPLE)))
                self.assertEqual(wire.read_to_close(sock), EXAMPLE_RESPONSE)
        finally:
            pids = weblib.children(proc.pid)
            self.assertEqual(weblib.stop(proc), 0, open(os.path.join(self.dir, "stderr.log"), "rb").read())
            weblib.end_processes(pids)


if __name__ == "__main__":
    weblib.main(SYSTEMD_ANALYZE, weblib.SOCKET_ACTIVATE)
