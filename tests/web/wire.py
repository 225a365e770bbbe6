"""The two wire protocols a FastCGI application speaks, written and read by
hand, so that a test can send whatever a hostile or broken peer would:

FastCGI 1.0: every record is an 8-byte header (version 1, type, request id
as 2 bytes big-endian, content length as 2 bytes, padding length, a reserved
byte), then the content, then the padding. Name-value pairs carry each
length in 1 byte (below 128) or 4 bytes with the top bit set.

SCGI 1: a netstring ("LENGTH:" then NAME NUL VALUE NUL ..., then ","), whose
first pair is CONTENT_LENGTH and which holds SCGI=1, then the body; the
answer is the CGI response as the program writes it, ended by the close.

Every read is bounded by the socket's timeout (TIMEOUT unless given).
"""

import socket
import struct
import time

from weblib import CGI_PATH

TIMEOUT = 20.0

VERSION = 1
HEADER = struct.Struct(">BBHHBx")
MAX_CONTENT = 65535

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR, DATA = range(1, 9)
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER = 1
KEEP_CONN = 1
REQUEST_COMPLETE, CANT_MPX_CONN, OVERLOADED, UNKNOWN_ROLE = range(4)


def record(type_, request_id, content=b"", padding=0, length=None, version=VERSION):
    """One record; `length` may claim another content length than the bytes given."""
    n = len(content) if length is None else length
    return HEADER.pack(version, type_, request_id, n, padding) + content + b"\0" * padding


def _length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    """Name-value pairs (bytes or str) in the order given."""
    out = b""
    for name, value in items:
        name, value = _bytes(name), _bytes(value)
        out += _length(len(name)) + _length(len(value)) + name + value
    return out


def parse_pairs(data):
    out, i = [], 0
    while i < len(data):
        lengths = []
        for _ in range(2):
            if data[i] < 128:
                lengths.append(data[i])
                i += 1
            else:
                lengths.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF)
                i += 4
        name, value = data[i:i + lengths[0]], data[i + lengths[0]:i + lengths[0] + lengths[1]]
        i += lengths[0] + lengths[1]
        out.append((name, value))
    return out


def stream(type_, request_id, data, chunk=MAX_CONTENT):
    """A whole stream: its data in records of at most `chunk` bytes, then the empty record."""
    out = b"".join(record(type_, request_id, data[i:i + chunk]) for i in range(0, len(data), chunk))
    return out + record(type_, request_id)


def begin(request_id, keep_conn=False, role=RESPONDER):
    return record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", role, KEEP_CONN if keep_conn else 0))


def _bytes(text):
    return text if isinstance(text, bytes) else text.encode("latin-1")


def page_params(cookie=None, method="GET", content_length=None):
    """The parameters a server sends for the cookie page at CGI_PATH."""
    params = [("GATEWAY_INTERFACE", "CGI/1.1"), ("SERVER_PROTOCOL", "HTTP/1.1"), ("SERVER_SOFTWARE", "wire"),
              ("REQUEST_METHOD", method), ("SCRIPT_NAME", CGI_PATH), ("REQUEST_URI", CGI_PATH),
              ("QUERY_STRING", ""), ("REMOTE_ADDR", "127.0.0.1"), ("SERVER_NAME", "127.0.0.1"),
              ("SERVER_PORT", "80")]
    if content_length is not None:
        params += [("CONTENT_LENGTH", str(content_length)),
                   ("CONTENT_TYPE", "application/x-www-form-urlencoded")]
    if cookie is not None:
        params.append(("HTTP_COOKIE", cookie))
    return params


def request(request_id=1, params=None, stdin=b"", keep_conn=False):
    """A whole responder request: begin, the params stream, the stdin stream."""
    if params is None:
        params = page_params()
    return begin(request_id, keep_conn) + stream(PARAMS, request_id, pairs(params)) + stream(STDIN, request_id, stdin)


class Closed(Exception):
    """The peer closed the connection (or reset it) before the bytes asked for."""


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_record(sock):
    """(type, request id, content) of the next record; Closed at the end."""
    version, type_, request_id, n, padding = HEADER.unpack(recv_exactly(sock, HEADER.size))
    if version != VERSION:
        raise AssertionError("record of version %d" % version)
    content = recv_exactly(sock, n + padding)[:n]
    return type_, request_id, content


class Response:
    """What the application sent for one request: its stdout and stderr
    streams, and the end-request record's application and protocol status
    (None until it came)."""

    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None
        self.others = []  # records of other ids or types, in order


def _take(r, request_id, type_, rid, content):
    """Adds a record to the Response r of request_id; True at its end."""
    if rid == request_id and type_ == STDOUT:
        r.stdout += content
    elif rid == request_id and type_ == STDERR:
        r.stderr += content
    elif rid == request_id and type_ == END_REQUEST:
        r.app_status, r.protocol_status = struct.unpack(">IB3x", content)
        return True
    else:
        r.others.append((type_, rid, content))
    return False


def read_response(sock, request_id=1):
    """Records up to the end of request `request_id`; Closed when the
    connection ends first."""
    r = Response()
    while not _take(r, request_id, *read_record(sock)):
        pass
    return r


def response_of(records, request_id=1):
    """The Response that records read before (type, id, content) make up."""
    r = Response()
    for rec in records:
        _take(r, request_id, *rec)
    return r


def connect(address, timeout=TIMEOUT, source=None):
    """A connection to a unix socket (a path) or a TCP (host, port), from
    `source` (an address to bind first) when given."""
    if isinstance(address, str):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source is not None:
            sock.bind((source, 0))
    sock.settimeout(timeout)
    try:
        sock.connect(address)
    except BaseException:
        sock.close()
        raise
    return sock


def closed_within(sock, seconds):
    """True when the peer closes the connection (anything it sends first is
    read and dropped) within `seconds`; False when it stays open."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


# SCGI

def netstring(payload):
    return b"%d:" % len(payload) + payload + b","


def scgi_header(params, content_length=0):
    """The netstring of a request's headers: CONTENT_LENGTH first, SCGI=1, then `params`."""
    items = [("CONTENT_LENGTH", str(content_length)), ("SCGI", "1")] + [
        p for p in params if p[0] not in ("CONTENT_LENGTH", "SCGI")]
    return netstring(b"".join(_bytes(n) + b"\0" + _bytes(v) + b"\0" for n, v in items))


def scgi_request(params=None, body=b""):
    if params is None:
        params = page_params()
    return scgi_header(params, len(body)) + body


def read_to_close(sock):
    """Everything the peer sends until it closes."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
