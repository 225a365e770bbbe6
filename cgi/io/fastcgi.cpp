#include "cgi/io/fastcgi.h"

#ifdef CGI_NO_FASTCGI

// Built without libfcgi: every start is a CGI's.
namespace cgi::fastcgi {
bool listening() { return false; }
bool start() { return false; }
bool accept() { return false; }
void finish() {}
}  // namespace cgi::fastcgi

#else

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcgiapp.h>
#include <sys/socket.h>

#include "cgi/ground/bytes.h"
#include "cgi/io/channel.h"
#include "cgi/ground/os.h"

namespace cgi::fastcgi {
namespace {

FCGX_Request g_request;
bool g_ready = false;  // FCGX_Init and FCGX_InitRequest done
bool g_open = false;   // a request is being answered
// The request's parameters less HTTP_PROXY (any case): libfcgi's own array
// stays as libfcgi built it, since libfcgi frees it entry by entry.
std::vector<char*> g_env;

// Is `entry` ("NAME=value") the parameter HTTP_PROXY, name in any case? A
// client's "Proxy:" header arrives so and would pass for the proxy setting
// of any HTTP client the program starts (httpoxy).
bool is_http_proxy(const char* entry) {
    constexpr std::string_view kName = "HTTP_PROXY";
    std::size_t i = 0;
    for (; i < kName.size(); ++i)
        if (entry[i] == '\0' || bytes::upper(static_cast<unsigned char>(entry[i])) != kName[i]) return false;
    return entry[i] == '=';
}

void filter_params() {
    g_env.clear();
    for (char** e = g_request.envp; e != nullptr && *e != nullptr; ++e)
        if (!is_http_proxy(*e)) g_env.push_back(*e);
    g_env.push_back(nullptr);
}

// Zeroes the bytes of every parameter before libfcgi frees them: nothing of
// the request stays in the process's memory after it.
void wipe_params() {
    for (char** e = g_request.envp; e != nullptr && *e != nullptr; ++e) os::wipe(*e, std::strlen(*e));
    g_env.clear();
}

std::string_view request_env(std::string_view name) { return os::env_lookup(g_env.data(), name); }

std::string request_read(std::size_t limit) {
    return os::read_growing(limit, [](char* buf, std::size_t size) -> long {
        return FCGX_GetStr(buf, static_cast<int>(size), g_request.in);
    });
}

bool request_write(std::span<const std::string_view> parts) {
    for (std::string_view p : parts) {
        while (!p.empty()) {
            int n = p.size() > INT_MAX ? INT_MAX : static_cast<int>(p.size());
            if (FCGX_PutStr(p.data(), n, g_request.out) != n) return false;
            p.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // libfcgi sends what fills its buffer now, the rest with the request's end.
    return true;
}

off_t request_position() { return -1; }
void request_cut_back(off_t) {}
void request_log(std::string_view line) {
    // Buffered by libfcgi and sent as the request's stderr with its end.
    (void)FCGX_PutStr(line.data(), static_cast<int>(line.size() < 4096 ? line.size() : 4096), g_request.err);
}
void request_finish() { finish(); }
void request_discard(std::size_t limit) {
    os::discard_growing(limit, [](char* buf, std::size_t size) -> long {
        return FCGX_GetStr(buf, static_cast<int>(size), g_request.in);
    });
}

const channel::Channel kRequest = {request_env,      request_read, request_write, request_position,
                                   request_cut_back, request_log,  request_finish, request_discard};

}  // namespace

bool listening() {
    // Asked of the socket itself: a CGI start pays no more than this call.
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
}

bool start() {
    if (!g_ready) g_ready = FCGX_Init() == 0 && FCGX_InitRequest(&g_request, 0, 0) == 0;
    return g_ready;
}

bool accept() {
    if (!start()) return false;
    if (FCGX_Accept_r(&g_request) < 0) return false;
    g_open = true;
    filter_params();
    channel::use(kRequest);
    return true;
}

void finish() {
    if (!g_open) return;
    g_open = false;
    wipe_params();
    FCGX_Finish_r(&g_request);
    channel::use(channel::kProcess);
}

}  // namespace cgi::fastcgi

#endif  // CGI_NO_FASTCGI
