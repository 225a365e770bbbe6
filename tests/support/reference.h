// The reference decoder: slow, straightforward forms of the decoding rules
// that the tests and the fuzz targets hold the library against. Written for
// clarity, not speed: byte by byte, linear scans, no index.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::ref {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string upper(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(upper(c));
    return out;
}

inline bool is_lead_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string rtrim(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

inline std::string ltrim(std::string_view s) {
    while (!s.empty() && is_lead_space(s.front())) s.remove_prefix(1);
    return std::string(s);
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One-pass URL decoding: "+" is a blank; "%" takes the (at most) two bytes
// after it and stands for the byte their hexadecimal digits make (others
// skipped), modulo 256. Output bytes are never decoded again.
inline std::string clean(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
            i += 1;
        } else if (c == '%') {
            unsigned v = 0;
            std::size_t j = i + 1;
            for (; j < in.size() && j <= i + 2; ++j) {
                int d = hex_digit(in[j]);
                if (d >= 0) v = v * 16 + static_cast<unsigned>(d);
            }
            out.push_back(static_cast<char>(v % 256));
            i = j;
        } else {
            out.push_back(c);
            i += 1;
        }
    }
    return out;
}

// Removes trailing CR and LF bytes.
inline std::string strip_line_ends(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

// Are a and b equal once both are upper-cased?
inline bool same_upper(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Index of the first entry whose name equals `name` once both are upper-cased.
inline std::size_t find_upper(const Pairs& table, std::string_view name) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (same_upper(table[i].first, name)) return i;
    return table.size();
}

// Splits `text` into pairs: a name runs to the first "=", its value to the
// next separator, and the next pair starts right after that separator. Raw
// names and values lose their trailing blanks before decoding; the first pair
// of a name wins.
inline Pairs split(std::string_view text, char sep, bool cookie) {
    Pairs table;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string raw_name = rtrim(text.substr(pos, eq - pos));
        std::size_t s = text.find(sep, eq + 1);
        std::string raw_value;
        if (s == std::string_view::npos) {
            raw_value = rtrim(text.substr(eq + 1));
            pos = text.size();
        } else {
            raw_value = rtrim(text.substr(eq + 1, s - eq - 1));
            pos = s + 1;
        }
        std::string name = rtrim(clean(raw_name));
        if (cookie) name = upper(ltrim(name));
        std::string value = clean(raw_value);
        if (find_upper(table, name) == table.size()) table.emplace_back(name, value);
    }
    return table;
}

// The form table of form data (query string or body).
inline Pairs form_table(std::string_view data) { return split(strip_line_ends(data), '&', false); }

// The cookie table of a cookie header.
inline Pairs cookie_table(std::string_view header) {
    std::string text = strip_line_ends(header);
    if (!text.empty() && text[0] == ';') text.erase(0, 1);
    return split(text, ';', true);
}

// What a lookup of `name` in `table` gives: the value of the first entry
// matching the name without its trailing blanks, ignoring ASCII case.
inline std::string lookup(const Pairs& table, std::string_view name) {
    std::size_t i = find_upper(table, rtrim(name));
    return i < table.size() ? table[i].second : std::string();
}

// Text as the page shows it: the five markup bytes become entities.
inline std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace testing_support::ref
