// The request's headers and CGI variables, typed (RFC 3875 4.1), and the
// Content-Type media type parsed (RFC 9110 8.3.1). The same in CGI and FastCGI
// mode: everything is read from the request's variables through GETENV. Views
// stay valid until the next INITCGI. Nothing here raises for what a visitor sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cgi {

// A request header by its field name (RFC 3875 4.1.18: HTTP_ and the name
// upper-cased, "-" as "_"; ASCII case ignored); Content-Type and
// Content-Length are CONTENT_TYPE and CONTENT_LENGTH. Empty when absent.
std::string_view HEADER(std::string_view name);

// A media type (RFC 9110 8.3.1): type "/" subtype, then parameters
// (RFC 9110 5.6.6), each a token "=" a token or a quoted string (5.6.4).
struct MediaType {
    bool valid = false;    // type and subtype are tokens; false leaves every field empty
    std::string essence;   // "type/subtype", lower-cased
    std::string charset;   // the first charset parameter, lower-cased; empty when none
    std::string boundary;  // the first boundary parameter, as sent; empty when none
    std::vector<std::pair<std::string, std::string>> parameters;  // in order, names lower-cased, quoting undone
};
// Parses a Content-Type value: blanks and tabs around parts dropped; a
// parameter that is no token "=" value is skipped to the next ";" outside a
// quoted string; an unclosed quoted string ends the parameters.
MediaType PARSEMEDIATYPE(std::string_view text);
// The request's Content-Type, parsed.
const MediaType& CONTENTTYPE();

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// The CGI variables of the request (RFC 3875 4.1), typed.
struct RequestVariables {
    Method method = Method::Other;  // REQUEST_METHOD matched exactly (so "POSTX" and "get" are Other)
    std::string_view method_text;   // REQUEST_METHOD as sent
    std::string_view path_info;  // PATH_INFO: empty, or beginning with "/" (anything else is taken as empty and logged)
    std::vector<std::string_view>
        segments;                   // path_info after its "/" split on "/", empty ones kept; "." and ".." as they are
    std::string_view script_name;   // SCRIPT_NAME
    std::string_view query_string;  // QUERY_STRING, raw
    std::string_view remote_addr;   // REMOTE_ADDR
    std::optional<std::uint16_t> remote_port;  // REMOTE_PORT, absent unless 0 to 65535 in digits
    std::string_view server_name;              // SERVER_NAME
    std::optional<std::uint16_t> server_port;  // SERVER_PORT, likewise
    bool https = false;                        // HTTPS is "on" (ASCII case ignored), or REQUEST_SCHEME is "https"
    std::string scheme;              // REQUEST_SCHEME lower-cased; when unset "https" or "http" as `https` says
    std::string_view remote_user;    // REMOTE_USER
    std::string_view auth_type;      // AUTH_TYPE
    std::string_view document_root;  // DOCUMENT_ROOT
};
// The method a REQUEST_METHOD text names, exactly (RFC 9110 9.1: case-sensitive).
Method PARSEMETHOD(std::string_view text);
// The request's CGI variables, read when first asked for after INITCGI.
const RequestVariables& REQUESTVARIABLES();

}  // namespace cgi
