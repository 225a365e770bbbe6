#include "cgi/io/fastcgi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/os.h"
#include "cgi/ground/sock.h"
#include "cgi/io/channel.h"
#include "cgi/io/fcgi_records.h"
#include "cgi/io/listeners.h"
#include "cgi/io/scgi.h"
#include "cgi/sandbox/seccomp.h"

// The connection layer: FastCGI 1.0 (responder) and SCGI 1 over the
// listening sockets found at start-up, one request at a time, any number of
// kept connections watched with poll(2). Every socket is non-blocking; the
// process waits only in poll, and waits on one connection alone only while
// that connection's request runs (its body is read as the program asks, its
// response written).

namespace cgi::fastcgi {
namespace {

// A request starts once its stdin is complete or has passed this much.
constexpr std::size_t kStartBody = 64 * 1024;
// At most this many connections are kept; at the cap the oldest idle one goes.
constexpr std::size_t kDefaultMaxConns = 256;
// Descriptors kept free of connections for what a request opens.
constexpr long kSpareFiles = 32;
// The parameters of one request (a FastCGI params stream, an SCGI header):
// a connection that sends more is closed.
constexpr std::size_t kMaxParams = 1024 * 1024;
// The stdout record's content per record, and how much of the response is
// held before it goes out (the output layer holds 64 KiB itself).
constexpr std::size_t kRecordContent = 65528;  // a multiple of 8: no padding
constexpr std::size_t kOutCapacity = 2 * 65536 + 8192;
// Room kept for the ends of the streams and of the request, so that ending
// a request (an unrecoverable end among them) allocates nothing.
constexpr std::size_t kTailRoom = 64;
// A log line of a request: its stderr record holds this much of it.
constexpr std::size_t kMaxLogLine = 4096;
// How long a closed connection still reads (and drops) what its peer sends.
constexpr std::int64_t kLingerMs = 2000;

constexpr std::string_view kTimeoutPage = "Status: 408 Request Timeout\r\nContent-Type: text/plain\r\n\r\n";

enum class Proto : unsigned char { Unknown, FastCgi, Scgi };
enum class Phase : unsigned char {
    Idle,       // no request open (a kept connection between requests)
    Receiving,  // a request's parameters or the first of its body are coming
    Ready,      // complete enough to run
    Running,    // the program serves it
    Draining,   // answered; the rest of its stdin is read and dropped (FastCGI)
    Lingering,  // answered and shut down for writing; what comes is dropped until the end
};

struct Conn {
    int fd = -1;
    Proto proto = Proto::Unknown;
    Phase phase = Phase::Idle;
    bool dead = false;  // closed, or no more writes: removed by the loop
    bool keep = false;  // FCGI_KEEP_CONN
    bool params_done = false;
    bool stdin_done = false;
    bool aborted = false;
    bool pending = false;  // `in` may hold whole records not yet parsed
    std::uint16_t id = 0;
    std::uint64_t order = 0;  // when it was accepted: the oldest goes first
    std::uint64_t ready = 0;  // when its request became ready: the first runs first
    std::int64_t since = 0;   // when its peer last sent something (ms)
    std::string in;           // received, not yet parsed
    std::string params;       // the params stream, or the SCGI netstring
    std::string body;         // the body received and not yet read by the program
    std::size_t body_at = 0;  // what of `body` the program read
    std::size_t content_length = 0;
    std::size_t body_taken = 0;  // body bytes kept (at most content_length)
};

std::vector<listeners::Listener> g_listeners;
std::vector<Conn> g_conns;
std::uint64_t g_order = 0;
bool g_started = false;
bool g_ok = false;
std::size_t g_max_conns = kDefaultMaxConns;
std::int64_t g_idle_ms = 30000;
std::int64_t g_paused_until = 0;  // no accepting (descriptors exhausted, nothing to close)
volatile std::sig_atomic_t g_stop = 0;
// The handler also writes a byte here, which the loop's poll watches: a
// signal that comes between the look at g_stop and the poll still wakes it.
int g_wake[2] = {-1, -1};

// The peers a TCP listener serves (FCGI_WEB_SERVER_ADDRS), or only loopback.
std::vector<listeners::Address> g_allowed;
bool g_allowed_set = false;

// The request being served.
bool g_open = false;
std::size_t g_cur = 0;
bool g_wrote = false;      // the program wrote some of its response
bool g_on_wire = false;    // some of it went out
bool g_err_sent = false;   // a stderr record went out or is held
std::string g_out;         // the response held: records (FastCGI) or bytes (SCGI)
std::string g_env_bytes;   // "NAME=value\0" ... of the request
std::vector<char*> g_env;  // into g_env_bytes, HTTP_PROXY left out
std::vector<fcgi::Pair> g_pairs;
std::string g_reply;  // management answers, composed then sent

// For the sandbox's refusal writer, which runs in a signal handler: the
// connection, its protocol, and the records that end a request, composed
// when the request begins.
int g_fd = -1;
bool g_scgi = false;
constexpr std::string_view kRefusedPage = "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\n";
unsigned char g_err_header[8];
unsigned char g_page[8 + kRefusedPage.size() + 8 + 8 + 16];
std::size_t g_page_size = 0;
unsigned char g_end[8 + 8 + 16];  // the ends of stdout, stderr and the request
std::size_t g_end_size = 0;

void on_stop(int) {
    int saved = errno;
    g_stop = 1;
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
    errno = saved;
}

Conn& cur() { return g_conns[g_cur]; }

// --- writing -----------------------------------------------------------------

// Zeroes what `s` holds, then empties it (its room stays).
void wipe_string(std::string& s) {
    if (!s.empty()) os::wipe(s.data(), s.size());
    s.clear();
}

// Writes every byte of the parts to `fd`, waiting for room at most the idle
// timeout between steps; false when the peer went away or stopped reading.
bool send_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        long n = sock::writev_some(fd, parts, count);
        if (n == -EINTR) continue;
        if (n == -EAGAIN || n == -EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            int r = sock::poll_some(&p, 1, static_cast<int>(g_idle_ms));
            if (r == 0) return false;
            continue;
        }
        if (n < 0) return false;
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool send_bytes(int fd, std::string_view a, std::string_view b = {}) {
    iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    return send_all(fd, parts, b.empty() ? 1 : 2);
}

// Answers that need no request (management records, refusals of a second
// request): written at once, never waiting; a peer that does not read them
// loses the connection.
void reply_now(Conn& c) {
    if (g_reply.empty()) return;
    std::string_view left = g_reply;
    while (!left.empty()) {
        iovec part{const_cast<char*>(left.data()), left.size()};
        long n = sock::writev_some(c.fd, &part, 1);
        if (n == -EINTR) continue;
        if (n <= 0) {
            c.dead = true;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    g_reply.clear();
}

void append_header(std::string* out, unsigned char type, std::uint16_t id, std::size_t length) {
    unsigned char h[8];
    fcgi::put_header(h, type, id, length);
    out->append(reinterpret_cast<const char*>(h), sizeof h);
}

// Sends what is held of the response; false when it could not.
bool flush_held() {
    Conn& c = cur();
    if (g_out.empty()) return !c.dead;
    if (c.dead) {
        wipe_string(g_out);
        return false;
    }
    bool ok = send_bytes(c.fd, g_out);
    g_on_wire = true;
    wipe_string(g_out);
    if (!ok) c.dead = true;
    return ok;
}

// Makes room for `n` more bytes in what is held, sending it when needed.
bool room_for(std::size_t n) {
    if (g_out.size() + n + kTailRoom <= g_out.capacity()) return true;
    return flush_held();
}

// --- closing -----------------------------------------------------------------

// Gives back what a connection holds beyond a small buffer.
void trim(std::string& s) {
    if (s.capacity() > 16384) std::string().swap(s);
}

void reset_request(Conn& c) {
    wipe_string(c.params);
    wipe_string(c.body);
    trim(c.params);
    trim(c.body);
    c.body_at = 0;
    c.params_done = c.stdin_done = c.aborted = false;
    c.content_length = c.body_taken = 0;
    c.id = 0;
    c.keep = false;
}

void close_conn(Conn& c) {
    if (c.fd >= 0) sock::close(c.fd);
    c.fd = -1;
    c.dead = true;
    reset_request(c);
    wipe_string(c.in);
    std::string().swap(c.in);
}

// Closes the connection after its answer. When its peer may still be sending
// (a body the program did not read), it first stops writing and reads what
// comes until the peer closes, so that unread bytes do not turn the close
// into a reset that loses the answer.
void close_after_answer(Conn& c, bool peer_done) {
    if (peer_done && c.in.empty()) {
        close_conn(c);
        return;
    }
    sock::shutdown_write(c.fd);
    reset_request(c);
    wipe_string(c.in);
    c.phase = Phase::Lingering;
    c.since = sock::now_ms();
}

// Removes the closed connections (never while a request runs).
void sweep() {
    std::size_t w = 0;
    for (std::size_t r = 0; r < g_conns.size(); ++r) {
        if (g_conns[r].dead) {
            if (g_conns[r].fd >= 0) close_conn(g_conns[r]);
            continue;
        }
        if (w != r) g_conns[w] = std::move(g_conns[r]);
        ++w;
    }
    g_conns.resize(w);
}

// Closes the oldest connection with no request coming (or, with none such,
// the oldest of all); false when there is none.
bool close_oldest_idle() {
    Conn* oldest = nullptr;
    for (Conn& c : g_conns) {
        if (c.dead) continue;
        bool idle = c.phase == Phase::Idle || c.phase == Phase::Draining || c.phase == Phase::Lingering;
        if (idle && (oldest == nullptr || c.order < oldest->order)) oldest = &c;
    }
    if (oldest == nullptr) return false;
    close_conn(*oldest);
    return true;
}

// --- receiving ---------------------------------------------------------------

std::size_t decimal(std::string_view v) {
    std::size_t n = 0;
    if (v.empty()) return 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return 0;
        if (n > (std::size_t{1} << 48)) return n;
        n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return n;
}

void ready_if_complete(Conn& c) {
    if (c.phase != Phase::Receiving || !c.params_done) return;
    if (c.stdin_done || c.body_taken >= c.content_length || c.body.size() - c.body_at >= kStartBody) {
        c.phase = Phase::Ready;
        c.ready = ++g_order;
    }
}

// Stdin bytes of the open request: kept up to CONTENT_LENGTH, the rest dropped.
void take_body(Conn& c, std::string_view data) {
    std::size_t room = c.content_length - c.body_taken;
    if (data.size() > room) data = data.substr(0, room);
    if (data.empty()) return;
    if (c.body_at == c.body.size()) {
        c.body.clear();
        c.body_at = 0;
    }
    c.body.append(data);
    c.body_taken += data.size();
}

void params_complete(Conn& c) {
    c.params_done = true;
    g_pairs.clear();
    (void)fcgi::parse_pairs(c.params, &g_pairs);
    for (const fcgi::Pair& p : g_pairs)
        if (p.name == "CONTENT_LENGTH") {
            c.content_length = decimal(p.value);
            break;
        }
    g_pairs.clear();
}

void end_request_record(Conn& c, std::uint16_t id, unsigned char status) {
    fcgi::append_end_request(&g_reply, id, 0, status);
    reply_now(c);
}

// Handles one FastCGI record; false when the connection must close.
bool on_record(Conn& c, const fcgi::Record& r) {
    if (r.version != fcgi::kVersion) return false;
    if (r.id == 0) {
        if (r.type == fcgi::kGetValues)
            fcgi::append_get_values_result(&g_reply, r.content, g_max_conns, g_max_conns);
        else
            fcgi::append_unknown_type(&g_reply, r.type);
        reply_now(c);
        return !c.dead;
    }
    bool open = c.phase == Phase::Receiving || c.phase == Phase::Ready || c.phase == Phase::Running;
    bool mine = (open || c.phase == Phase::Draining) && r.id == c.id;
    switch (r.type) {
        case fcgi::kBeginRequest: {
            fcgi::Begin b;
            if (!fcgi::parse_begin(r.content, &b)) return false;
            if (open) {
                // One request at a time on a connection.
                if (r.id != c.id) end_request_record(c, r.id, fcgi::kCantMpxConn);
                return !c.dead;
            }
            if (c.phase == Phase::Lingering) return true;
            if (b.role != fcgi::kResponder) {
                end_request_record(c, r.id, fcgi::kUnknownRole);
                if ((b.flags & fcgi::kKeepConn) == 0) return false;
                return !c.dead;
            }
            reset_request(c);
            c.id = r.id;
            c.keep = (b.flags & fcgi::kKeepConn) != 0;
            c.phase = Phase::Receiving;
            return true;
        }
        case fcgi::kParams:
            if (!open || !mine || c.params_done) return true;
            if (r.content.empty()) {
                params_complete(c);
                ready_if_complete(c);
                return true;
            }
            if (c.params.size() + r.content.size() > kMaxParams) return false;
            c.params.append(r.content);
            return true;
        case fcgi::kStdin:
            if (!mine) return true;
            if (c.phase == Phase::Draining) {
                if (r.content.empty()) {
                    reset_request(c);
                    c.phase = Phase::Idle;
                }
                return true;
            }
            if (c.stdin_done) return true;
            if (r.content.empty()) {
                c.stdin_done = true;
            } else if (c.params_done) {
                take_body(c, r.content);
            }
            ready_if_complete(c);
            return true;
        case fcgi::kAbortRequest:
            if (!mine) return true;
            if (c.phase == Phase::Running) {
                c.aborted = true;
                return true;
            }
            if (c.phase == Phase::Draining) {
                reset_request(c);
                c.phase = Phase::Idle;
                return true;
            }
            end_request_record(c, c.id, fcgi::kRequestComplete);
            if (!c.keep) return false;
            reset_request(c);
            c.phase = Phase::Idle;
            return !c.dead;
        case fcgi::kData:
        case fcgi::kEndRequest:
        case fcgi::kStdout:
        case fcgi::kStderr:
        case fcgi::kGetValuesResult:
        case fcgi::kUnknownType:
            return true;  // not the server's to send: ignored
        default:
            fcgi::append_unknown_type(&g_reply, r.type);
            reply_now(c);
            return !c.dead;
    }
}

// Parses what `c` received; false when the connection must close.
bool parse_fastcgi(Conn& c) {
    std::size_t used = 0;
    bool ok = true;
    while (ok) {
        std::string_view left = std::string_view(c.in).substr(used);
        if (left.empty()) break;
        if (static_cast<unsigned char>(left[0]) != fcgi::kVersion) {
            ok = false;
            break;
        }
        fcgi::Parsed p = fcgi::parse_record(left);
        if (p.size == 0) break;
        used += p.size;
        ok = on_record(c, p.record);
        // A request that can run is served before the rest is parsed.
        if (c.phase == Phase::Ready) {
            c.pending = true;
            break;
        }
    }
    if (!ok || c.phase != Phase::Ready) c.pending = false;
    if (used > 0) {
        os::wipe(c.in.data(), used);
        c.in.erase(0, used);
    }
    return ok;
}

bool parse_scgi(Conn& c) {
    if (c.phase == Phase::Idle) {
        scgi::Header h = scgi::parse_header(c.in, kMaxParams);
        if (h.status == scgi::Status::Bad) return false;
        if (h.status == scgi::Status::Incomplete) {
            if (!c.in.empty()) c.phase = Phase::Receiving;
            return c.in.size() <= kMaxParams + 16;
        }
        c.params.assign(c.in, 0, h.size);
        c.content_length = h.content_length;
        c.params_done = true;
        c.phase = Phase::Receiving;
        os::wipe(c.in.data(), h.size);
        c.in.erase(0, h.size);
    } else if (c.phase == Phase::Receiving && !c.params_done) {
        c.phase = Phase::Idle;
        return parse_scgi(c);
    }
    if (c.phase == Phase::Receiving || c.phase == Phase::Running) {
        take_body(c, c.in);
        if (c.body_taken >= c.content_length) c.stdin_done = true;
    }
    // What follows the body is no request of this connection's: dropped.
    wipe_string(c.in);
    ready_if_complete(c);
    return true;
}

bool parse(Conn& c) {
    c.pending = false;
    if (c.proto == Proto::Unknown && !c.in.empty()) {
        auto first = static_cast<unsigned char>(c.in[0]);
        if (scgi::looks_like_scgi(first))
            c.proto = Proto::Scgi;
        else if (first == fcgi::kVersion)
            c.proto = Proto::FastCgi;
        else
            return false;
    }
    if (c.phase == Phase::Lingering) {
        wipe_string(c.in);
        return true;
    }
    if (c.proto == Proto::FastCgi) return parse_fastcgi(c);
    if (c.proto == Proto::Scgi) {
        if (c.phase == Phase::Draining) {
            wipe_string(c.in);
            return true;
        }
        return parse_scgi(c);
    }
    return true;
}

char g_scratch[65536];

// Reads what `c` has (once) and parses it; false when the connection ended.
// A non-blocking read that finds nothing is no end.
bool receive(Conn& c) {
    long n = sock::read_some(c.fd, g_scratch, sizeof g_scratch);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR) return true;
    if (n <= 0) return false;
    c.since = sock::now_ms();
    c.in.append(g_scratch, static_cast<std::size_t>(n));
    os::wipe(g_scratch, static_cast<std::size_t>(n));
    bool ok = parse(c);
    if (c.in.empty()) trim(c.in);
    return ok;
}

// --- the timeout -------------------------------------------------------------

// The request on `c` waited past the idle timeout: a 408 when nothing of its
// response went out (the end of the request in any case), and the
// connection closes.
void time_out(Conn& c, bool running) {
    std::string answer;
    bool nothing_out = !running || !g_on_wire;
    if (running) wipe_string(g_out);
    if (c.proto == Proto::Scgi) {
        if (nothing_out) answer.append(kTimeoutPage);
    } else if (running || c.phase == Phase::Receiving) {
        if (nothing_out) {
            append_header(&answer, fcgi::kStdout, c.id, kTimeoutPage.size());
            answer.append(kTimeoutPage);
        }
        append_header(&answer, fcgi::kStdout, c.id, 0);
        fcgi::append_end_request(&answer, c.id, 0, fcgi::kRequestComplete);
    }
    if (!answer.empty()) {
        g_reply = std::move(answer);
        reply_now(c);
    }
    if (running) {
        // The program goes on; its writes are dropped and the loop closes the connection.
        sock::close(c.fd);
        c.fd = -1;
        g_fd = -1;
        c.dead = true;
    } else {
        close_conn(c);
    }
}

// --- the request's channel ---------------------------------------------------

bool is_http_proxy(const char* entry) {
    constexpr std::string_view kName = "HTTP_PROXY";
    std::size_t i = 0;
    for (; i < kName.size(); ++i)
        if (entry[i] == '\0' || bytes::upper(static_cast<unsigned char>(entry[i])) != kName[i]) return false;
    return entry[i] == '=';
}

// The request's parameters as "NAME=value" entries, less HTTP_PROXY (any
// case): a client's "Proxy:" header arrives so and would pass for the proxy
// setting of any HTTP client the program starts (httpoxy).
void build_env(Conn& c) {
    g_pairs.clear();
    if (c.proto == Proto::Scgi) {
        scgi::Header h = scgi::parse_header(c.params, kMaxParams);
        g_pairs = std::move(h.pairs);
    } else {
        (void)fcgi::parse_pairs(c.params, &g_pairs);
    }
    std::size_t size = 0;
    for (const fcgi::Pair& p : g_pairs) size += p.name.size() + p.value.size() + 2;
    g_env_bytes.clear();
    g_env_bytes.reserve(size);
    std::vector<std::size_t> starts;
    starts.reserve(g_pairs.size());
    for (const fcgi::Pair& p : g_pairs) {
        starts.push_back(g_env_bytes.size());
        g_env_bytes.append(p.name);
        g_env_bytes.push_back('=');
        g_env_bytes.append(p.value);
        g_env_bytes.push_back('\0');
    }
    g_pairs.clear();
    g_env.clear();
    for (std::size_t at : starts) {
        char* e = g_env_bytes.data() + at;
        if (!is_http_proxy(e)) g_env.push_back(e);
    }
    g_env.push_back(nullptr);
}

std::string_view request_env(std::string_view name) { return os::env_lookup(g_env.data(), name); }

// Up to `size` bytes of the body: what was received, then what comes, waiting
// at most the idle timeout each time; 0 at its end.
long body_some(char* buf, std::size_t size) {
    Conn& c = cur();
    for (;;) {
        if (c.body_at < c.body.size()) {
            std::size_t n = c.body.size() - c.body_at;
            if (n > size) n = size;
            std::memcpy(buf, c.body.data() + c.body_at, n);
            os::wipe(c.body.data() + c.body_at, n);
            c.body_at += n;
            if (c.body_at == c.body.size()) {
                c.body.clear();
                c.body_at = 0;
            }
            return static_cast<long>(n);
        }
        if (c.dead || c.aborted || c.stdin_done || c.body_taken >= c.content_length) return 0;
        if (c.pending) {
            if (!parse(c)) c.dead = true;
            continue;
        }
        pollfd p{c.fd, POLLIN, 0};
        std::int64_t left = c.since + g_idle_ms - sock::now_ms();
        int r = left <= 0 ? 0 : sock::poll_some(&p, 1, static_cast<int>(left));
        if (r == -EINTR) continue;
        if (r == 0) {
            time_out(c, true);
            return 0;
        }
        if (r < 0 || !receive(c)) {
            c.dead = true;
            return 0;
        }
    }
}

std::string request_read(std::size_t limit) { return os::read_growing(limit, body_some); }

void request_discard(std::size_t limit) { os::discard_growing(limit, body_some); }

bool request_write(std::span<const std::string_view> parts) {
    Conn& c = cur();
    g_wrote = true;
    if (c.dead || c.aborted) return false;
    for (std::string_view p : parts) {
        while (!p.empty()) {
            if (c.proto == Proto::Scgi) {
                std::size_t n = g_out.capacity() - kTailRoom - g_out.size();
                if (n == 0) {
                    if (!flush_held()) return false;
                    continue;
                }
                if (n > p.size()) n = p.size();
                g_out.append(p.data(), n);
                p.remove_prefix(n);
                continue;
            }
            std::size_t n = p.size() < kRecordContent ? p.size() : kRecordContent;
            if (!room_for(8 + n)) return false;
            std::size_t fits = g_out.capacity() - kTailRoom - g_out.size() - 8;
            if (n > fits) n = fits;
            append_header(&g_out, fcgi::kStdout, c.id, n);
            g_out.append(p.data(), n);
            p.remove_prefix(n);
        }
    }
    return true;
}

off_t request_position() { return -1; }
void request_cut_back(off_t) {}

void request_log(std::string_view line) {
    Conn& c = cur();
    if (c.proto == Proto::Scgi) {
        // SCGI has no error stream: the line goes to the process's standard error.
        channel::kProcess.log(line);
        return;
    }
    if (line.size() > kMaxLogLine) line = line.substr(0, kMaxLogLine);
    if (line.empty() || c.dead || !room_for(8 + line.size())) return;
    append_header(&g_out, fcgi::kStderr, c.id, line.size());
    g_out.append(line);
    g_err_sent = true;
}

void request_finish() { finish(); }

const channel::Channel kRequest = {request_env,      request_read, request_write,  request_position,
                                   request_cut_back, request_log,  request_finish, request_discard};

// --- the refusal writer ------------------------------------------------------

void compose_refusal(std::uint16_t id) {
    fcgi::put_header(g_err_header, fcgi::kStderr, id, 0);
    std::size_t n = 0;
    fcgi::put_header(g_page + n, fcgi::kStdout, id, kRefusedPage.size());
    n += 8;
    for (char ch : kRefusedPage) g_page[n++] = static_cast<unsigned char>(ch);
    std::size_t e = n;
    fcgi::put_header(g_page + n, fcgi::kStdout, id, 0);
    n += 8;
    fcgi::put_header(g_page + n, fcgi::kStderr, id, 0);
    n += 8;
    fcgi::put_header(g_page + n, fcgi::kEndRequest, id, 8);
    n += 8;
    for (int i = 0; i < 8; ++i) g_page[n++] = 0;  // application status 0, request complete
    g_page_size = n;
    g_end_size = n - e;
    for (std::size_t i = 0; i < g_end_size; ++i) g_end[i] = g_page[e + i];
}

void write_fully(int fd, const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EAGAIN) {
            pollfd q{fd, POLLOUT, 0};
            if (::poll(&q, 1, 5000) <= 0) return;
            continue;
        }
        if (w <= 0) return;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The refusal line as the request's stderr, then what the program wrote (or
// the 500 when it wrote nothing), and the request's end. write(2) and poll(2)
// only: it runs in the SIGSYS handler.
void refusal_on_connection(const char* line, std::size_t size) {
    int fd = g_fd;
    if (g_scgi) {
        write_fully(2, line, size);
        if (g_wrote)
            write_fully(fd, g_out.data(), g_out.size());
        else
            write_fully(fd, kRefusedPage.data(), kRefusedPage.size());
        return;
    }
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = g_err_header[i];
    header[4] = static_cast<unsigned char>(size >> 8);
    header[5] = static_cast<unsigned char>(size);
    if (g_wrote) write_fully(fd, g_out.data(), g_out.size());
    write_fully(fd, header, sizeof header);
    write_fully(fd, line, size);
    if (g_wrote)
        write_fully(fd, g_end, g_end_size);
    else
        write_fully(fd, g_page, g_page_size);
}

// --- start-up ----------------------------------------------------------------

void say(std::string_view line) {
    std::string_view parts[] = {line, "\n"};
    (void)os::write_all(2, parts);
}

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    std::size_t n = decimal(v);
    return n == 0 ? fallback : n;
}

void add_conn(int fd) {
    Conn c;
    c.fd = fd;
    c.order = ++g_order;
    c.since = sock::now_ms();
    g_conns.push_back(std::move(c));
}

// Accepts what the listener `l` has waiting.
void accept_from(const listeners::Listener& l) {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer;
        socklen_t size;
        int fd = sock::accept_nonblocking(l.fd, &peer, &size);
        if (fd == -EINTR) continue;
        if (fd == -EMFILE || fd == -ENFILE) {
            if (close_oldest_idle()) continue;
            g_paused_until = sock::now_ms() + 100;
            return;
        }
        if (fd < 0) return;  // EAGAIN: another process took it; or the peer left
        if (l.tcp && !listeners::peer_allowed(peer, g_allowed_set ? &g_allowed : nullptr)) {
            sock::close(fd);
            continue;
        }
        std::size_t live = 0;
        for (const Conn& c : g_conns) live += c.dead ? 0 : 1;
        if (live >= g_max_conns && !close_oldest_idle()) {
            sock::close(fd);
            continue;
        }
        add_conn(fd);
    }
}

// Is a request (or a record) on `c` part-way through, so that its peer has
// the idle timeout to send the rest?
bool receiving(const Conn& c) {
    return c.phase == Phase::Receiving || ((c.phase == Phase::Idle || c.phase == Phase::Draining) && !c.in.empty());
}

// A request has begun to arrive on `c` (not what is left of an answered one).
bool arriving(const Conn& c) { return !c.dead && c.phase != Phase::Draining && receiving(c); }

// Starts the request on g_conns[i].
void begin_request(std::size_t i) {
    g_cur = i;
    Conn& c = cur();
    c.phase = Phase::Running;
    g_open = true;
    g_wrote = g_on_wire = g_err_sent = false;
    g_out.clear();
    g_fd = c.fd;
    g_scgi = c.proto == Proto::Scgi;
    compose_refusal(c.id);
    build_env(c);
    seccomp::set_refusal_writer(refusal_on_connection);
    channel::use(kRequest);
}

}  // namespace

