"""What the request routines give, through real servers: request-echo
(tests/echo/) writes everything they give as JSON.

- Seeded random requests (repeated names in the query, urlencoded and
  multipart bodies with repeats and files, the query beside the body on a
  POST, PATH_INFO, headers, cookies with repeats and escapes) are sent to one
  lighttpd that runs the echo as a CGI (mod_cgi) and as a FastCGI application
  (mod_fastcgi): the two bodies are byte-identical (the script name, which
  tells the two apart, aside), and they equal a reference built in Python
  from the raw request (urllib.parse.parse_qsl for urlencoded pairs, the
  parts as they were built, the cookie header split as RFC 6265 5.2 does).
- The same URLs (a GET and a POST, headers and cookies) give the same values
  under lighttpd mod_cgi, nginx with fcgiwrap, nginx with the echo as a
  FastCGI application (spawn-fcgi) and Apache mod_cgid; each server missing
  on the machine is skipped by name."""

import http.client
import json
import os
import random
import re
import unittest
import urllib.parse

import weblib

ECHO = weblib.built("REQUEST_ECHO_BIN")
REQUESTS = 80

NAMES = ["topics", "s", "a", "A", "n", "x", "c", "k", "%E9", "", "a+b"]
VALUES = ["news", "sports", "tech", "a+b", "%41", "%zz", "%", "1e1", "42", "-3", "", "%E9%00", "%26", "x=y",
          "101", "2.5", " 7 ", "abc"]
# In a URL only what the servers pass on unchanged: lighttpd decodes an
# escaped unreserved byte ("%41") and escapes a stray "%"; a blank is no URL byte.
QUERY_VALUES = ["news", "sports", "tech", "a+b", "%E9", "%26", "1e1", "42", "-3", "", "x=y", "101", "2.5", "+7+",
                "abc"]
COOKIE_NAMES = ["sid", "SID", "b64", "Theme", "k"]
COOKIE_VALUES = ["ab+c/d==", "x%2Fy", "%41%42", "\"q\"", "", "v1", "%zz"]


def latin(b):
    return b.decode("latin-1")


def qsl(text):
    """Python's reading of an urlencoded text, as [name, value] lists."""
    return [[n, v] for n, v in urllib.parse.parse_qsl(latin(text), keep_blank_values=True, encoding="latin-1")]


def urlencoded(rng, values=VALUES):
    pieces = []
    for _ in range(rng.randint(0, 8)):
        r = rng.random()
        if r < 0.08:
            pieces.append("")                       # an empty piece: "&&"
        elif r < 0.15:
            pieces.append(rng.choice(NAMES))        # no "="
        else:
            pieces.append(rng.choice(NAMES) + "=" + rng.choice(values))
    return "&".join(pieces).encode()


def multipart(rng):
    """A body of named parts (repeats, some files) and what it holds."""
    boundary = "----EchoBoundary%08x" % rng.getrandbits(32)
    parts, files, body = [], [], b""
    for _ in range(rng.randint(0, 6)):
        name = rng.choice(["topics", "s", "n", "x", "c", "f", "note"])
        content = rng.choice([b"news", b"a+b%41", b"", b"42", b"line\r\nbreak", bytes(range(0, 256, 37))])
        head = 'Content-Disposition: form-data; name="%s"' % name
        filename = None
        if rng.random() < 0.3:
            filename = rng.choice(["a.txt", "", "x y.bin"])
            head += '; filename="%s"\r\nContent-Type: application/octet-stream' % filename
        body += b"--" + boundary.encode() + b"\r\n" + head.encode() + b"\r\n\r\n" + content + b"\r\n"
        parts.append([name, latin(content)])
        if filename is not None:
            files.append([name, filename, "application/octet-stream", latin(content)])
    body += b"--" + boundary.encode() + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary, body, parts, files


