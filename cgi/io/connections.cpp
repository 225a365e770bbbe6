// The connection layer's connections: the listening sockets found at
// start-up, the poll loop that accepts and reads every connection, the cap on
// kept connections, the timeouts and the stop signals, and the start and end
// of each request (cgi/io/fastcgi_scgi.h). Every socket is non-blocking; the
// process waits only in poll, and waits on one connection alone only while
// that connection's request runs (its body is read as the program asks, its
// response written).

#include "cgi/io/fastcgi_scgi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/ground/os.h"
#include "cgi/ground/sock.h"
#include "cgi/io/channel.h"
#include "cgi/io/connections_internal.h"
#include "cgi/io/fcgi_records.h"
#include "cgi/io/listeners.h"
#include "cgi/io/scgi.h"
#include "cgi/sandbox/seccomp.h"

namespace cgi::conn {

Served g_served;
std::size_t g_max_conns = 256;
std::int64_t g_idle_ms = 30000;

namespace {

// At most this many connections are kept; at the cap the oldest idle one goes.
constexpr std::size_t kDefaultMaxConns = 256;
// Descriptors kept free of connections for what a request opens.
constexpr long kSpareFiles = 32;
// How long a closed connection still reads (and drops) what its peer sends.
constexpr std::int64_t kLingerMs = 2000;

std::vector<listeners::Listener> g_listeners;
std::vector<Conn> g_conns;
std::uint64_t g_order = 0;
bool g_started = false;
bool g_ok = false;
std::int64_t g_paused_until = 0;  // no accepting (descriptors exhausted, nothing to close)
volatile std::sig_atomic_t g_stop = 0;
// The handler also writes a byte here, which the loop's poll watches: a
// signal that comes between the look at g_stop and the poll still wakes it.
int g_wake[2] = {-1, -1};

// The peers a TCP listener serves (FCGI_WEB_SERVER_ADDRS), or only loopback.
std::vector<listeners::Address> g_allowed;
bool g_allowed_set = false;

void on_stop(int) {
    int saved = errno;
    g_stop = 1;
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
    errno = saved;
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

// Gives back what a connection holds beyond a small buffer.
void trim(std::string& s) {
    if (s.capacity() > 16384) std::string().swap(s);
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

char g_scratch[65536];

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
    g_served.index = i;
    Conn& c = current();
    c.phase = Phase::Running;
    g_served.open = true;
    g_served.wrote = g_served.on_wire = g_served.err_sent = false;
    g_served.out.clear();
    use_request(c);
}

}  // namespace

std::vector<Conn>& connections() { return g_conns; }

// Zeroes what `s` holds, then empties it (its room stays).
void wipe_string(std::string& s) {
    if (!s.empty()) os::wipe(s.data(), s.size());
    s.clear();
}

bool send_bytes(int fd, std::string_view a, std::string_view b) {
    iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    return send_all(fd, parts, b.empty() ? 1 : 2);
}

void reply_now(Conn& c, std::string& reply) {
    if (reply.empty()) return;
    std::string_view left = reply;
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
    reply.clear();
}

bool flush_held() {
    Conn& c = current();
    std::string& out = g_served.out;
    if (out.empty()) return !c.dead;
    if (c.dead) {
        wipe_string(out);
        return false;
    }
    bool ok = send_bytes(c.fd, out);
    g_served.on_wire = true;
    wipe_string(out);
    if (!ok) c.dead = true;
    return ok;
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

std::size_t content_length(std::string_view value) { return decimal(value); }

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

bool parse(Conn& c) {
    c.pending = false;
    if (c.proto == nullptr && !c.in.empty()) {
        auto first = static_cast<unsigned char>(c.in[0]);
        if (scgi::looks_like_scgi(first))
            c.proto = &kScgi;
        else if (first == fcgi::kVersion)
            c.proto = &kFastCgi;
        else
            return false;
    }
    if (c.phase == Phase::Lingering) {
        wipe_string(c.in);
        return true;
    }
    return c.proto == nullptr || c.proto->parse(c);
}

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

void time_out(Conn& c, bool running) {
    std::string answer;
    bool nothing_out = !running || !g_served.on_wire;
    if (running) wipe_string(g_served.out);
    if (running || c.phase == Phase::Receiving) c.proto->answer(&answer, c.id, nothing_out ? kTimeoutPage : "");
    reply_now(c, answer);
    if (running) {
        // The program goes on; its writes are dropped and the loop closes the connection.
        sock::close(c.fd);
        c.fd = -1;
        g_served.fd = -1;
        c.dead = true;
    } else {
        close_conn(c);
    }
}

}  // namespace cgi::conn

namespace cgi::fastcgi_scgi {

using namespace conn;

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
    g_served.out.reserve(kOutCapacity);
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
    if (!g_served.open) return;
    g_served.open = false;
    Conn& c = current();
    std::string& out = g_served.out;
    if (!c.dead) {
        // The end of the response goes with what is held, in the room kept
        // for it (nothing allocated): one write.
        c.proto->end(&out, c.id, g_served.err_sent);
        if (!send_bytes(c.fd, out)) c.dead = true;
    }
    // The response (cookie values among it) does not stay in memory either.
    wipe_string(out);
    end_request();
    if (c.dead)
        close_conn(c);
    else
        c.proto->after(c);
}

}  // namespace cgi::fastcgi_scgi
