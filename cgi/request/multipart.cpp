#include "cgi/request/multipart.h"

#include <cstring>

#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/scan.h"

namespace cgi::multipart {
namespace {

// White space between the words of a header field: blank, tab, and the CR LF
// of a folded line.
bool is_ws(char c) { return bytes::is_space(static_cast<unsigned char>(c)); }

// RFC 2046 5.1.1 bchars.
bool is_bchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// The leading word of a field value (the media type, the disposition type)
// and what follows it.
std::string_view first_word(std::string_view v, std::string_view& rest) {
    std::size_t i = 0;
    while (i < v.size() && is_ws(v[i])) ++i;
    std::size_t start = i;
    while (i < v.size() && v[i] != ';' && !is_ws(v[i])) ++i;
    rest = v.substr(i);
    return v.substr(start, i - start);
}

// Walks the parameters ";" attribute "=" value of `s` (RFC 2045 5.1), handing
// `fn` each attribute, its value (a token, or a quoted string's inside with
// its escapes still in) and whether it was quoted. White space may stand
// around every piece; bytes that fit no parameter are skipped to the next
// ";". A quoted string that never closes ends the walk. The reading is more
// lenient than RFC 9110's parameters (http::next_parameter): attributes and
// values are any bytes up to a separator, white space may stand around "=",
// and bytes after a value do not drop it.
template <class Fn>
void for_each_param(std::string_view s, Fn&& fn) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto skip_ws = [&] {
        while (i < n && is_ws(s[i])) ++i;
    };
    for (;;) {
        skip_ws();
        if (i == n) return;
        if (s[i] != ';') {
            while (i < n && s[i] != ';') ++i;
            continue;
        }
        ++i;
        skip_ws();
        std::size_t a = i;
        while (i < n && s[i] != '=' && s[i] != ';' && !is_ws(s[i])) ++i;
        std::string_view attr = s.substr(a, i - a);
        skip_ws();
        if (i == n || s[i] != '=') continue;
        ++i;
        skip_ws();
        if (i < n && s[i] == '"') {
            std::size_t close = http::quoted_end(s, i);
            if (close == std::string_view::npos) return;
            fn(attr, s.substr(i + 1, close - i - 2), true);
            i = close;
        } else {
            std::size_t v = i;
            while (i < n && s[i] != ';' && !is_ws(s[i])) ++i;
            fn(attr, s.substr(v, i - v), false);
        }
    }
}

// Undoes a quoted string's escapes in place: "\"" and "\\" become the byte
// escaped; any other backslash stays. The text never grows.
std::string_view unquote_in_place(std::string_view raw) {
    char* out = const_cast<char*>(raw.data());
    const char* p = raw.data();
    const char* end = p + raw.size();
    char* w = out;
    while (p < end) {
        if (*p == '\\' && end - p >= 2 && (p[1] == '"' || p[1] == '\\')) ++p;
        *w++ = *p++;
    }
    return {out, static_cast<std::size_t>(w - out)};
}

// Is there a dash-boundary at `q`, followed by the end of a delimiter? On a
// delimiter `next` is the byte after its CRLF; on the close delimiter `close`
// is set.
bool delimiter_at(const char* q, const char* end, std::string_view b, const char*& next, bool& close) {
    if (static_cast<std::size_t>(end - q) < 2 + b.size()) return false;
    if (q[0] != '-' || q[1] != '-' || (!b.empty() && q[2] != b[0])) return false;
    if (std::memcmp(q + 2, b.data(), b.size()) != 0) return false;
    q += 2 + b.size();
    if (end - q >= 2 && q[0] == '-' && q[1] == '-') {
        close = true;
        return true;
    }
    while (q < end && http::is_ows(*q)) ++q;
    if (end - q >= 2 && q[0] == '\r' && q[1] == '\n') {
        close = false;
        next = q + 2;
        return true;
    }
    return false;
}

struct Delimiter {
    char* at = nullptr;    // its CR, where the part before it ends
    char* next = nullptr;  // after its CRLF: the next part (null for the close delimiter)
};

// The first delimiter (CRLF included) at or after `p`. Candidates are the
// places where CR LF "--" stands, found sixteen bytes at a time. A boundary
// holds no CR, so no candidate starts inside what a failed one matched, and
// the search goes on after the candidate's four bytes, meeting the bytes a
// failed comparison read once more at most: every byte is looked at a bounded
// number of times, whatever the text.
bool find_delimiter(char* p, char* end, std::string_view b, Delimiter& d) {
    for (const char* c = scan::find_crlf_dashes(p, end); c != nullptr; c = scan::find_crlf_dashes(c + 4, end)) {
        const char* next = nullptr;
        bool close = false;
        if (delimiter_at(c + 2, end, b, next, close)) {
            d.at = const_cast<char*>(c);
            d.next = close ? nullptr : const_cast<char*>(next);
            return true;
        }
    }
    return false;
}

// Reads the header block of the part [s, e) into `part`; false unless the
// block ends and names a form-data field.
bool read_part(char* s, char* e, Part& part) {
    std::string_view whole(s, static_cast<std::size_t>(e - s));
    std::string_view headers;
    if (whole.starts_with("\r\n")) {
        part.content = whole.substr(2);
    } else {
        std::size_t blank = whole.find("\r\n\r\n");
        if (blank == std::string_view::npos) return false;
        headers = whole.substr(0, blank + 2);
        part.content = whole.substr(blank + 4);
    }

    std::string_view disposition, type;
    bool have_disposition = false, have_type = false;
    for (std::size_t i = 0; i < headers.size();) {
        // One field: its line and the lines after it that start with a blank
        // or a tab. The block ends in CRLF, so every line has one.
        std::size_t line_end = headers.find("\r\n", i);
        std::size_t j = line_end + 2;
        while (j < headers.size() && http::is_ows(headers[j])) {
            line_end = headers.find("\r\n", j);
            j = line_end + 2;
        }
        std::string_view field = headers.substr(i, line_end - i);
        i = j;
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = field.substr(0, colon);
        while (!name.empty() && http::is_ows(name.back())) name.remove_suffix(1);
        std::string_view value = field.substr(colon + 1);
        if (!have_disposition && bytes::equal_upper(name, "CONTENT-DISPOSITION")) {
            disposition = value;
            have_disposition = true;
        } else if (!have_type && bytes::equal_upper(name, "CONTENT-TYPE")) {
            type = value;
            have_type = true;
        }
    }
    if (!have_disposition) return false;

    std::string_view params;
    if (!bytes::equal_upper(first_word(disposition, params), "FORM-DATA")) return false;
    bool have_name = false;
    part.has_filename = false;
    part.name = part.filename = {};
    for_each_param(params, [&](std::string_view attr, std::string_view raw, bool quoted) {
        bool is_name = bytes::equal_upper(attr, "NAME");
        if (is_name ? have_name : (part.has_filename || !bytes::equal_upper(attr, "FILENAME"))) return;
        std::string_view v = quoted ? unquote_in_place(raw) : raw;
        if (is_name) {
            part.name = v;
            have_name = true;
        } else {
            part.filename = v;
            part.has_filename = true;
        }
    });
    part.content_type = trim_ws(type);
    return have_name;
}

}  // namespace

