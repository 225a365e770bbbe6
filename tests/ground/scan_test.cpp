// The word-at-a-time scans against byte-at-a-time loops, on the bytes where a
// bit trick can go wrong: the edges of a-z, bytes of 128 and above, the
// searched bytes themselves and their neighbours one bit away (a borrow from
// a matching byte runs into the byte above it), at every place in a word.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cgi/ground/scan.h"
#include "support/bytes.h"
#include "support/scan_reference.h"

namespace plain = testing_support::plain;
using testing_support::show;

namespace {

const std::vector<unsigned char> kTricky = {0x00, 0x01, 0x20, 0x24, 0x25, 0x26, 0x2a, 0x2b, 0x2c, 0x3c,
                                            0x3d, 0x3e, 0x40, 0x41, 0x5a, 0x5b, 0x60, 0x61, 0x7a, 0x7b,
                                            0x7f, 0x80, 0x81, 0xa5, 0xab, 0xbd, 0xe1, 0xfa, 0xfb, 0xff};

std::uint64_t word_of(const unsigned char (&b)[8]) {
    std::uint64_t w;
    std::memcpy(&w, b, 8);
    return w;
}

// Every pair of tricky bytes at every two places of a word, over a background
// of each tricky byte in turn.
template <class Check>
void for_tricky_words(Check check) {
    for (unsigned char fill : {0x00, 0x01, 0x61, 0xff})
        for (int i = 0; i < 8; ++i)
            for (int j = i; j < 8; ++j)
                for (unsigned char x : kTricky)
                    for (unsigned char y : kTricky) {
                        unsigned char b[8];
                        std::memset(b, fill, 8);
                        b[i] = x;
                        b[j] = y;
                        check(word_of(b));
                    }
}

TEST(Scan, Upper8UpperCasesEachByteAlone) {
    for_tricky_words([](std::uint64_t w) { ASSERT_EQ(cgi::scan::upper8(w), plain::upper8(w)) << std::hex << w; });
    // Every byte value at every place.
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 256; ++c) {
            unsigned char b[8] = {'a', 'z', '`', '{', 'A', 'Z', 0x80, 0xff};
            b[i] = static_cast<unsigned char>(c);
            ASSERT_EQ(cgi::scan::upper8(word_of(b)), plain::upper8(word_of(b))) << "byte " << c << " at " << i;
        }
}

TEST(Scan, HasEscapeFindsPercentAndPlusOnly) {
    for_tricky_words([](std::uint64_t w) {
        std::string s(8, '\0');
        std::memcpy(s.data(), &w, 8);
        ASSERT_EQ(cgi::scan::has_escape8(w), plain::has_escape(s)) << show(s);
    });
    // Whole texts: the word loop and the tail loop, at every length.
    std::mt19937 rng(1);
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 40, '\0');
        for (char& c : s)
            c = static_cast<char>(kTricky[rng() % kTricky.size()] == 0x25 ? 'x' : kTricky[rng() % kTricky.size()]);
        if (round % 3 == 0 && !s.empty()) s[rng() % s.size()] = round % 2 ? '%' : '+';
        ASSERT_EQ(cgi::scan::has_escape(s), plain::has_escape(s)) << show(s);
    }
}

TEST(Scan, FindByteFindsTheFirstOne) {
    // Texts long enough to pass the in-line words and reach the library search.
    std::mt19937 rng(2);
    for (char target : {'=', '&', ';', '\0', '\x80', '\xff'}) {
        const unsigned char near[] = {static_cast<unsigned char>(target ^ 1),
                                      static_cast<unsigned char>(target + 1),
                                      static_cast<unsigned char>(target - 1),
                                      0x00,
                                      0x01,
                                      0x80,
                                      0xff,
                                      'a'};
        for (int round = 0; round < 4000; ++round) {
            std::string s(rng() % 80, '\0');
            for (char& c : s) c = static_cast<char>(near[rng() % sizeof near]);
            for (int k = static_cast<int>(rng() % 3); k > 0 && !s.empty(); --k) s[rng() % s.size()] = target;
            for (std::size_t from = 0; from <= s.size(); from += 1 + rng() % 9) {
                const char* p = s.data() + from;
                const char* end = s.data() + s.size();
                ASSERT_EQ(cgi::scan::find_byte(p, end, target), plain::find_byte(p, end, target))
                    << "'" << show(s) << "' from " << from << " for " << int(static_cast<unsigned char>(target));
            }
        }
    }
}

TEST(Scan, FindCrlfDashesFindsTheFirstWholeOne) {
    // Texts of the four bytes and their near misses, long enough for several
    // sixteen-byte blocks and the tail loop; a hit may straddle two blocks or
    // end exactly at `end`.
    std::mt19937 rng(3);
    const char near[] = {'\r', '\n', '-', '-', 'x', '\0', '\x8d', '\x0a'};
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 70, '\0');
        for (char& c : s) c = near[rng() % sizeof near];
        if (round % 2 && s.size() >= 4) s.replace(rng() % (s.size() - 3), 4, "\r\n--");
        for (std::size_t from = 0; from <= s.size(); from += 1 + rng() % 7) {
            for (std::size_t cut : {s.size(), s.size() - (s.size() - from) / 2}) {
                const char* p = s.data() + from;
                const char* end = s.data() + cut;
                ASSERT_EQ(cgi::scan::find_crlf_dashes(p, end), plain::find_crlf_dashes(p, end))
                    << "'" << show(s) << "' from " << from << " to " << cut;
            }
        }
    }
}

}  // namespace
