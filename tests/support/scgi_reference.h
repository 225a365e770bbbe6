// The reference reading of an SCGI 1 request's header netstring that the
// tests and the fuzz target hold cgi/io/scgi against: the length read one
// digit at a time and compared with the limit as decimal text, the content
// split at every NUL into new strings, then each rule checked on the list.
//
// The verdict: Bad as soon as the length's bytes cannot start a valid one
// (a non-digit, a leading zero, a value above the limit); Incomplete until
// the ':' and then the content and one byte after it are there; then Bad
// unless that byte is ',' and the content holds NUL-ended name-value pairs,
// no name empty, the first CONTENT_LENGTH with decimal digits that fit a
// size_t, the first SCGI with "1".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace testing_support::scgiref {

enum class Verdict { Incomplete, Bad, Done };

struct Header {
    Verdict verdict = Verdict::Incomplete;
    std::size_t size = 0;  // through the comma (Done only)
    std::size_t content_length = 0;
    Pairs pairs;  // Done only
    bool operator==(const Header&) const = default;
};

// Is the decimal text `a` (no leading zeros) above the number n?
inline bool decimal_above(const std::string& a, std::size_t n) {
    std::string b = std::to_string(n);
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

inline Header header(std::string_view s, std::size_t max_length) {
    Header bad;
    bad.verdict = Verdict::Bad;
    std::string digits;
    std::size_t i = 0;
    for (;; ++i) {
        if (i == s.size()) return {};
        char c = s[i];
        if (c == ':' && !digits.empty()) break;
        if (c < '0' || c > '9') return bad;
        if (digits.empty() && c == '0') return bad;
        digits.push_back(c);
        if (decimal_above(digits, max_length)) return bad;
    }
    std::size_t length = std::stoull(digits);
    std::size_t start = i + 1;
    // The content and the byte after it; compared with what is left, as the
    // length may be near the largest size.
    if (s.size() - start <= length) return {};
    if (s[start + length] != ',') return bad;

    std::vector<std::string> fields;
    std::string field;
    for (std::size_t k = start; k < start + length; ++k) {
        if (s[k] == '\0') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(s[k]);
        }
    }
    if (!field.empty() || length == 0 || s[start + length - 1] != '\0') return bad;
    if (fields.size() % 2 != 0) return bad;
    Header h;
    for (std::size_t k = 0; k < fields.size(); k += 2) {
        if (fields[k].empty()) return bad;
        h.pairs.emplace_back(fields[k], fields[k + 1]);
    }
    if (h.pairs.empty() || h.pairs[0].first != "CONTENT_LENGTH") return bad;
    std::string cl = h.pairs[0].second;
    if (cl.empty()) return bad;
    for (char c : cl)
        if (c < '0' || c > '9') return bad;
    std::string significant = cl.substr(std::min(cl.find_first_not_of('0'), cl.size()));
    if (decimal_above(significant.empty() ? "0" : significant, SIZE_MAX)) return bad;
    h.content_length = significant.empty() ? 0 : std::stoull(significant);
    bool scgi_one = false, seen = false;
    for (const auto& [name, value] : h.pairs) {
        if (name != "SCGI" || seen) continue;
        seen = true;
        scgi_one = value == "1";
    }
    if (!scgi_one) return bad;
    h.verdict = Verdict::Done;
    h.size = start + length + 1;
    return h;
}

// A reading on one line, for failure messages.
inline std::string show(const Header& h) {
    static const char* const names[] = {"Incomplete", "Bad", "Done"};
    std::string s = std::string(names[static_cast<int>(h.verdict)]) + " size " + std::to_string(h.size) +
                    " content_length " + std::to_string(h.content_length);
    for (const auto& [n, v] : h.pairs) s += " [" + testing_support::show(n) + "]=[" + testing_support::show(v) + "]";
    return s;
}

}  // namespace testing_support::scgiref