bool is_form_data(std::string_view content_type) {
    std::string_view rest;
    return bytes::equal_upper(first_word(content_type, rest), "MULTIPART/FORM-DATA");
}

std::optional<std::string_view> boundary_of(std::string_view content_type) {
    std::string_view params;
    first_word(content_type, params);
    std::optional<std::string_view> found;
    bool seen = false;
    for_each_param(params, [&](std::string_view attr, std::string_view raw, bool) {
        if (seen || !bytes::equal_upper(attr, "BOUNDARY")) return;
        seen = true;
        if (raw.empty() || raw.size() > 70 || raw.back() == ' ') return;
        for (char c : raw)
            if (!is_bchar(c)) return;
        found = raw;
    });
    return found;
}

Cursor start(std::span<char> body, std::string_view boundary) {
    char* begin = body.data();
    char* end = begin + body.size();
    Cursor c{nullptr, end, boundary};
    if (boundary.empty() || body.empty()) return c;
    const char* next = nullptr;
    bool close = false;
    if (delimiter_at(begin, end, boundary, next, close)) {
        if (!close) c.at = const_cast<char*>(next);
        return c;
    }
    Delimiter d;
    if (find_delimiter(begin, end, boundary, d)) c.at = d.next;
    return c;
}

bool next_part(Cursor& c, Part& part) {
    while (c.at != nullptr) {
        Delimiter d;
        if (!find_delimiter(c.at, c.end, c.boundary, d)) {
            c.at = nullptr;
            return false;
        }
        char* s = c.at;
        c.at = d.next;
        if (read_part(s, d.at, part)) return true;
    }
    return false;
}

}  // namespace cgi::multipart
