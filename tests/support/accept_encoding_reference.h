// The reference reading of Accept-Encoding (RFC 9110 12.5.3 and 12.4.2) that
// the tests and the fuzz target hold cgi/request/acceptencoding against:
// split on commas, each member split on its semicolon, every rule checked
// character class by character class, the weight read as a decimal number.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::ref {

// A member: the lower-cased coding and its weight in thousandths.
using Codings = std::vector<std::pair<std::string, int>>;

inline bool ae_space(char c) { return c == ' ' || c == '\t'; }

inline std::string ae_trim(std::string s) {
    while (!s.empty() && ae_space(s.front())) s.erase(0, 1);
    while (!s.empty() && ae_space(s.back())) s.pop_back();
    return s;
}

inline bool ae_token(const std::string& s) {
    const std::string extra = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    for (char c : s) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string::npos) return false;
    }
    return true;
}

// "0", "0.", "0.d", "0.dd", "0.ddd", "1", "1.", "1.0", "1.00", "1.000"; -1 otherwise.
inline int ae_weight(const std::string& q) {
    for (const char* one : {"1", "1.", "1.0", "1.00", "1.000"})
        if (q == one) return 1000;
    if (q.empty() || q[0] != '0') return -1;
    if (q.size() == 1) return 0;
    if (q[1] != '.' || q.size() > 5) return -1;
    std::string digits = q.substr(2);
    while (digits.size() < 3) digits += '0';
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

inline Codings accept_encoding(std::string_view value) {
    Codings out;
    std::vector<std::string> members(1);
    for (char c : value) {
        if (c == ',')
            members.emplace_back();
        else
            members.back() += c;
    }
    for (std::string m : members) {
        m = ae_trim(m);
        std::size_t semi = m.find(';');
        std::string coding = ae_trim(m.substr(0, semi));
        if (!ae_token(coding) || (semi == std::string::npos && coding != m)) continue;
        // Only blanks may stand between the coding and its semicolon.
        if (semi != std::string::npos && m.substr(0, semi).find_first_not_of(" \t", coding.size()) != std::string::npos)
            continue;
        for (char& c : coding)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        int weight = 1000;
        if (semi != std::string::npos) {
            std::string param = ae_trim(m.substr(semi + 1));
            if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
            weight = ae_weight(param.substr(2));
            if (weight < 0) continue;
        }
        out.emplace_back(coding, weight);
    }
    return out;
}

// The weight of `coding`: its first member's (x-gzip for gzip), "*"'s, or
// 1000 for identity and 0 for the rest.
inline int coding_weight(const Codings& codings, const std::string& coding) {
    for (const auto& [c, w] : codings)
        if (c == coding || (coding == "gzip" && c == "x-gzip")) return w;
    for (const auto& [c, w] : codings)
        if (c == "*") return w;
    return coding == "identity" ? 1000 : 0;
}

// The choice among `offered`: the heaviest above 0, the first on a tie, unless
// identity, named by itself or "*", weighs more; "identity" when none is above 0.
inline std::string choose_coding(const Codings& codings, const std::vector<std::string>& offered) {
    std::string best;
    int best_weight = 0;
    for (const std::string& c : offered) {
        int w = coding_weight(codings, c);
        if (w > best_weight) best = c, best_weight = w;
    }
    if (best.empty()) return "identity";
    const int identity = coding_weight(codings, "identity");
    for (const auto& [c, w] : codings)
        if ((c == "identity" || c == "*") && identity > best_weight) return "identity";
    return best;
}

inline std::string choose_coding(std::string_view value, const std::vector<std::string>& offered) {
    return choose_coding(accept_encoding(value), offered);
}

}  // namespace testing_support::ref
