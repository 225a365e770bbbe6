// The cookie page's fixed start: status, content type, the cookie it sets,
// the two empty lines and the title line, as the program writes them.
#pragma once

#include <string_view>

namespace testing_support {

inline constexpr std::string_view kPageHead =
    "Status: 200 OK\r\n"
    "Content-type: text/html\r\n"
    "SET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT\r\n"
    "\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n";

}  // namespace testing_support
