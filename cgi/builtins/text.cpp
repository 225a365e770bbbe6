/*
 * Joins, trims, upper-cases and escapes text for programs. The trims return views and the rest
 * return new strings, with the byte rules for trimming and escaping left to the bytes and encode
 * helpers.
 */
#include "cgi/builtins/text.h"

#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/encode.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"

namespace cgi {

std::string join(std::initializer_list<Arg> parts, Site at) {
    // An operator belongs to the routine that executes it: it moves that
    // routine's current line and opens no level of its own.
    MOVELINE(at);
    // The first pass checks and measures before anything is copied, so a missing part raises with
    // no text built; "ab" and "c" give a total of 3.
    std::size_t total = 0;
    for (const Arg& p : parts) {
        if (!p) RAISE({.GenCode = kGenArgument, .SubCode = kSubJoin, .Operation = "+"});
        total += p->size();
    }
    std::string out;
    os::reserve_filled(out, total);
    for (const Arg& p : parts) out.append(*p);
    return out;
}

std::string_view RTRIM(std::string_view s, Site at) {
    CGI_BUILTIN("RTRIM", at);
    // The result is a view that owns no bytes, so a caller must not keep it past the text it
    // refers to.
    return bytes::rtrim(s);
}

std::string_view LTRIM(std::string_view s, Site at) {
    CGI_BUILTIN("LTRIM", at);
    return bytes::ltrim(s);
}

std::string UPPER(std::string_view s, Site at) {
    CGI_BUILTIN("UPPER", at);
    std::string out(s);
    // Without the unsigned cast, byte 0xE9 would reach the helper as -23 instead of 233 where char
    // is signed.
    for (char& c : out) c = static_cast<char>(bytes::upper(static_cast<unsigned char>(c)));
    return out;
}

std::string HTMLESCAPE(std::string_view s, Site at) {
    CGI_BUILTIN("HTMLESCAPE", at);
    std::string out;
    os::reserve_filled(out, s.size());
    bytes::append_html_escaped(out, s);
    return out;
}

std::string URLENCODE(std::string_view s, Site at) {
    CGI_BUILTIN("URLENCODE", at);
    std::string out;
    encode::append_url_component(out, s);
    return out;
}

std::string JSONESCAPE(std::string_view s, Site at) {
    CGI_BUILTIN("JSONESCAPE", at);
    std::string out;
    encode::append_json_string(out, s);
    return out;
}

}  // namespace cgi
