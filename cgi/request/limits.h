// Limits on what one request may make the program hold, checked by INITCGI
// before it keeps any of it.
//
// The body limit holds for every program; the others hold only once a
// program sets them (through RUN, cgi/startup/run.h, or SETLIMITS before
// INITCGI). A request over a limit is no failure: INITCGI answers it with
// 413 Content Too Large (431 Request Header Fields Too Large for the cookie
// header, RFC 6585 5) and a one-line page, writes one line to the server's
// log, drops the rest of the body unkept (read to its announced length: the
// channel's discard) and ends the request (QUIT): exit status 0 as a CGI,
// the next request under FastCGI.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace cgi {

// The body limit unless a program sets another: 10 MiB.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{10} << 20;

struct RequestLimits {
    // Bytes of body a request may announce (CONTENT_LENGTH, truncated to a signed 32-bit count).
    std::size_t body = kDefaultBodyLimit;
    // Form fields: pairs of the query string or urlencoded body, or named multipart parts.
    std::optional<std::size_t> fields{};
    // Named parts of a multipart/form-data body.
    std::optional<std::size_t> parts{};
    // Bytes of one field: a pair's name, "=" and value as sent, or a part's content.
    std::optional<std::size_t> field_size{};
    // Bytes of the cookie header (HTTP_COOKIE).
    std::optional<std::size_t> cookie_header{};
};

// The answers to a request over a limit: status line, type, blank line, one line of page.
inline constexpr std::string_view kTooLargeAnswer =
    "Status: 413 Content Too Large\r\nContent-type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD><BODY>The request is larger than this program accepts.</BODY></HTML>\r\n";
inline constexpr std::string_view kHeaderTooLargeAnswer =
    "Status: 431 Request Header Fields Too Large\r\nContent-type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>431 Request Header Fields Too Large</TITLE></HEAD><BODY>The request's cookies are larger than this program accepts.</BODY></HTML>\r\n";

// Makes `limits` the limits INITCGI checks from now on, for every request.
void SETLIMITS(const RequestLimits& limits);
// The limits in force (the defaults until SETLIMITS).
const RequestLimits& REQUESTLIMITS();

}  // namespace cgi
