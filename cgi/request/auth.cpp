#include "cgi/request/auth.h"

#include <cstdint>

#include "cgi/builtins/platform.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"

namespace cgi {
namespace {

// The value of a base64 digit (RFC 4648 4), -1 for any other byte.
int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes strict base64 into `out`: a multiple of four bytes, '=' only as the
// last one or two. False for anything else.
bool decode_base64(std::string_view in, std::string& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.clear();
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t v = 0;
        int digits = (i + 4 == in.size()) ? 4 - static_cast<int>(pad) : 4;
        for (int k = 0; k < 4; ++k) {
            int d = k < digits ? base64_digit(static_cast<unsigned char>(in[i + k])) : 0;
            if (d < 0) return false;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // RFC 4648 3.5: the bits a padded group leaves unused are zero (one
        // encoding per byte string).
        if ((digits == 2 && (v & 0xFFFF) != 0) || (digits == 3 && (v & 0xFF) != 0)) return false;
        out.push_back(static_cast<char>(v >> 16));
        if (digits > 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (digits > 3) out.push_back(static_cast<char>(v & 0xff));
    }
    return true;
}

// b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=" (RFC 6750 2.1).
bool is_b64token(std::string_view t) {
    std::size_t i = 0;
    for (; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c == '+' || c == '/';
        if (!ok) break;
    }
    if (i == 0) return false;
    while (i < t.size() && t[i] == '=') ++i;
    return i == t.size();
}

}  // namespace

Authorization PARSEAUTHORIZATION(std::string_view value) {
    Authorization a;
    value = http::trim_ows(value);
    if (value.empty()) return a;
    // RFC 9110 11.4: auth-scheme [ 1*SP ( token68 / #auth-param ) ]; the
    // scheme is a token, and only spaces follow it.
    std::size_t sp = 0;
    while (sp < value.size() && http::is_tchar(static_cast<unsigned char>(value[sp]))) ++sp;
    a.name.assign(value.substr(0, sp));
    if (sp == 0 || (sp < value.size() && value[sp] != ' ')) {
        a.scheme = AuthScheme::Invalid;
        a.problem = "not an auth-scheme";
        return a;
    }
    while (sp < value.size() && value[sp] == ' ') ++sp;
    std::string_view rest = value.substr(sp);
    if (bytes::equal_upper(a.name, "BASIC")) {
        std::string decoded;
        std::size_t colon = std::string_view::npos;
        if (decode_base64(rest, decoded)) colon = decoded.find(':');
        if (colon == std::string::npos) {
            a.scheme = AuthScheme::Invalid;
            a.problem = "not Basic credentials";
            return a;
        }
        a.scheme = AuthScheme::Basic;
        a.user = decoded.substr(0, colon);
        a.password = decoded.substr(colon + 1);
        return a;
    }
    if (bytes::equal_upper(a.name, "BEARER")) {
        if (!is_b64token(rest)) {
            a.scheme = AuthScheme::Invalid;
            a.problem = "not a Bearer token";
            return a;
        }
        a.scheme = AuthScheme::Bearer;
        a.token.assign(rest);
        return a;
    }
    a.scheme = AuthScheme::Other;
    a.text.assign(rest);
    return a;
}

Authorization AUTHORIZATION() { return PARSEAUTHORIZATION(GETENV("HTTP_AUTHORIZATION")); }

bool SAMESECRET(std::string_view given, std::string_view expected) {
    // Every byte of `given` is compared, against `expected` wrapped around,
    // and the differences are gathered without a branch on them; an empty
    // secret is compared with itself so that the loop shape stays the same.
    std::string_view against = expected.empty() ? given : expected;
    std::uint64_t diff = static_cast<std::uint64_t>(given.size() ^ expected.size());
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(against[i % against.size()]);
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ volatile("" : "+r"(diff));
    return diff == 0;
}

}  // namespace cgi