bool listening() { return listeners::present(); }

bool start() {
    if (g_started) return g_ok;
    g_started = true;
    listeners::Sockets found;
    if (!listeners::find(&found)) return false;
    g_listeners = std::move(found.listeners);
    if (found.connected >= 0) add_conn(found.connected);  // served as one connection; the process ends when it closes
    int lo = g_listeners.empty() ? 1 : g_listeners.front().fd;
    int hi = g_listeners.empty() ? 0 : g_listeners.back().fd;
    seccomp::set_listening(lo, hi);
    g_max_conns = env_number("CGI_MAX_CONNECTIONS", kDefaultMaxConns);
    // Descriptors are left for the requests' own files (and the listeners).
    if (long files = sock::max_files(); files > 0) {
        long room = files - kSpareFiles;
        if (room < 1) room = 1;
        if (static_cast<std::size_t>(room) < g_max_conns) g_max_conns = static_cast<std::size_t>(room);
    }
    g_idle_ms = static_cast<std::int64_t>(env_number("CGI_IDLE_TIMEOUT_MS", 30000));
    bool tcp = false;
    for (const listeners::Listener& l : g_listeners) tcp = tcp || l.tcp;
    if (tcp) {
        if (const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS"); list != nullptr) {
            g_allowed_set = true;
            g_allowed = listeners::parse_addresses(list);
        } else {
            say("fastcgi: TCP peers limited to loopback (FCGI_WEB_SERVER_ADDRS is not set)");
        }
    }
    // SIGTERM and SIGUSR1 end the process after the request in progress (at
    // once while it waits), as spawn-fcgi and multiwatch expect.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGTERM, &sa, nullptr);
    (void)::sigaction(SIGUSR1, &sa, nullptr);
    (void)sock::make_pipe(g_wake);
    g_out.reserve(kOutCapacity);
    g_reply.reserve(256);
    g_conns.reserve(16);
    g_ok = true;
    return true;
}

