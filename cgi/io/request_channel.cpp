// The channel of the request being served on a FastCGI or SCGI connection
// (cgi/io/channel.h): its parameters as the environment, its body as the
// input, its response held and framed by the connection's protocol.

#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/os.h"
#include "cgi/ground/sock.h"
#include "cgi/io/channel.h"
#include "cgi/io/connections_internal.h"
#include "cgi/io/fastcgi_scgi.h"
#include "cgi/sandbox/seccomp.h"

namespace cgi::conn {
namespace {

std::string g_env_bytes;   // "NAME=value\0" ... of the request
std::vector<char*> g_env;  // into g_env_bytes, HTTP_PROXY left out
std::vector<fcgi::Pair> g_pairs;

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
    c.proto->pairs(c, &g_pairs);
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

// Up to `size` bytes of the body: what was received, 0 at its end. Only a
// body over the body limit (the request ran before it came) is read here as
// it comes, until the receive deadline.
long body_some(char* buf, std::size_t size) {
    Conn& c = current();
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
        std::int64_t left = c.began + g_settings.receive_ms - sock::now_ms();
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

// The body held is zeroed and dropped; what is still to come is read and
// dropped by the loop once the request ends, never while it runs.
void request_discard(std::size_t) {
    Conn& c = current();
    wipe_string(c.body);
    c.body_at = 0;
}

// Makes room for `n` more bytes in what is held, sending it when needed.
bool room_for(std::size_t n) {
    std::string& out = g_served.out;
    if (out.size() + n + kTailRoom <= out.capacity()) return true;
    if (!flush_held()) return false;
    os::reserve_wiped(out, out.size() + n + kTailRoom);
    return true;
}

bool request_write(std::span<const std::string_view> parts) {
    Conn& c = current();
    g_served.wrote = true;
    if (c.dead || c.aborted) return false;
    std::string& out = g_served.out;
    const std::size_t frame = c.proto->frame_size;
    for (std::string_view p : parts) {
        while (!p.empty()) {
            std::size_t n = p.size() < kRecordContent ? p.size() : kRecordContent;
            if (!room_for(frame + n)) return false;
            c.proto->frame(&out, c.id, n);
            out.append(p.data(), n);
            p.remove_prefix(n);
        }
    }
    return true;
}

off_t request_position() { return -1; }
void request_cut_back(off_t) {}

void request_log(std::string_view line) {
    Conn& c = current();
    if (line.size() > kMaxLogLine) line = line.substr(0, kMaxLogLine);
    if (line.empty() || c.dead) return;
    if (c.proto->log == nullptr) {
        // No error stream in this protocol: the process's standard error.
        std::string named = request_name(c);
        named.append(": ");
        named.append(line);
        channel::kProcess.log(named);
        return;
    }
    // The request's name leads the line, as on every line the layer writes of it.
    std::string named = request_name(c);
    named.append(": ");
    named.append(line);
    if (named.size() > kMaxLogLine) named.resize(kMaxLogLine);
    if (!room_for(c.proto->frame_size + named.size())) return;
    c.proto->log(&g_served.out, c.id, named);
    g_served.err_sent = true;
}

void request_finish() { fastcgi_scgi::finish(); }

const channel::Channel kRequest = {request_env,      request_read, request_write,  request_position,
                                   request_cut_back, request_log,  request_finish, request_discard};

void refusal_on_connection(const char* line, std::size_t size) { current().proto->refuse(g_served.fd, line, size); }

}  // namespace

void use_request(Conn& c) {
    g_served.fd = c.fd;
    c.proto->prepare_refusal(c.id);
    build_env(c);
    seccomp::set_refusal_writer(refusal_on_connection);
    channel::use(kRequest);
}

void end_request() {
    seccomp::set_refusal_writer(nullptr);
    wipe_string(g_env_bytes);
    g_env.clear();
    if (g_env_bytes.capacity() > 65536) std::string().swap(g_env_bytes);
    g_served.fd = -1;
    channel::use(channel::kProcess);
}

}  // namespace cgi::conn
