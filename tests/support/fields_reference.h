// Plain references for the every-pair routines (cgi/request/fields.h and
// variables.h): byte by byte, strings built anew, no index. The tests and
// the fuzz targets hold the library against them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::fref {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits to a byte; with `plus`, "+" to a blank first.
inline std::string percent_decode(std::string_view s, bool plus) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (plus && c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The pieces of `s` between the separator bytes, empty ones included.
inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// WHATWG URL Standard, application/x-www-form-urlencoded parsing, on bytes.
inline Pairs urlencoded(std::string_view text) {
    Pairs out;
    for (const std::string& piece : split(text, '&')) {
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
        out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return out;
}

// The values of `name` among `pairs`, in order; exactly or ignoring ASCII case.
inline std::vector<std::string> values(const Pairs& pairs, std::string_view name, bool ignore_case) {
    auto up = [](std::string s) {
        for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        return s;
    };
    std::vector<std::string> out;
    for (const auto& [n, v] : pairs)
        if (ignore_case ? up(n) == up(std::string(name)) : n == name) out.push_back(v);
    return out;
}

struct CookieRef {
    std::string name, raw, value;
    bool operator==(const CookieRef&) const = default;
};

inline std::string trim_wsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The Cookie header split on ";", each piece at its first "=".
inline std::vector<CookieRef> cookies(std::string_view header) {
    std::vector<CookieRef> out;
    for (const std::string& p : split(header, ';')) {
        std::string piece = trim_wsp(p);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        CookieRef c;
        if (eq == std::string::npos) {
            c.raw = piece;
        } else {
            c.name = trim_wsp(piece.substr(0, eq));
            c.raw = trim_wsp(piece.substr(eq + 1));
        }
        c.value = percent_decode(c.raw, false);
        out.push_back(c);
    }
    return out;
}

// The CGI variable a header's field name stands for (RFC 3875 4.1.18).
inline std::string header_variable(std::string_view name) {
    std::string up;
    for (char c : name) up.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
    if (up == "CONTENT_TYPE" || up == "CONTENT_LENGTH") return up;
    return "HTTP_" + up;
}

// Why a typed value is its default, as the library's Reason.
enum class Why { Given, Absent, NotANumber, BelowMin, AboveMax };

inline bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A whole number in [min, max], compared as decimal texts (no overflow).
inline std::pair<long long, Why> parse_int(std::optional<std::string> text, long long min, long long max,
                                           long long fallback) {
    if (!text) return {fallback, Why::Absent};
    std::string t = trim_wsp(*text);
    if (t.empty()) return {fallback, Why::Absent};
    bool neg = t[0] == '-';
    std::string d = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
    if (!digits(d)) return {fallback, Why::NotANumber};
    while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
    // Longer than 19 digits is beyond every long long.
    if (d.size() > 19) return {fallback, neg ? Why::BelowMin : Why::AboveMax};
    unsigned long long u = std::stoull(d);
    if (!neg && u > 9223372036854775807ULL) return {fallback, Why::AboveMax};
    if (neg && u > 9223372036854775808ULL) return {fallback, Why::BelowMin};
    long long v = neg ? static_cast<long long>(0 - u) : static_cast<long long>(u);
    if (v < min) return {fallback, Why::BelowMin};
    if (v > max) return {fallback, Why::AboveMax};
    return {v, Why::Given};
}

// A decimal number in [min, max]: the grammar checked byte by byte, the value by strtod.
inline std::pair<double, Why> parse_decimal(std::optional<std::string> text, double min, double max, double fallback) {
    if (!text) return {fallback, Why::Absent};
    std::string t = trim_wsp(*text);
    if (t.empty()) return {fallback, Why::Absent};
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    std::size_t before = 0, after = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++before;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++after;
    }
    if (before + after == 0) return {fallback, Why::NotANumber};
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t e = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
        if (e == 0) return {fallback, Why::NotANumber};
    }
    if (i != t.size()) return {fallback, Why::NotANumber};
    double v = std::strtod(t.c_str(), nullptr);  // the tests run in the "C" locale
    if (v < min) return {fallback, Why::BelowMin};
    if (v > max) return {fallback, Why::AboveMax};
    return {v == 0 ? 0.0 : v, Why::Given};
}

struct MediaRef {
    bool valid = false;
    std::string essence, charset, boundary;
    Pairs parameters;
};

inline bool tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
inline bool token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!tchar(c)) return false;
    return true;
}
inline std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
}

// RFC 9110 8.3.1 and 5.6.6: the text cut into pieces at each ";" outside a
// quoted string, the first piece the type, each other piece one parameter
// (dropped unless it is token "=" token or token "=" closed quoted string,
// blanks and tabs around it); an unclosed quoted string drops its piece and
// everything after it.
inline MediaRef media_type(std::string_view text) {
    MediaRef m;
    std::vector<std::string> pieces(1);
    bool in_quote = false, escaped = false, unclosed = false;
    for (char c : text) {
        if (in_quote) {
            pieces.back().push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_quote = false;
        } else if (c == ';') {
            pieces.emplace_back();
        } else {
            if (c == '"') in_quote = true;
            pieces.back().push_back(c);
        }
    }
    unclosed = in_quote;
    if (unclosed) pieces.pop_back();  // the piece the quote opened in, and the rest
    std::string type = trim_wsp(pieces.empty() ? std::string() : pieces[0]);
    std::size_t slash = type.find('/');
    if (unclosed && pieces.empty()) return m;
    if (slash == std::string::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) return m;
    m.valid = true;
    m.essence = lower(type);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string p = trim_wsp(pieces[i]);
        std::size_t eq = p.find('=');
        if (eq == std::string::npos || !token(p.substr(0, eq))) continue;
        std::string name = lower(p.substr(0, eq)), raw = p.substr(eq + 1), value;
        if (!raw.empty() && raw[0] == '"') {
            bool closed = false;
            std::size_t k = 1;
            for (; k < raw.size(); ++k) {
                if (raw[k] == '\\' && k + 1 < raw.size()) {
                    value.push_back(raw[++k]);
                } else if (raw[k] == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(raw[k]);
                }
            }
            if (!closed || k + 1 != raw.size()) continue;
        } else if (token(raw)) {
            value = raw;
        } else {
            continue;
        }
        if (name == "charset" && m.charset.empty() &&
            std::none_of(m.parameters.begin(), m.parameters.end(), [](const auto& q) { return q.first == "charset"; }))
            m.charset = lower(value);
        if (name == "boundary" &&
            std::none_of(m.parameters.begin(), m.parameters.end(), [](const auto& q) { return q.first == "boundary"; }))
            m.boundary = value;
        m.parameters.emplace_back(name, value);
    }
    return m;
}

}  // namespace testing_support::fref
