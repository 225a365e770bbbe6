// A plain reference for the Authorization header: the rules written out as
// directly as they read (RFC 9110 11.4, RFC 7617 2, RFC 6750 2.1, RFC 4648 4
// and 3.5),
// with none of the library's code.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Splits an Authorization value into a scheme name and the text after it, then reads that text by
// the rules of the scheme. Outer blanks go first, the name is matched without regard to case, and
// the Basic, Bearer or fallback branch fills its own fields. Members that do not apply stay empty,
// so the defaulted equality compares a whole outcome at once, problem text included.
struct AuthReference {
    std::string kind;  // "none", "basic", "bearer", "other", "invalid"
    std::string name, user, password, token, text, problem;
    bool operator==(const AuthReference&) const = default;
};

inline AuthReference auth_reference(std::string_view v) {
    AuthReference r{"none", "", "", "", "", "", ""};
    const std::string ows = " \t";
    std::string s(v);
    std::size_t b = s.find_first_not_of(ows);
    if (b == std::string::npos) return r;
    s = s.substr(b, s.find_last_not_of(ows) - b + 1);
    const std::string tchar = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::size_t sp = s.find_first_not_of(tchar);
    r.name = s.substr(0, sp);
    // A tab right after the name is refused too, and name then keeps the part before it.
    if (sp == 0 || (sp != std::string::npos && s[sp] != ' ')) {
        r.kind = "invalid";
        r.problem = "not an auth-scheme";
        return r;
    }
    // The trim above left no blank at the end, so the search past the spaces finds a byte.
    std::string rest = sp == std::string::npos ? "" : s.substr(s.find_first_not_of(' ', sp));
    std::string upper;
    for (char c : r.name) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (upper == "BASIC") {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string body = rest;
        std::size_t pad = 0;
        while (!body.empty() && body.back() == '=' && pad < 2) body.pop_back(), ++pad;
        // The length counts the padding; a third '=' stays in body and fails the alphabet lookup.
        bool ok = !rest.empty() && rest.size() % 4 == 0;
        std::string out;
        unsigned bits = 0, acc = 0;
        for (char c : body) {
            std::size_t d = alphabet.find(c);
            if (d == std::string::npos) ok = false;
            acc = (acc << 6 | unsigned(d & 63)) & 0xffffff;
            bits += 6;
            // "YTo=" gives 18 bits: the bytes "a:" and two zero bits over. "YTp=" leaves 01 and is
            // refused.
            if (bits >= 8) {
                bits -= 8;
                out += char(acc >> bits & 0xff);
            }
        }
        // Canonical: the bits left over after the last whole byte are zero.
        if ((acc & ((1u << bits) - 1)) != 0) ok = false;
        // The first colon splits, so "a:b:c" is user "a" and password "b:c".
        std::size_t colon = out.find(':');
        if (!ok || colon == std::string::npos) {
            r.kind = "invalid";
            r.problem = "not Basic credentials";
        } else {
            r.kind = "basic";
            r.user = out.substr(0, colon);
            r.password = out.substr(colon + 1);
        }
        return r;
    }
    if (upper == "BEARER") {
        std::size_t i = rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/");
        // At least one token character, then nothing but '=' to the end: "ab==" passes, "a=b" does
        // not. Empty text gives npos and passes here, hence the separate test below.
        bool ok = i != 0 && (i == std::string::npos || rest.find_first_not_of('=', i) == std::string::npos);
        if (!ok || rest.empty()) {
            r.kind = "invalid";
            r.problem = "not a Bearer token";
        } else {
            r.kind = "bearer";
            r.token = rest;
        }
        return r;
    }
    r.kind = "other";
    r.text = rest;
    return r;
}

}  // namespace testing_support
