// Byte-at-a-time forms of the library's word-at-a-time scans (cgi/scan.h):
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

}  // namespace testing_support::plain