def random_request(rng):
    """(method, path info, query, headers, body, what the echo must give)."""
    method = rng.choice(["GET", "GET", "POST", "POST", "POST"])
    path_info = rng.choice(["", "/a", "/a/b", "/x/y/z/"])
    query = urlencoded(rng, QUERY_VALUES)
    headers = {"X-Echo-One": rng.choice(["one", "Uno dos", "a;b"])}
    if rng.random() < 0.5:
        headers["X-Echo-Two"] = "two-%d" % rng.randint(0, 99)
    if rng.random() < 0.5:
        headers["Accept-Language"] = rng.choice(["es-ES,es;q=0.9", "en"])
    if rng.random() < 0.8:
        pairs = ["%s=%s" % (rng.choice(COOKIE_NAMES), rng.choice(COOKIE_VALUES)) for _ in range(rng.randint(1, 5))]
        headers["Cookie"] = rng.choice(["; ", ";"]).join(pairs)
    body, parts, files, ctype = b"", [], [], ""
    if method == "POST":
        if rng.random() < 0.5:
            ctype, body, parts, files = multipart(rng)
        else:
            ctype = rng.choice(["application/x-www-form-urlencoded", "application/x-www-form-urlencoded; charset=UTF-8"])
            body = urlencoded(rng)
            parts = qsl(body)
        headers["Content-Type"] = ctype
    return method, path_info, query, headers, body, reference(method, path_info, query, headers, body, parts, files, ctype)


def cookies(header):
    out = []
    for piece in header.split(";"):
        piece = piece.strip(" \t")
        if not piece:
            continue
        name, eq, raw = piece.partition("=")
        if not eq:
            name, raw = "", piece
        raw = raw.strip(" \t")
        value = re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), raw)
        out.append([name.strip(" \t"), raw, value])
    return out


def first(form, name):
    for n, v in form:
        if n == name:
            return v
    return None


def typed(form):
    n = first(form, "n")
    t = None if n is None else n.strip(" \t")
    if not t:
        tn = [7, "absent"]
    elif not re.fullmatch(r"[+-]?[0-9]+", t):
        tn = [7, "not a number"]
    else:
        v = int(t)
        tn = [v, "given"] if 0 <= v <= 100 else [7, "below" if v < 0 else "above"]
    x = first(form, "x")
    t = None if x is None else x.strip(" \t")
    if not t:
        tx = [0.5, "absent"]
    elif not re.fullmatch(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", t):
        tx = [0.5, "not a number"]
    else:
        v = float(t)
        tx = [v, "given"] if -10 <= v <= 10 else [0.5, "below" if v < -10 else "above"]
    return {"n": tn, "x": tx, "c": [first(form, "c") is not None, "given" if first(form, "c") is not None else "absent"]}


def reference(method, path_info, query, headers, body, parts, files, ctype):
    q = qsl(query)
    form = parts + q if method == "POST" else q
    values, seen = [], []
    for n, _ in form:
        if n in seen:
            continue
        seen.append(n)
        values.append([n, [v for m, v in form if m == n], [v for m, v in form if m.upper() == n.upper()]])
    segments = path_info[1:].split("/") if path_info else []
    return {
        "method": method, "method_text": method, "path_info": path_info, "segments": segments,
        "query_string": latin(query), "query": q, "body": parts if method == "POST" else [], "form": form,
        "values": values, "cookies": cookies(headers.get("Cookie", "")), "typed": typed(form),
        "files": files,
        "headers": {"X-Echo-One": headers["X-Echo-One"], "x-echo-two": headers.get("X-Echo-Two", ""),
                    "Accept-Language": headers.get("Accept-Language", ""), "Cookie": headers.get("Cookie", ""),
                    "Content-Type": ctype, "Content-Length": str(len(body)),  # lighttpd passes 0 on a GET
                    "User-Agent": ""},
    }


def send(port, method, path, headers, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=weblib.scaled(20))
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        if method == "POST":
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body if method == "POST" else None)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def check_against(test, got, want):
    for key, value in want.items():
        test.assertEqual(got[key], value, key)


