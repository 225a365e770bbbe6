/*
 * Trims, tests, escapes and formats byte texts. The trimming functions return views into the
 * caller's bytes, so a result is good only while its source lives; escaping appends to the
 * caller's string.
 */
#include "cgi/ground/bytes_internal.h"

#include "cgi/ground/http.h"

namespace cgi::bytes {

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

std::string_view strip_line_ends(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Upper-cased or lower-cased, the same pairs of bytes meet: the rule is http::equal_ci's.
bool equal_upper(std::string_view a, std::string_view b) { return http::equal_ci(a, b); }

bool is_blank(std::string_view s) {
    for (char c : s)
        if (!is_space(static_cast<unsigned char>(c))) return false;
    return true;
}

void append_html_escaped(std::string& out, std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string_view entity;
        switch (s[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&#39;";
                break;
            default:
                continue;
        }
        // Flushes the plain run before the entity: for a<b this appends a, then &lt;, and start
        // moves to b, which the append after the loop writes.
        out.append(s.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(s.substr(start));
}

// Fills buf from its end, lowest digit first: 305 puts 5 at index 23, 0 at 22 and 3 at 21. The
// view points into buf and has no terminating NUL.
std::string_view decimal_into(char (&buf)[24], unsigned long n) {
    std::size_t i = sizeof buf;
    // The body runs before the test, so zero still yields one digit.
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

}  // namespace cgi::bytes
