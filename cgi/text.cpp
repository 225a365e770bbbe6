/*
 * Trims, compares, escapes, joins and formats byte texts by their length, so a NUL is an ordinary
 * byte. The rules in bytes leave the call trace alone; the built-ins open a trace level and then
 * apply them. The trimming functions return views into the caller's bytes, which must outlive the
 * result.
 */
#include "cgi/text.h"

#include "cgi/failure.h"

namespace cgi {
namespace bytes {

std::string_view rtrim(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

std::string_view ltrim(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

bool equal_upper(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_blank(std::string_view s) {
    for (char c : s)
        if (!is_space(static_cast<unsigned char>(c))) return false;
    return true;
}

void append_html_escaped(std::string& out, std::string_view s) {
    // start marks the first byte not yet copied, so a plain run goes out in one append: for a<b, i
    // = 1 appends a and the entity, start becomes 2, and the append after the loop adds b.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string_view entity;
        switch (s[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            // This continues the for loop, not the switch, so a plain byte skips the appends and
            // stays in the pending run.
            default: continue;
        }
        out.append(s.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(s.substr(start));
}

std::string_view decimal_into(char (&buf)[24], unsigned long n) {
    // Digits come out lowest first, hence the filling from the end; a 64-bit value needs at most
    // 20 of the 24 bytes.
    std::size_t i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return std::string_view(buf + i, sizeof buf - i);
}

std::string decimal(unsigned long n) {
    char buf[24];
    return std::string(decimal_into(buf, n));
}

}  // namespace bytes

std::string join(std::initializer_list<Arg> parts, Site at) {
    // An operator belongs to the routine that executes it: it moves that
    // routine's current line and opens no level of its own.
    MOVELINE(at);
    // Summing first raises on a missing part before anything is copied, and lets the second pass
    // append without growing the string.
    std::size_t total = 0;
    for (const Arg& p : parts) {
        if (!p) RAISE({.GenCode = kGenArgument, .SubCode = kSubJoin, .Operation = "+"});
        total += p->size();
    }
    std::string out;
    out.reserve(total);
    for (const Arg& p : parts) out.append(*p);
    return out;
}

std::string_view RTRIM(std::string_view s, Site at) {
    CGI_BUILTIN("RTRIM", at);
    return bytes::rtrim(s);
}

std::string_view LTRIM(std::string_view s, Site at) {
    CGI_BUILTIN("LTRIM", at);
    return bytes::ltrim(s);
}

std::string UPPER(std::string_view s, Site at) {
    CGI_BUILTIN("UPPER", at);
    std::string out(s);
    for (char& c : out) c = static_cast<char>(bytes::upper(static_cast<unsigned char>(c)));
    return out;
}

std::string HTMLESCAPE(std::string_view s, Site at) {
    CGI_BUILTIN("HTMLESCAPE", at);
    std::string out;
    out.reserve(s.size());
    bytes::append_html_escaped(out, s);
    return out;
}

}  // namespace cgi