bool accept() {
    if (!start()) return false;
    finish();
    static std::vector<pollfd> fds;  // kept from call to call: no allocation per request
    for (;;) {
        sweep();
        for (Conn& c : g_conns)
            if (c.pending && c.phase != Phase::Ready && !parse(c)) close_conn(c);
        // The request that became ready first runs first: no connection
        // that keeps sending starves the others.
        std::size_t first = g_conns.size();
        for (std::size_t i = 0; i < g_conns.size(); ++i)
            if (!g_conns[i].dead && g_conns[i].phase == Phase::Ready &&
                (first == g_conns.size() || g_conns[i].ready < g_conns[first].ready))
                first = i;
        if (first < g_conns.size()) {
            begin_request(first);
            return true;
        }
        // After SIGTERM or SIGUSR1 no connection is taken, and a request
        // whose bytes are still arriving is in progress too: it is served (or
        // times out) before the process ends.
        if (g_stop && std::none_of(g_conns.begin(), g_conns.end(), arriving)) return false;
        if (g_listeners.empty() && g_conns.empty()) return false;
        std::int64_t now = sock::now_ms();
        const bool paused = now < g_paused_until;
        const bool accepting = !g_stop && !paused;
        fds.clear();
        if (accepting)
            for (const listeners::Listener& l : g_listeners) fds.push_back({l.fd, POLLIN, 0});
        if (g_wake[0] >= 0) fds.push_back({g_wake[0], POLLIN, 0});
        std::size_t first_conn = fds.size();
        std::int64_t wait = -1;
        for (const Conn& c : g_conns) {
            fds.push_back({c.fd, POLLIN, 0});
            std::int64_t limit = receiving(c) ? g_idle_ms : c.phase == Phase::Lingering ? kLingerMs : -1;
            if (limit < 0) continue;
            std::int64_t left = c.since + limit - now;
            if (left < 0) left = 0;
            if (wait < 0 || left < wait) wait = left;
        }
        if (paused && !g_stop) {
            std::int64_t left = g_paused_until - now;
            if (wait < 0 || left < wait) wait = left;
        }
        int n = sock::poll_some(fds.data(), fds.size(), wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wait));
        if (n == -EINTR) continue;
        if (n < 0) return false;
        now = sock::now_ms();
        for (std::size_t i = 0; i < g_conns.size(); ++i) {
            Conn& c = g_conns[i];
            short ev = fds[first_conn + i].revents;
            if (ev != 0 && !receive(c)) {
                close_conn(c);
                continue;
            }
            if (c.dead) continue;
            if (receiving(c) && now - c.since >= g_idle_ms)
                time_out(c, false);
            else if (c.phase == Phase::Lingering && now - c.since >= kLingerMs)
                close_conn(c);
        }
        if (accepting)
            for (std::size_t i = 0; i < g_listeners.size(); ++i)
                if (fds[i].revents != 0) accept_from(g_listeners[i]);
    }
}

