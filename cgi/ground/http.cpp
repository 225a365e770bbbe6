/*
 * Reads the grammar of header values and turns a length text into a byte count. next_parameter
 * takes one step per call and moves the caller's position, using quoted_end to delimit quoted
 * values and find_unquoted to pass over bad bytes. The views it hands out point into the text it
 * was given.
 */
#include "cgi/ground/http.h"

#include <cmath>

#include "cgi/ground/bytes_internal.h"

namespace cgi::http {

bool is_token(std::string_view s) { return !s.empty() && token_end(s, 0) == s.size(); }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

bool is_field_text(std::string_view s) {
    for (char c : s)
        if (!is_field_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

void append_lower(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    for (char c : s) out.push_back(lower(c));
}

std::string lowered(std::string_view s) {
    std::string out;
    append_lower(out, s);
    return out;
}

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::size_t quoted_end(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '"') return i + 1;
        // Skips the escaped byte, so \" does not close the string; a backslash at the very end
        // leaves it unclosed.
        if (s[i] == '\\') ++i;
    }
    return std::string_view::npos;
}

void append_unquoted(std::string& out, std::string_view q) {
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\') ++i;
        out.push_back(q[i]);
    }
}

std::size_t find_unquoted(std::string_view s, std::size_t i, char c) {
    while (i < s.size() && s[i] != c) {
        if (s[i] != '"') {
            ++i;
            continue;
        }
        i = quoted_end(s, i);
        if (i == std::string_view::npos) return s.size();
    }
    return i;
}

// Every step but End moves i forward, so a caller's loop ends; p is set only for Step::Parameter.
// With ;q="a;b";x=1 and i at 0, p becomes q and "a;b" with its quotes, and i becomes 8, the second
// separator.
Step next_parameter(std::string_view s, std::size_t& i, Parameter& p) {
    auto malformed = [&](std::size_t at) {
        i = find_unquoted(s, at, ';');
        return Step::Malformed;
    };
    std::size_t j = skip_ows(s, i);
    if (j == s.size()) {
        i = j;
        return Step::End;
    }
    if (s[j] != ';') return malformed(j);
    j = skip_ows(s, j + 1);
    if (j == s.size() || s[j] == ';') {
        i = j;
        return Step::Empty;
    }
    std::size_t name_end = token_end(s, j);
    if (name_end == j || name_end == s.size() || s[name_end] != '=') return malformed(name_end);
    std::size_t v = name_end + 1;
    std::size_t v_end = v < s.size() && s[v] == '"' ? quoted_end(s, v) : token_end(s, v);
    // npos means the quote never closes, and v_end == v an empty value. After an unclosed quote
    // the rest of the text is passed over.
    if (v_end == std::string_view::npos || v_end == v) return malformed(v);
    std::size_t after = skip_ows(s, v_end);
    if (after < s.size() && s[after] != ';') return malformed(after);
    p = {s.substr(j, name_end - j), s.substr(v, v_end - v)};
    i = after;
    return Step::Parameter;
}

double content_length_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && bytes::is_space(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    double value = 0;
    bool point = false;
    int k = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        // For 12.5x the digits before the point build 12, the 5 adds 5 / 10, and x ends the loop.
        if (point)
            value += (c - '0') / std::pow(10.0, ++k);
        else
            value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    return value == 0 ? 0.0 : value;  // no negative zero
}

std::size_t body_count(double length) {
    // The count is the truncated length taken as a signed 32-bit number.
    std::int32_t n = 0;
    // Converting a double outside the 64-bit range is undefined, so such lengths, infinity
    // included, skip the cast and count as 0.
    if (std::fabs(length) < 9223372036854775808.0) {
        auto whole = static_cast<std::int64_t>(std::trunc(length));
        // Keeps the low 32 bits: 4294967301 becomes 5, while 2147483648 turns negative and so
        // gives 0 below.
        n = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
    }
    return n < 1 ? 0 : static_cast<std::size_t>(n);
}

std::size_t content_length_count(std::string_view text) { return body_count(content_length_number(text)); }

}  // namespace cgi::http
