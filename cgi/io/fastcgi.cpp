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

#include <unistd.h>

#include "cgi/ground/bytes.h"
#include "cgi/io/channel.h"
#include "cgi/ground/os.h"
#include "cgi/sandbox/seccomp.h"

namespace cgi::fastcgi {
namespace {

FCGX_Request g_request;
bool g_ready = false;  // FCGX_Init and FCGX_InitRequest done
bool g_open = false;   // a request is being answered
bool g_wrote = false;  // some of the response went to libfcgi

// Composed when a request begins, for the sandbox's refusal (a signal
// handler, which may only write): the record header for this request, and a
// 500 response with the ends of both streams and of the request.
constexpr std::string_view kRefusedPage = "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\n";
unsigned char g_header[8];      // FCGI_STDERR, this request, length to be filled in
unsigned char g_page[8 + kRefusedPage.size() + 8 + 8 + 8 + 8];
std::size_t g_page_size = 0;
unsigned char g_end[8 + 8 + 8];  // the ends of stderr and of the request, for a page that began
std::size_t g_end_size = 0;

void put_header(unsigned char* at, unsigned char type, int id, std::size_t length) {
    const unsigned char h[8] = {1, type, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 0, 0};
    for (int i = 0; i < 8; ++i) at[i] = h[i];
}

void compose_refusal(int id) {
    constexpr unsigned char kStdout = 6, kStderr = 7, kEndRequest = 3;
    put_header(g_header, kStderr, id, 0);
    std::size_t n = 0;
    put_header(g_page + n, kStdout, id, kRefusedPage.size());
    n += 8;
    for (char c : kRefusedPage) g_page[n++] = static_cast<unsigned char>(c);
    put_header(g_page + n, kStdout, id, 0);
    n += 8;
    std::size_t e = n;
    put_header(g_page + n, kStderr, id, 0);
    n += 8;
    put_header(g_page + n, kEndRequest, id, 8);
    n += 8;
    for (int i = 0; i < 8; ++i) g_page[n++] = 0;  // application status 0, request complete
    g_page_size = n;
    g_end_size = n - e;
    for (std::size_t i = 0; i < g_end_size; ++i) g_end[i] = g_page[e + i];
}

void write_fully(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The refusal line as the request's stderr, then the 500 when nothing of the
// response went out, and the request's end. write(2) only.
void refusal_on_connection(const char* line, std::size_t size) {
    int fd = g_request.ipcFd;
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = g_header[i];
    header[4] = static_cast<unsigned char>(size >> 8);
    header[5] = static_cast<unsigned char>(size);
    write_fully(fd, header, sizeof header);
    write_fully(fd, reinterpret_cast<const unsigned char*>(line), size);
    if (g_wrote)
        write_fully(fd, g_end, g_end_size);
    else
        write_fully(fd, g_page, g_page_size);
}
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
    g_wrote = true;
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
    g_wrote = false;
    compose_refusal(g_request.requestId);
    seccomp::set_refusal_writer(refusal_on_connection);
    filter_params();
    channel::use(kRequest);
    return true;
}

void finish() {
    if (!g_open) return;
    g_open = false;
    seccomp::set_refusal_writer(nullptr);
    wipe_params();
    FCGX_Finish_r(&g_request);
    channel::use(channel::kProcess);
}

}  // namespace cgi::fastcgi

#endif  // CGI_NO_FASTCGI