void finish() {
    if (!g_open) return;
    g_open = false;
    seccomp::set_refusal_writer(nullptr);
    Conn& c = cur();
    if (!c.dead) {
        if (c.proto == Proto::FastCgi) {
            // The ends of the streams and of the request go with what is held: one write.
            unsigned char tail[8 + 8 + 16];
            std::size_t n = 0;
            fcgi::put_header(tail + n, fcgi::kStdout, c.id, 0);
            n += 8;
            if (g_err_sent) {
                fcgi::put_header(tail + n, fcgi::kStderr, c.id, 0);
                n += 8;
            }
            fcgi::put_header(tail + n, fcgi::kEndRequest, c.id, 8);
            n += 8;
            for (int i = 0; i < 8; ++i) tail[n++] = 0;
            if (!send_bytes(c.fd, g_out, std::string_view(reinterpret_cast<const char*>(tail), n))) c.dead = true;
        } else if (!g_out.empty() && !send_bytes(c.fd, g_out)) {
            c.dead = true;
        }
    }
    // The response (cookie values among it) does not stay in memory either.
    wipe_string(g_out);
    wipe_string(g_env_bytes);
    g_env.clear();
    if (g_env_bytes.capacity() > 65536) std::string().swap(g_env_bytes);
    if (c.dead) {
        close_conn(c);
    } else {
        if (c.proto == Proto::Scgi) {
            bool peer_done = c.body_taken >= c.content_length;
            if (peer_done)
                close_conn(c);
            else
                close_after_answer(c, false);
        } else {
            const bool keep = c.keep;
            // What else arrived without waiting: the end of the stdin stream, at least.
            if (!c.stdin_done) {
                c.phase = Phase::Draining;
                if (c.pending && !parse(c)) c.dead = true;
                if (!c.dead && c.phase == Phase::Draining && !receive(c)) c.dead = true;
            }
            if (c.dead) {
                close_conn(c);
            } else if (c.phase == Phase::Running) {  // its stdin was complete
                if (keep) {
                    reset_request(c);
                    c.phase = Phase::Idle;
                } else {
                    close_after_answer(c, true);
                }
            } else if (c.phase == Phase::Draining) {
                if (keep) {
                    std::uint16_t id = c.id;
                    reset_request(c);
                    c.id = id;
                    c.keep = true;
                } else {
                    close_after_answer(c, false);
                }
            } else if (!keep && c.phase == Phase::Idle) {
                close_after_answer(c, true);
            }
        }
    }
    g_fd = -1;
    channel::use(channel::kProcess);
}

}  // namespace cgi::fastcgi
