// Word-at-a-time byte scans: the library's only bit tricks, kept here so that
// each is written once and tested on its own against a byte-at-a-time loop.
//
// Each works on eight bytes as one 64-bit word in memory order (little-endian
// x86-64 and AArch64), or on sixteen with SSE2 where the machine has it (every
// x86-64); the decoding parsers call only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cgi::scan {

// The eight bytes at `p` as one word (no alignment needed).
std::uint64_t load8(const char* p);
// The word with each of its bytes a-z upper-cased, every other byte unchanged.
std::uint64_t upper8(std::uint64_t w);
// Does any byte of the word equal '%' or '+'?
bool has_escape8(std::uint64_t w);
// Does `s` hold a '%' or a '+'?
bool has_escape(std::string_view s);
// First byte `c` in [p, end), or nullptr.
const char* find_byte(const char* p, const char* end, char c);
// First CR LF "--" (the start of every multipart delimiter, RFC 2046 5.1.1)
// that lies wholly in [p, end), or nullptr.
const char* find_crlf_dashes(const char* p, const char* end);

// ---------------------------------------------------------------------------
// Definitions, inline: they run once per byte of every request text.

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bit 7 set in the bytes of `w` that are zero. A byte 1 just above a zero byte
// may be marked too (the borrow runs into it), so only two answers are exact:
// whether any byte is zero, and which is the lowest.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint64_t upper8(std::uint64_t w) {
    // Per byte, on its low seven bits: adding 0x1f carries into bit 7 from 'a'
    // (0x61) up, adding 0x05 from '{' (0x7b) up; bytes of 128 and above are
    // excluded by ~w. Clearing bit 5 of the bytes in a-z upper-cases them.
    std::uint64_t heptets = w & ~kHighs;
    std::uint64_t ge_a = heptets + kOnes * 0x1f;
    std::uint64_t gt_z = heptets + kOnes * 0x05;
    std::uint64_t lower = ge_a & ~gt_z & ~w & kHighs;
    return w & ~(lower >> 2);
}

inline bool has_escape8(std::uint64_t w) {
    return (zero_bytes(w ^ (kOnes * '%')) | zero_bytes(w ^ (kOnes * '+'))) != 0;
}

inline bool has_escape(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    for (; end - p >= 8; p += 8)
        if (has_escape8(load8(p))) return true;
    for (; p < end; ++p)
        if (*p == '%' || *p == '+') return true;
    return false;
}

inline const char* find_byte(const char* p, const char* end, char c) {
    // Pairs are mostly short, so the first bytes are searched in line, eight
    // at a time, before the library search takes over. The lowest hit of
    // zero_bytes is always a true one.
    const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
    for (int k = 0; k < 4 && end - p >= 8; ++k, p += 8)
        if (std::uint64_t hit = zero_bytes(load8(p) ^ pattern)) return p + (__builtin_ctzll(hit) >> 3);
    return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

inline const char* find_crlf_dashes(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen starts at a time: the four bytes at each start compared at once,
    // so that the CR LF of ordinary text lines costs nothing.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), dash = _mm_set1_epi8('-');
    for (; end - p >= 19; p += 16) {
        auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
        __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), cr), _mm_cmpeq_epi8(at(1), lf)),
                                    _mm_and_si128(_mm_cmpeq_epi8(at(2), dash), _mm_cmpeq_epi8(at(3), dash)));
        if (int bits = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(bits));
    }
#endif
    for (; end - p >= 4; ++p)
        if (p[0] == '\r' && p[1] == '\n' && p[2] == '-' && p[3] == '-') return p;
    return nullptr;
}

}  // namespace cgi::scan
