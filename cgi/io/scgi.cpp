#include "cgi/io/scgi.h"

#include <cstring>

namespace cgi::scgi {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

Header bad() {
    Header h;
    h.status = Status::Bad;
    return h;
}

// The pairs of a whole netstring's content into `h`; false when the content
// breaks a rule (see parse_header).
bool read_pairs(std::string_view content, Header* h) {
    // Every name and every value ends with a NUL, so the content does too.
    if (content.empty() || content.back() != '\0') return false;
    const char* p = content.data();
    const char* const end = p + content.size();
    bool have_scgi = false;
    while (p < end) {
        const char* name_end = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
        if (name_end == p) return false;  // an empty name
        const char* value = name_end + 1;
        if (value == end) return false;  // a name without a value
        const char* value_end =
            static_cast<const char*>(std::memchr(value, '\0', static_cast<std::size_t>(end - value)));
        const std::string_view name(p, static_cast<std::size_t>(name_end - p));
        const std::string_view val(value, static_cast<std::size_t>(value_end - value));
        if (h->pairs.empty()) {
            // CONTENT_LENGTH comes first, decimal digits that fit a size_t.
            if (name != "CONTENT_LENGTH" || val.empty()) return false;
            std::size_t n = 0;
            for (char c : val) {
                if (!is_digit(c)) return false;
                const auto d = static_cast<std::size_t>(c - '0');
                if (n > (SIZE_MAX - d) / 10) return false;
                n = n * 10 + d;
            }
            h->content_length = n;
        } else if (!have_scgi && name == "SCGI") {
            // The first SCGI pair, the one a lookup finds, says version 1.
            if (val != "1") return false;
            have_scgi = true;
        }
        h->pairs.push_back({name, val});
        p = value_end + 1;
    }
    return have_scgi;
}

}  // namespace

Header parse_header(std::string_view buffer, std::size_t max_length) {
    // The length: digits without a leading zero, Bad as soon as they pass
    // max_length; Incomplete until the ':' arrives. A leading zero is Bad at
    // once: either more digits follow or the length is 0, and an empty
    // content has no CONTENT_LENGTH.
    Header h;
    if (buffer.empty()) return h;
    if (buffer[0] == '0' || !is_digit(buffer[0])) return bad();
    std::size_t length = 0, i = 0;
    for (;; ++i) {
        if (i == buffer.size()) return h;
        const char c = buffer[i];
        if (c == ':') break;
        if (!is_digit(c)) return bad();
        const auto d = static_cast<std::size_t>(c - '0');
        if (d > max_length || length > (max_length - d) / 10) return bad();
        length = length * 10 + d;
    }
    // The content and its comma; nothing of it is judged before it is whole.
    const std::size_t start = i + 1;
    if (buffer.size() - start <= length) return h;
    if (buffer[start + length] != ',') return bad();
    if (!read_pairs(buffer.substr(start, length), &h)) return bad();
    h.status = Status::Done;
    h.size = start + length + 1;
    return h;
}

}  // namespace cgi::scgi
