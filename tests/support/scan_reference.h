// Byte-at-a-time forms of the library's word-at-a-time scans (cgi/ground/scan.h):
// the plainest loops that state what each scan must answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace testing_support::plain {

inline std::uint64_t upper8(std::uint64_t w) {
    unsigned char b[8];
    std::memcpy(b, &w, 8);
    for (unsigned char& c : b)
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    std::memcpy(&w, b, 8);
    return w;
}

inline bool has_escape(std::string_view s) {
    for (char c : s)
        if (c == '%' || c == '+') return true;
    return false;
}

inline const char* find_byte(const char* p, const char* end, char c) {
    for (; p < end; ++p)
        if (*p == c) return p;
    return nullptr;
}

inline const char* find_crlf_dashes(const char* p, const char* end) {
    std::string_view text(p, static_cast<std::size_t>(end - p));
    std::size_t at = text.find("\r\n--");
    return at == std::string_view::npos ? nullptr : p + at;
}

}  // namespace testing_support::plain