class CgiAndFastCgi(unittest.TestCase):
    def test_random_requests_same_bytes_and_as_the_reference(self):
        rng = random.Random(2104)
        with weblib.Lighttpd(programs={"echo": ECHO, "echo-fcgi": ECHO}, fastcgi="echo-fcgi") as server:
            for i in range(REQUESTS):
                method, path_info, query, headers, body, want = random_request(rng)
                suffix = path_info + ("?" + latin(query) if query else "")
                with self.subTest(i=i, method=method, query=query, headers=headers):
                    s1, cgi = send(server.port, method, "/cgi-bin/echo" + suffix, headers, body)
                    s2, fcgi = send(server.port, method, "/cgi-bin/echo-fcgi" + suffix, headers, body)
                    self.assertEqual((s1, s2), (200, 200), cgi + fcgi)
                    self.assertEqual(cgi, fcgi.replace(b'"script_name":"/cgi-bin/echo-fcgi"',
                                                       b'"script_name":"/cgi-bin/echo"'))
                    got = json.loads(cgi)
                    check_against(self, got, want)
                    self.assertEqual(got["script_name"], "/cgi-bin/echo")
                    self.assertEqual(got["remote_addr"], "127.0.0.1")
                    self.assertTrue(got["remote_port"])
                    self.assertEqual(got["server_port"], server.port)
                    self.assertEqual((got["https"], got["scheme"]), (False, "http"))


# The servers of the cross-server run: each serves the echo at CGI_PATH.
SERVERS = [
    ("lighttpd mod_cgi", lambda: weblib.Lighttpd(), [weblib.lighttpd_binary()]),
    ("nginx fcgiwrap", lambda: weblib.NginxFcgiwrap(), [weblib.NGINX, weblib.SPAWN_FCGI, weblib.FCGIWRAP]),
    ("nginx FastCGI (spawn-fcgi)", lambda: weblib.Nginx(), [weblib.NGINX, weblib.SPAWN_FCGI]),
    ("Apache mod_cgid", lambda: weblib.Apache(), [weblib.APACHE]),
]

SAME_URL_REQUESTS = [
    ("GET", "?topics=news&topics=sports&n=42&x=2.5&c=on&e=%E9&p=a+b%2B", {"X-Echo-One": "uno", "Accept-Language": "es",
                                                                        "Cookie": "b64=ab+c/d==; sid=1; SID=2"}, b""),
    ("POST", "?q=query&a=1", {"X-Echo-One": "dos", "Content-Type": "application/x-www-form-urlencoded",
                              "Cookie": "k=%41"}, b"a=body&a=again&n=500&c="),
]
# What the request decides, whichever server passes it on.
SAME_KEYS = ["method", "method_text", "query_string", "query", "body", "form", "values", "cookies", "typed",
             "content_type", "path_info", "script_name", "remote_addr", "https", "scheme", "remote_user",
             "auth_type"]


class SameUrlEveryServer(unittest.TestCase):
    def test_same_values_under_each_server(self):
        os.environ["COOKIE_REPORT_BIN"] = ECHO  # every server below serves it at CGI_PATH
        answers, skipped = {}, []
        for name, make, tools in SERVERS:
            missing = [t for t in tools if not os.path.exists(t)]
            if missing:
                skipped.append("%s (missing %s)" % (name, ", ".join(missing)))
                # A skipped subtest: the server left out shows, with the reason.
                with self.subTest(name):
                    self.skipTest("not compared, missing " + ", ".join(missing))
                continue
            with make() as server:
                answers[name] = []
                for method, query, headers, body in SAME_URL_REQUESTS:
                    status, got = send(server.port, method, weblib.CGI_PATH + query, headers, body)
                    self.assertEqual(status, 200, (name, got))
                    answers[name].append(json.loads(got))
        if len(answers) < 2:
            self.skipTest("fewer than two servers here: " + "; ".join(skipped))
        names = list(answers)
        for name in names[1:]:
            for i, (a, b) in enumerate(zip(answers[names[0]], answers[name])):
                for key in SAME_KEYS:
                    self.assertEqual(b[key], a[key], "%s vs %s, request %d, %s" % (name, names[0], i, key))
                # Content-Length left out: on a GET lighttpd passes 0, nginx nothing.
                for h in ("X-Echo-One", "Accept-Language", "Cookie", "Content-Type"):
                    self.assertEqual(b["headers"][h], a["headers"][h], "%s vs %s, %s" % (name, names[0], h))
        first = answers[names[0]][0]
        self.assertEqual(first["values"][0], ["topics", ["news", "sports"], ["news", "sports"]])
        self.assertEqual(first["typed"], {"n": [42, "given"], "x": [2.5, "given"], "c": [True, "given"]})


if __name__ == "__main__":
    weblib.main(weblib.lighttpd_binary(), weblib.CURL)
