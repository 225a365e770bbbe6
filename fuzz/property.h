// What the fuzz targets share besides the reference decoder
// (tests/support/reference.h, here `ref`): stopping the run on a violated
// property, and small helpers for taking inputs apart.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/reference.h"

namespace ref = testing_support::ref;

namespace prop {

// Stops the run with a message libFuzzer shows next to the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "PROPERTY VIOLATED: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
        for (unsigned char c : detail) {
            if (c >= 32 && c < 127 && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", c);
        }
        std::fputc('\n', stderr);
    }
    std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// Occurrences of "%2B" in `s`, ignoring case.
inline std::size_t count_plus_escapes(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == '%' && s[i + 1] == '2' && ref::upper(s[i + 2]) == 'B') ++n;
    return n;
}

inline std::size_t count_byte(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// The segments of `data` between NUL bytes (at least one, possibly empty).
inline std::vector<std::string> split_nul(std::string_view data) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t z = data.find('\0', start);
        if (z == std::string_view::npos) {
            out.emplace_back(data.substr(start));
            return out;
        }
        out.emplace_back(data.substr(start, z - start));
        start = z + 1;
    }
}

// Shows a table for failure messages.
inline std::string show(const ref::Pairs& p) {
    std::string s;
    for (const auto& [n, v] : p) s += "[" + n + "]=[" + v + "] ";
    return s;
}

}  // namespace prop
