// The Authorization header and the comparison of secrets.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cgi/cgi.h"
#include "support/auth_compare.h"
#include "support/bytes.h"

using namespace testing_support;

namespace {

// Joins the fields into one labelled line, so that a single string comparison covers them together
// and a failed check prints both sides in full. The byte fields go through `show`; `kind` and
// `problem` are added as they are.
std::string describe(const AuthReference& r) {
    return r.kind + " name=" + show(r.name) + " user=" + show(r.user) + " password=" + show(r.password) +
           " token=" + show(r.token) + " text=" + show(r.text) + " problem=" + r.problem;
}

// Runs each header through the library's parser and through the reference parser, and holds both
// to the same written expectation.
TEST(Authorization, Cases) {
    struct Case {
        // A C string ends at its first NUL, so no row can hold a raw NUL in the header. Here a NUL
        // comes only out of base64; the random test below puts raw ones in.
        const char* header;
        // Filled by position: kind, name, user, password, token, text, problem. On an invalid
        // header the name keeps what was read as the scheme before the fault: "B@sic YTpi" leaves
        // "B", and a leading quote leaves it empty.
        AuthReference want;
    };
    // The last rows turn on the unused low bits of the final base64 digit, which must be zero. In
    // "YTo=" the digit o is 40, binary 101000, and its two spare bits are 00; in "YTp=" p is 41,
    // binary 101001, so it is refused. With "==" four bits are spare: g is 32 and passes, h (33)
    // and l (37) do not.
    const Case cases[] = {
        {"", {"none", "", "", "", "", "", ""}},
        {" \t ", {"none", "", "", "", "", "", ""}},
        // RFC 7617 2: "Aladdin" and "open sesame".
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", {"basic", "Basic", "Aladdin", "open sesame", "", "", ""}},
        {"basic   QWxhZGRpbjpvcGVuIHNlc2FtZQ== ", {"basic", "basic", "Aladdin", "open sesame", "", "", ""}},
        // A colon in the password stays in it: "u:p:w:".
        {"Basic dTpwOnc6", {"basic", "Basic", "u", "p:w:", "", "", ""}},
        // Empty user and password: ":".
        {"BASIC Og==", {"basic", "BASIC", "", "", "", "", ""}},
        // Bytes as decoded, NUL and 255 included: "{0}:{255}".
        {"Basic ADr/", {"basic", "Basic", B("{0}"), B("{255}"), "", "", ""}},
        // Not Basic credentials: no colon, bad base64 in every way.
        {"Basic dXNlcg==", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic QWxhZGRpbjpv*GVuIHNlc2FtZQ==", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic QWxh=GRpbjpvcGVuIHNlc2FtZQ==", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic dTpw dTpw", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic ====", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        // RFC 6750 2.1.
        {"Bearer mF_9.B5f-4.1JqM", {"bearer", "Bearer", "", "", "mF_9.B5f-4.1JqM", "", ""}},
        {"bearer abc~+/==", {"bearer", "bearer", "", "", "abc~+/==", "", ""}},
        {"Bearer ab=c", {"invalid", "Bearer", "", "", "", "", "not a Bearer token"}},
        {"Bearer =", {"invalid", "Bearer", "", "", "", "", "not a Bearer token"}},
        {"Bearer a b", {"invalid", "Bearer", "", "", "", "", "not a Bearer token"}},
        {"Bearer", {"invalid", "Bearer", "", "", "", "", "not a Bearer token"}},
        // Any other scheme: its name and text as sent.
        {"Digest username=\"a\", realm=\"r\"", {"other", "Digest", "", "", "", "username=\"a\", realm=\"r\"", ""}},
        {"Negotiate", {"other", "Negotiate", "", "", "", "", ""}},
        {"Basicx QQ==", {"other", "Basicx", "", "", "", "QQ==", ""}},
        // RFC 9110 11.4: a token, then spaces only.
        {"Basic:YTpi", {"invalid", "Basic", "", "", "", "", "not an auth-scheme"}},
        {"Basic\tYTpi", {"invalid", "Basic", "", "", "", "", "not an auth-scheme"}},
        {"Digest\tusername=\"a\"", {"invalid", "Digest", "", "", "", "", "not an auth-scheme"}},
        {"B@sic YTpi", {"invalid", "B", "", "", "", "", "not an auth-scheme"}},
        {"\"Basic\" YTpi", {"invalid", "", "", "", "", "", "not an auth-scheme"}},
        {"Basic \tYTpi", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        // RFC 4648 3.5: one encoding per byte string ("a:b" is YTpi).
        {"Basic YTpi", {"basic", "Basic", "a", "b", "", "", ""}},
        {"Basic YTpj", {"basic", "Basic", "a", "c", "", "", ""}},
        {"Basic YTo=", {"basic", "Basic", "a", "", "", "", ""}},
        {"Basic YTp=", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic Og==", {"basic", "Basic", "", "", "", "", ""}},
        {"Basic Oh==", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
        {"Basic Ol==", {"invalid", "Basic", "", "", "", "", "not Basic credentials"}},
    };
    for (const Case& c : cases) {
        std::string h = c.header;
        EXPECT_EQ(describe(as_reference(cgi::PARSEAUTHORIZATION(h))), describe(c.want)) << show(h);
        // The reference agrees on every case, so that the random run below compares like with like.
        EXPECT_EQ(describe(auth_reference(h)), describe(c.want)) << "reference, " << show(h);
    }
}

TEST(Authorization, RandomHeadersMatchTheReference) {
    // Pieces chosen so that a few draws can form valid credentials: "Basic", " ", "dTpw" gives
    // "u:p", and "Basic", " ", "Og", "==" gives an empty user and password.
    const std::string tokens[] = {
        "Basic", "Bearer", "basic", "Other", " ", "\t", "=", "==", ":", "QQ",     "Og",       "dTpw",
        "+",     "/",      "-",     "~",     ".", "_",  "a", "Z9", "*", B("{0}"), B("{255}"), ","};
    // The fixed seed and the plain remainders below give the same headers on every run, so a
    // failure can be repeated.
    std::mt19937 rng(7617);
    for (int i = 0; i < 20000; ++i) {
        std::string h;
        // From 0 to 7 pieces; with 0 the header is empty.
        int n = static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) h += tokens[rng() % std::size(tokens)];
        // Stops at the first mismatch, as one parser fault could otherwise report thousands of
        // times.
        ASSERT_EQ(describe(as_reference(cgi::PARSEAUTHORIZATION(h))), describe(auth_reference(h))) << show(h);
    }
}

// Goes through the environment instead of a string argument. The variable is removed before the
// checks, so a failed one cannot leave it set for later tests.
TEST(Authorization, OfTheRequest) {
    ::setenv("HTTP_AUTHORIZATION", "Basic dTpwOnc6", 1);
    cgi::Authorization a = cgi::AUTHORIZATION();
    ::unsetenv("HTTP_AUTHORIZATION");
    EXPECT_EQ(a.scheme, cgi::AuthScheme::Basic);
    // Read after the variable is gone, so the result must outlast it. The text is "u:p:w:", split
    // at its first colon only.
    EXPECT_EQ(a.password, "p:w:");
    // A second call in the same process must see the removal, not repeat the first answer.
    EXPECT_EQ(cgi::AUTHORIZATION().scheme, cgi::AuthScheme::None);
}

TEST(SameSecret, EqualOnlyForTheSameBytes) {
    struct Case {
        // Strings with a length, not C strings: a comparison that stopped at a NUL would take "a"
        // plus NUL for "a".
        std::string given, expected;
        bool same;
    };
    // Unequal lengths appear in both orders, since a fault could lie in stopping at the end of
    // either side or in wrapping around it.
    const Case cases[] = {
        {"", "", true},
        {"s3cret", "s3cret", true},
        {B("a{0}b"), B("a{0}b"), true},
        {"s3cret", "s3creT", false},
        {"S3cret", "s3cret", false},
        {"s3cre", "s3cret", false},
        {"s3crets", "s3cret", false},
        {"", "s3cret", false},
        {"s3cret", "", false},
        {B("a{0}"), "a", false},
        // The same bytes over and over: a wrapped comparison must not pass it.
        {"abab", "ab", false},
        {"ab", "abab", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cgi::SAMESECRET(c.given, c.expected), c.same) << show(c.given) << " vs " << show(c.expected);
}

}  // namespace
