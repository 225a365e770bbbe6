// The Authorization header (RFC 9110 11.6.2, HTTP_AUTHORIZATION): Basic
// credentials (RFC 7617), a Bearer token (RFC 6750) or another scheme's text,
// and a comparison for secrets whose time does not depend on where they
// differ. Digest and any scheme the server checks itself stay with the
// server, which names the user in REMOTE_USER. Apache passes the header to
// a CGI only with "CGIPassAuth On". A visitor's header never raises.
#pragma once

#include <string>
#include <string_view>

namespace cgi {

enum class AuthScheme {
    None,     // no Authorization header, or an empty one
    Basic,    // user and password decoded
    Bearer,   // the token
    Other,    // another scheme: its name and the text after it
    Invalid,  // no auth-scheme, or Basic or Bearer whose credentials do not parse; `problem` says why
};

struct Authorization {
    AuthScheme scheme = AuthScheme::None;
    std::string name;      // the scheme's name as sent (empty for None)
    std::string user;      // Basic: the user-id, the bytes before the first ':'
    std::string password;  // Basic: every byte after the first ':', colons included
    std::string token;     // Bearer: the b64token as sent
    std::string text;      // Other: what follows the scheme and its blanks, as sent
    std::string problem;   // Invalid: "not an auth-scheme", "not Basic credentials" or "not a Bearer token"
};

// Parses one Authorization value (RFC 9110 11.4: scheme, 1*SP, token68 or
// parameters; scheme names compared ignoring ASCII case; OWS around the
// value dropped). A scheme that is no token, or is followed by anything but
// spaces (a TAB, a ":"), is Invalid ("not an auth-scheme"), so "Basic:..." is
// never another scheme. Basic takes strict base64 (RFC 4648 4: padded,
// standard alphabet, and canonical, 3.5: the bits a padded group leaves are
// zero) of user-id ":" password (RFC 7617 2); Bearer takes one b64token
// (RFC 6750 2.1).
Authorization PARSEAUTHORIZATION(std::string_view value);
// PARSEAUTHORIZATION of the request's HTTP_AUTHORIZATION (None when absent).
Authorization AUTHORIZATION();
// Are `given` and `expected` the same bytes? Takes time that depends on
// their lengths only, never on their contents or where they first differ,
// for comparing credentials and tokens with a stored secret.
bool SAMESECRET(std::string_view given, std::string_view expected);

}  // namespace cgi
