// The connection layer's connections: the listening sockets found at
// start-up, the poll loop that accepts, reads and writes every connection,
// the cap on kept connections, the receive budget, the deadlines and the stop
// signals, and the start and end of each request (cgi/io/fastcgi_scgi.h).
//
// Every socket is non-blocking and the process waits only in poll. A request
// runs once it has been received whole, read alongside every other
// connection; what its answer leaves unsent when it ends is written by the
// loop as its peer takes it. The process waits on one connection alone only
// while a request runs and writes more than is held (a large page), within
// the request's send deadline, or reads a body over the body limit.

#include "cgi/io/fastcgi_scgi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cgi/ground/http.h"
#include "cgi/ground/os.h"
#include "cgi/ground/sock.h"
#include "cgi/io/channel.h"
#include "cgi/io/connections_internal.h"
#include "cgi/io/fcgi_records.h"
#include "cgi/io/listeners.h"
#include "cgi/io/scgi.h"
#include "cgi/io/status_internal.h"
#include "cgi/sandbox/seccomp.h"

namespace cgi::conn {

Served g_served;
Settings g_settings;

namespace {

// Descriptors kept free of connections for what a request opens.
constexpr long kSpareFiles = 32;
// How long a closed connection still reads (and drops) what its peer sends.
constexpr std::int64_t kLingerMs = 2000;
// While its answer goes out a connection reads at most this much ahead.
constexpr std::size_t kReadAhead = 65536;
// The budget is never below the body limit and this much of parameters.
constexpr std::size_t kBudgetSpare = kMaxParams;

constexpr std::string_view kStatusForbidden =
    "Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nThe status is not shown to this address.\n";

std::vector<listeners::Listener> g_listeners;
std::vector<Conn> g_conns;
std::uint64_t g_order = 0;
std::uint64_t g_requests = 0;  // request numbers, for the log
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

// The status page, the slow-request log and what they count.
std::string g_status_path;  // empty: no status page
std::vector<listeners::Address> g_status_allowed;
bool g_status_allowed_set = false;
std::int64_t g_slow_ms = 0;  // 0: no slow-request log
std::int64_t g_run_started = 0;
status::Counts g_counts;

void on_stop(int) {
    int saved = errno;
    g_stop = 1;
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
    errno = saved;
}

// --- the log -------------------------------------------------------------------

void say(std::string_view line) {
    std::string_view parts[] = {"fastcgi: ", line, "\n"};
    (void)os::write_all(2, parts);
}

// The path of the request on `c`, from its parameters (empty before they are whole).
std::string path_of(const Conn& c) {
    if (!c.params_done || c.proto == nullptr) return {};
    std::vector<fcgi::Pair> pairs;
    c.proto->pairs(c, &pairs);
    std::string_view uri, script, info;
    bool got_uri = false, got_script = false, got_info = false;
    for (const fcgi::Pair& p : pairs) {
        if (p.name == "REQUEST_URI" && !got_uri) uri = p.value, got_uri = true;
        if (p.name == "SCRIPT_NAME" && !got_script) script = p.value, got_script = true;
        if (p.name == "PATH_INFO" && !got_info) info = p.value, got_info = true;
    }
    return status::request_path(uri, script, info);
}

void say_request(const Conn& c, std::string_view what) {
    std::string line = request_name(c);
    if (std::string path = path_of(c); !path.empty()) {
        line.push_back(' ');
        for (char ch : path) line.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
    }
    line.append(": ");
    line.append(what);
    say(line);
}

// --- writing -------------------------------------------------------------------

// Writes what it can of `data` from `at` without waiting: the new position,
// or npos when the peer went away.
std::size_t write_some(int fd, std::string_view data, std::size_t at) {
    while (at < data.size()) {
        iovec part{const_cast<char*>(data.data() + at), data.size() - at};
        long n = sock::writev_some(fd, &part, 1);
        if (n == -EINTR) continue;
        if (n == -EAGAIN || n == -EWOULDBLOCK) break;
        if (n <= 0) return std::string_view::npos;
        at += static_cast<std::size_t>(n);
    }
    return at;
}

// --- closing -------------------------------------------------------------------

// Gives a string's room back.
void release(std::string& s) { std::string().swap(s); }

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

// Is a request (or a record) on `c` part-way through, so that its receive
// deadline runs?
bool receiving(const Conn& c) {
    return c.phase == Phase::Receiving || ((c.phase == Phase::Idle || c.phase == Phase::Draining) && !c.in.empty());
}

bool sending(const Conn& c) { return !c.dead && !c.out.empty(); }

// No request is coming on `c` and nothing of an answer waits to go out.
bool idle(const Conn& c) {
    if (c.dead || sending(c)) return false;
    return (c.phase == Phase::Idle && c.in.empty()) || c.phase == Phase::Draining || c.phase == Phase::Lingering;
}

// A request has begun to arrive on `c` (not what is left of an answered one).
bool arriving(const Conn& c) { return !c.dead && c.phase != Phase::Draining && receiving(c); }

// Makes room for a new connection: the oldest idle one goes, else the oldest
// half-sent one; false when every connection has a request run or answered.
bool close_oldest() {
    Conn* oldest = nullptr;
    for (int pass = 0; pass < 2 && oldest == nullptr; ++pass)
        for (Conn& c : g_conns) {
            bool fits = pass == 0 ? idle(c) : !c.dead && !sending(c) && receiving(c);
            if (fits && (oldest == nullptr || c.order < oldest->order)) oldest = &c;
        }
    if (oldest == nullptr) return false;
    ++g_counts.refused_cap;
    close_conn(*oldest);
    return true;
}

// The bytes `c` holds: its buffers' room on the heap (a string's own small
// buffer is part of the connection).
std::size_t heap_of(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
std::size_t held_by(const Conn& c) {
    return sizeof(Conn) + sizeof(pollfd) + heap_of(c.in) + heap_of(c.params) + heap_of(c.body) + heap_of(c.out);
}
// What a request being received counts against the budget: the bytes it sent.
std::size_t received_by(const Conn& c) { return c.in.size() + c.params.size() + c.body.size(); }

// Past the receive budget, the receiving request that holds the most is
// answered 503 and its connection closed, until the rest fit.
void keep_to_budget() {
    for (;;) {
        std::size_t total = 0;
        Conn* most = nullptr;
        for (Conn& c : g_conns) {
            if (c.dead || (c.phase != Phase::Receiving && c.phase != Phase::Ready && !receiving(c))) continue;
            total += received_by(c);
            if (c.phase != Phase::Ready && (most == nullptr || received_by(c) > received_by(*most))) most = &c;
        }
        if (total <= g_settings.budget || most == nullptr) return;
        ++g_counts.refused_budget;
        say_request(*most, "receive budget of " + std::to_string(g_settings.budget) +
                               " bytes passed: " + std::to_string(received_by(*most)) + " bytes refused with 503");
        std::string answer;
        if (most->phase == Phase::Receiving) most->proto->answer(&answer, most->id, kBusyPage);
        reply_now(*most, answer);
        close_conn(*most);
    }
}

// --- start-up ------------------------------------------------------------------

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
    c.since = c.began = sock::now_ms();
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
            if (close_oldest()) continue;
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
        if (live >= g_settings.max_conns && !close_oldest()) {
            ++g_counts.refused_cap;
            sock::close(fd);
            continue;
        }
        add_conn(fd);
    }
}

// --- the status page -----------------------------------------------------------

status::Census census() {
    status::Census s;
    for (const Conn& c : g_conns) {
        if (c.dead) continue;
        ++s.connections;
        if (sending(c))
            ++s.sending;
        else if (c.phase == Phase::Ready)
            ++s.ready;
        else if (receiving(c))
            ++s.receiving;
        else if (idle(c))
            ++s.idle;
        std::size_t held = held_by(c);
        s.bytes_held += held;
        if (held > s.bytes_held_max) s.bytes_held_max = held;
    }
    return s;
}

// Answers the request being served when it asks for the status page: true
// when it did (the program does not run).
bool served_status() {
    if (g_status_path.empty()) return false;
    const channel::Channel& ch = channel::current();
    std::string path = status::request_path(ch.env("REQUEST_URI"), ch.env("SCRIPT_NAME"), ch.env("PATH_INFO"));
    if (path != g_status_path) return false;
    std::string page;
    if (!listeners::remote_allowed(ch.env("REMOTE_ADDR"), g_status_allowed_set ? &g_status_allowed : nullptr)) {
        page = kStatusForbidden;
    } else {
        bool json = status::wants_json(ch.env("QUERY_STRING"));
        page = json ? "Status: 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n"
                    : "Status: 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n\r\n";
        page += status::page(g_counts, census(), sock::now_ms(), json);
    }
    const std::string_view parts[] = {page};
    (void)ch.write(std::span<const std::string_view>(parts));
    return true;
}

// Starts the request on g_conns[i].
void begin_request(std::size_t i) {
    g_served.index = i;
    Conn& c = current();
    c.phase = Phase::Running;
    g_run_started = sock::now_ms();
    c.send_by = g_run_started + g_settings.send_ms;
    ++g_counts.requests;
    g_served.open = true;
    g_served.wrote = g_served.on_wire = g_served.err_sent = false;
    g_served.out.clear();
    if (g_served.out.capacity() < kOutCapacity) g_served.out.reserve(kOutCapacity);
    use_request(c);
}

// The request that just ended ran past the slow-request limit: a log line.
void note_time(const Conn& c) {
    std::int64_t took = sock::now_ms() - g_run_started;
    if (took > g_counts.slowest_ms) {
        g_counts.slowest_ms = took;
        g_counts.slowest_path = path_of(c);
    }
    if (g_slow_ms <= 0 || took < g_slow_ms) return;
    ++g_counts.slow_requests;
    say_request(c, "ran " + std::to_string(took) + " ms (slow-request limit " + std::to_string(g_slow_ms) + " ms)");
}

// The answer of `c` went out whole: the connection goes on as its protocol says.
void answered(Conn& c) {
    wipe_string(c.out);
    release(c.out);
    c.out_at = 0;
    c.proto->after(c);
}

// Writes what `c` has left of its answer, as far as the peer takes it.
void send_more(Conn& c) {
    std::size_t at = write_some(c.fd, c.out, c.out_at);
    if (at == std::string_view::npos) {
        close_conn(c);
        return;
    }
    c.out_at = at;
    if (c.out_at == c.out.size()) answered(c);
}

}  // namespace

