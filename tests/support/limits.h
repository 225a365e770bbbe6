// What a request over a limit is answered with, written out byte for byte,
// and the default body limit, as the README states them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// The body limit of every program that sets none: 10 MiB.
inline constexpr std::size_t kBodyLimit = 10485760;
inline const std::string kBodyLimitText = "10485760";

// The whole answer to a body (or field count, part count, field) over its limit.
inline constexpr std::string_view kAnswer413 =
    "Status: 413 Content Too Large\r\n"
    "Content-type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD><BODY>The request is larger than this program "
    "accepts.</BODY></HTML>\r\n";
// The whole answer to a cookie header over its limit.
inline constexpr std::string_view kAnswer431 =
    "Status: 431 Request Header Fields Too Large\r\n"
    "Content-type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>431 Request Header Fields Too Large</TITLE></HEAD><BODY>The request's cookies are larger "
    "than this program accepts.</BODY></HTML>\r\n";

// The log line of a refusal by `program`: `what` ("body bytes", "fields",
// "parts", "field bytes", "cookie header bytes"), how much, the limit.
inline std::string refusal_line(std::string_view program, std::string_view status, std::string_view what,
                                std::size_t size, std::size_t limit) {
    return std::string(program) + ": request refused (" + std::string(status) + "): " + std::string(what) + " " +
           std::to_string(size) + ", limit " + std::to_string(limit) + "\n";
}
inline std::string refusal_413(std::string_view program, std::string_view what, std::size_t size, std::size_t limit) {
    return refusal_line(program, "413 Content Too Large", what, size, limit);
}

}  // namespace testing_support
