// The request body as it arrived: the same bytes in CGI and FastCGI mode,
// whatever its content type.
//
// INITCGI reads the body once, for a request whose method starts with POST
// (its own test) or is exactly PUT, PATCH or DELETE: up to the length
// CONTENT_LENGTH announces (RFC 3875 4.1.2, 4.2), within the body limit
// (cgi/request/limits.h). The form table and the multipart parts of a POST
// are decoded from these same bytes.
#pragma once

#include <string_view>

namespace cgi {

// The body INITCGI read, byte for byte; empty for a request without one and
// before INITCGI. Valid until the next INITCGI (under FastCGI: until the
// request ends).
std::string_view REQUESTBODY();
// Does `method` carry a body INITCGI reads (starts with POST, or PUT, PATCH, DELETE)?
bool HASBODY(std::string_view method);

}  // namespace cgi