std::vector<Conn>& connections() { return g_conns; }

void number_request(Conn& c) { c.rid = ++g_requests; }

std::string request_name(const Conn& c) {
    return "request " + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(c.rid);
}

// Zeroes what `s` holds, then empties it (its room stays).
void wipe_string(std::string& s) {
    if (!s.empty()) os::wipe(s.data(), s.size());
    s.clear();
}

bool send_served(std::string_view data) {
    Conn& c = current();
    std::size_t at = 0;
    while (at < data.size()) {
        at = write_some(c.fd, data, at);
        if (at == std::string_view::npos) return false;
        if (at == data.size()) break;
        std::int64_t left = c.send_by - sock::now_ms();
        pollfd p{c.fd, POLLOUT, 0};
        int r = left <= 0 ? 0 : sock::poll_some(&p, 1, left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
        if (r == -EINTR) continue;
        if (r == 0) {
            ++g_counts.timed_out_sending;
            say_request(c, "send deadline passed (" + std::to_string(g_settings.send_ms) + " ms): connection closed");
            return false;
        }
        if (r < 0) return false;
    }
    return true;
}

void reply_now(Conn& c, std::string& reply) {
    if (reply.empty()) return;
    if (write_some(c.fd, reply, 0) != reply.size()) c.dead = true;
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
    // What the peer takes at once goes; the rest stays held, up to the send
    // buffer of one answer and the send budget of all, past which the
    // program waits for its peer (until the send deadline).
    std::size_t at = write_some(c.fd, out, 0);
    if (at == std::string_view::npos) {
        wipe_string(out);
        c.dead = true;
        return false;
    }
    if (at > 0) {
        g_served.on_wire = true;
        drop_front(out, at);
    }
    std::size_t unsent = out.size();
    for (const Conn& other : g_conns)
        if (sending(other)) unsent += other.out.size() - other.out_at;
    if (out.size() <= g_settings.send_buffer && unsent <= g_settings.send_budget) return true;
    bool ok = send_served(out);
    g_served.on_wire = true;
    wipe_string(out);
    if (!ok) c.dead = true;
    return ok;
}

void drop_front(std::string& s, std::size_t n) {
    std::size_t rest = s.size() - n;
    std::memmove(s.data(), s.data() + n, rest);
    os::wipe(s.data() + rest, n);  // the vacated end held the page too
    s.resize(rest);
}

void reset_request(Conn& c) {
    wipe_string(c.params);
    wipe_string(c.body);
    release(c.params);
    release(c.body);
    c.body_at = 0;
    c.params_done = c.stdin_done = c.aborted = c.over_limit = false;
    c.content_length = c.body_taken = 0;
    c.id = 0;
    c.keep = false;
    c.began = sock::now_ms();
}

void close_conn(Conn& c) {
    if (c.fd >= 0) sock::close(c.fd);
    c.fd = -1;
    c.dead = true;
    reset_request(c);
    wipe_string(c.in);
    release(c.in);
    wipe_string(c.out);
    release(c.out);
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
    release(c.in);
    c.phase = Phase::Lingering;
    c.since = sock::now_ms();
}

std::size_t content_length(std::string_view value) { return http::content_length_count(value); }

void ready_if_complete(Conn& c) {
    if (c.phase != Phase::Receiving || !c.params_done) return;
    if (c.content_length > g_settings.body_limit) c.over_limit = true;
    if (c.stdin_done || c.body_taken >= c.content_length || c.over_limit) {
        c.phase = Phase::Ready;
        c.ready = ++g_order;
    }
}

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
    bool ok = c.proto == nullptr || c.proto->parse(c);
    if (c.in.empty()) release(c.in);
    return ok;
}

