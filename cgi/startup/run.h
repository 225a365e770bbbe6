// Program start-up: one request as a CGI, or request after request as a
// FastCGI application, in a sandboxed process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "cgi/request/limits.h"

namespace cgi {

// A TCP destination: a numeric address (IPv4 or IPv6, never a host name) and a port.
struct TcpDestination {
    std::string_view address;
    std::uint16_t port = 0;
};

// The sandbox a program describes: what it may do besides answering the
// request. Each field grants one kind of access and the system calls it
// needs; what the kernel cannot confine to its paths or ports is not granted
// (the start-up line says so). Fields may be added: name them when setting.
struct Sandbox {
    std::vector<std::string_view> reads{};           // regular files it reads
    std::vector<std::string_view> reads_beneath{};   // folders beneath which it reads (Landlock)
    std::vector<std::string_view> writes_beneath{};  // folders beneath which it creates, writes and removes
                                                     // files, none of them executable (Landlock); reads too
    std::vector<TcpDestination> connects{};          // TCP destinations (TCPCONNECT; Landlock 4, mseal)
    std::vector<std::string_view> unix_sockets{};    // connected before the filter (UNIXSOCKET)
    bool unconfined = false;  // no sandbox at all: the program says so itself (the line is written)
    bool required = false;    // a layer it needs missing: a log line and exit status 1, no request served
    bool quiet = false;       // no start-up line (also the build's CGI_SANDBOX_QUIET)
};

// Prepares the process and runs `entry` (which ends with QUIT): once, as a
// CGI, or, when descriptor 0 is a listening socket, once per FastCGI request
// until the server stops sending them, in the sandbox `sandbox` describes.
// Returns the exit status. When a kernel facility it needs is missing, one
// line on standard error names what is not granted.
//
// HTTP_PROXY (any case) leaves the process environment before `entry` first
// runs, and each FastCGI request's parameters: a client's "Proxy:" header
// arrives under that name and would pass for a proxy setting (httpoxy).
int RUN(void (*entry)(), const Sandbox& sandbox);
// As RUN, INITCGI checking `limits` (cgi/request/limits.h) for every request.
int RUN(void (*entry)(), const Sandbox& sandbox, const RequestLimits& limits);
// As RUN with the sandbox that reads the files `reads` and nothing else: it
// may read those files (resolved now; in FastCGI mode a name that is a link
// grants beneath the folder of the file it leads to, so that a replaced file
// is read anew) and no other, write, create or remove no file, open no
// socket and start no program. RUN(entry, {"UNO"}) is RUN(entry, {.reads = {"UNO"}}).
// (A template only so that a designated list, which g++ 12 also tries as a
// list of names, goes to the Sandbox form, which wins the tie.)
template <class = void>
int RUN(void (*entry)(), std::initializer_list<std::string_view> reads = {}) {
    return RUN(entry, Sandbox{.reads = {reads.begin(), reads.end()}});
}
// As above, INITCGI checking `limits` for every request.
template <class = void>
int RUN(void (*entry)(), std::initializer_list<std::string_view> reads, const RequestLimits& limits) {
    return RUN(entry, Sandbox{.reads = {reads.begin(), reads.end()}}, limits);
}

}  // namespace cgi