char g_scratch[65536];

// Reads what `c` has (once) and parses it; false when the connection ended.
// A non-blocking read that finds nothing is no end. While an answer goes out
// on `c`, what comes is kept unparsed (the next request's first bytes, the
// rest of a body) and parsed once the answer is out.
bool receive(Conn& c) {
    long n = sock::read_some(c.fd, g_scratch, sizeof g_scratch);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR) return true;
    if (n <= 0) return false;
    std::int64_t now = sock::now_ms();
    c.since = now;
    if (c.in.empty() && c.phase == Phase::Idle) c.began = now;
    c.in.append(g_scratch, static_cast<std::size_t>(n));
    os::wipe(g_scratch, static_cast<std::size_t>(n));
    if (!c.out.empty()) {
        c.pending = true;
        return true;
    }
    return parse(c);
}

void time_out(Conn& c, bool running) {
    std::string answer;
    bool nothing_out = !running || !g_served.on_wire;
    if (running) wipe_string(g_served.out);
    if (running || c.phase == Phase::Receiving) {
        ++g_counts.timed_out_receiving;
        say_request(c, "receive deadline passed (" + std::to_string(g_settings.receive_ms) + " ms): 408");
        c.proto->answer(&answer, c.id, nothing_out ? kTimeoutPage : "");
    }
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

bool start(std::size_t body_limit) {
    if (g_started) return g_ok;
    g_started = true;
    g_counts.started_ms = sock::now_ms();
    listeners::Sockets found;
    if (!listeners::find(&found)) return false;
    g_listeners = std::move(found.listeners);
    if (found.connected >= 0) add_conn(found.connected);  // served as one connection; the process ends when it closes
    int lo = g_listeners.empty() ? 1 : g_listeners.front().fd;
    int hi = g_listeners.empty() ? 0 : g_listeners.back().fd;
    seccomp::set_listening(lo, hi);
    Settings& s = g_settings;
    s.max_conns = env_number("CGI_MAX_CONNECTIONS", s.max_conns);
    // Descriptors are left for the requests' own files (and the listeners).
    if (long files = sock::max_files(); files > 0) {
        long room = files - kSpareFiles;
        if (room < 1) room = 1;
        if (static_cast<std::size_t>(room) < s.max_conns) s.max_conns = static_cast<std::size_t>(room);
    }
    // CGI_IDLE_TIMEOUT_MS is the receive deadline's older name.
    s.receive_ms = static_cast<std::int64_t>(env_number("CGI_IDLE_TIMEOUT_MS", static_cast<std::size_t>(s.receive_ms)));
    s.receive_ms =
        static_cast<std::int64_t>(env_number("CGI_RECEIVE_TIMEOUT_MS", static_cast<std::size_t>(s.receive_ms)));
    s.send_ms = static_cast<std::int64_t>(env_number("CGI_SEND_TIMEOUT_MS", static_cast<std::size_t>(s.send_ms)));
    s.body_limit = body_limit;
    s.budget = env_number("CGI_RECEIVE_BUDGET", s.budget);
    s.send_buffer = env_number("CGI_SEND_BUFFER", s.send_buffer);
    s.send_budget = env_number("CGI_SEND_BUDGET", s.send_budget);
    if (s.budget < body_limit + kBudgetSpare) s.budget = body_limit + kBudgetSpare;
    if (const char* path = std::getenv("CGI_STATUS_PATH"); path != nullptr) g_status_path = path;
    if (const char* list = std::getenv("CGI_STATUS_ALLOW"); list != nullptr) {
        g_status_allowed_set = true;
        g_status_allowed = listeners::parse_addresses(list);
    }
    g_slow_ms = static_cast<std::int64_t>(env_number("CGI_SLOW_REQUEST_MS", 0));
    bool tcp = false;
    for (const listeners::Listener& l : g_listeners) tcp = tcp || l.tcp;
    if (tcp) {
        if (const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS"); list != nullptr) {
            g_allowed_set = true;
            g_allowed = listeners::parse_addresses(list);
        } else {
            say("TCP peers limited to loopback (FCGI_WEB_SERVER_ADDRS is not set)");
        }
    }
    // SIGTERM and SIGUSR1 end the process once what it received is served
    // (at once while it waits), as spawn-fcgi and multiwatch expect.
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
    if (!g_ok) return false;
    finish();
    static std::vector<pollfd> fds;  // kept from call to call: no allocation per request
    for (;;) {
        sweep();
        for (Conn& c : g_conns)
            if (c.pending && c.phase != Phase::Ready && !sending(c) && !parse(c)) close_conn(c);
        // The request that became ready first runs first: no connection
        // that keeps sending starves the others.
        std::size_t first = g_conns.size();
        for (std::size_t i = 0; i < g_conns.size(); ++i)
            if (!g_conns[i].dead && g_conns[i].phase == Phase::Ready && !sending(g_conns[i]) &&
                (first == g_conns.size() || g_conns[i].ready < g_conns[first].ready))
                first = i;
        if (first < g_conns.size()) {
            begin_request(first);
            if (served_status()) {
                finish();
                continue;
            }
            return true;
        }
        // After SIGTERM or SIGUSR1 no connection is taken; requests received
        // and arriving are served (or time out), and answers going out are
        // finished, before the process ends.
        if (g_stop && std::none_of(g_conns.begin(), g_conns.end(), arriving) &&
            std::none_of(g_conns.begin(), g_conns.end(), sending))
            return false;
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
        auto until = [&](std::int64_t at) {
            std::int64_t left = at - now;
            if (left < 0) left = 0;
            if (wait < 0 || left < wait) wait = left;
        };
        for (const Conn& c : g_conns) {
            short events = 0;
            if (sending(c)) {
                events = POLLOUT;
                if (c.in.size() < kReadAhead) events |= POLLIN;
                until(c.send_by);
            } else {
                events = POLLIN;
                if (receiving(c))
                    until(c.began + g_settings.receive_ms);
                else if (c.phase == Phase::Lingering)
                    until(c.since + kLingerMs);
            }
            fds.push_back({c.fd, events, 0});
        }
        if (paused && !g_stop) until(g_paused_until);
        int n = sock::poll_some(fds.data(), fds.size(), wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wait));
        if (n == -EINTR) continue;
        if (n < 0) return false;
        now = sock::now_ms();
        bool got = false;
        for (std::size_t i = 0; i < g_conns.size(); ++i) {
            Conn& c = g_conns[i];
            short ev = fds[first_conn + i].revents;
            if (sending(c) && (ev & (POLLOUT | POLLERR | POLLHUP)) != 0) send_more(c);
            if (c.dead) continue;
            if ((ev & (POLLIN | POLLERR | POLLHUP)) != 0 && (!sending(c) || c.in.size() < kReadAhead)) {
                if (!receive(c)) {
                    close_conn(c);
                    continue;
                }
                got = true;
            }
            if (c.dead) continue;
            if (sending(c) && now >= c.send_by) {
                ++g_counts.timed_out_sending;
                say_request(c, "send deadline passed (" + std::to_string(g_settings.send_ms) +
                                   " ms): connection closed with " + std::to_string(c.out.size() - c.out_at) +
                                   " bytes unsent");
                close_conn(c);
            } else if (!sending(c) && receiving(c) && now - c.began >= g_settings.receive_ms) {
                time_out(c, false);
            } else if (c.phase == Phase::Lingering && now - c.since >= kLingerMs) {
                close_conn(c);
            }
        }
        if (got) keep_to_budget();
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
    note_time(c);
    if (!c.dead) {
        // The end of the response goes with what is held, in the room kept
        // for it (nothing allocated). What the peer does not take at once
        // stays with the connection, for the loop to send.
        c.proto->end(&out, c.id, g_served.err_sent);
        std::size_t at = write_some(c.fd, out, 0);
        if (at == std::string_view::npos) {
            c.dead = true;
        } else if (at < out.size()) {
            c.out.swap(out);
            c.out_at = at;
        }
    }
    // The response (cookie values among it) does not stay in memory either.
    wipe_string(out);
    end_request();
    if (c.dead)
        close_conn(c);
    else if (c.out.empty())
        c.proto->after(c);
}

}  // namespace cgi::fastcgi_scgi
