// SCGI request headers: the case table, every prefix of a whole header
// incomplete, and every prefix of each case under several limits against the
// plain reference (tests/support/scgi_reference.h).
#include "cgi/io/scgi.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/scgi_cases.h"

namespace scgi = cgi::scgi;
using namespace testing_support;

namespace {

// parse_header in the reference's terms; every name and value must lie in `in`.
scgiref::Header read(std::string_view in, std::size_t max_length) {
    scgi::Header h = scgi::parse_header(in, max_length);
    scgiref::Header out;
    out.verdict = h.status == scgi::Status::Done  ? scgiref::Verdict::Done
                  : h.status == scgi::Status::Bad ? scgiref::Verdict::Bad
                                                  : scgiref::Verdict::Incomplete;
    out.size = h.size;
    out.content_length = h.content_length;
    for (const cgi::fcgi::Pair& p : h.pairs) {
        for (std::string_view v : {p.name, p.value})
            EXPECT_TRUE(v.data() >= in.data() && v.data() + v.size() <= in.data() + h.size) << "a view outside the header";
        out.pairs.emplace_back(p.name, p.value);
    }
    return out;
}

std::string shown(const scgiref::Header& h) {
    static const char* const names[] = {"Incomplete", "Bad", "Done"};
    std::string s = std::string(names[static_cast<int>(h.verdict)]) + " size " + std::to_string(h.size) +
                    " content_length " + std::to_string(h.content_length);
    for (const auto& [n, v] : h.pairs) s += " [" + show(n) + "]=[" + show(v) + "]";
    return s;
}

TEST(ScgiHeader, ReadsEachCase) {
    for (const ScgiCase& c : kScgiCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(read(c.input, c.max_length)), shown(c.want));
    }
}

TEST(ScgiHeader, EveryPrefixOfAWholeHeaderIsIncomplete) {
    for (const ScgiCase& c : kScgiCases) {
        if (c.want.verdict != scgiref::Verdict::Done) continue;
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n < c.want.size; ++n)
            ASSERT_EQ(shown(read(std::string_view(c.input).substr(0, n), c.max_length)), shown({})) << n << " bytes";
    }
}

TEST(ScgiHeader, EveryPrefixOfEachCaseReadsAsTheReferenceReadsIt) {
    for (const ScgiCase& c : kScgiCases) {
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n <= c.input.size(); ++n) {
            std::string_view prefix = std::string_view(c.input).substr(0, n);
            ASSERT_EQ(shown(read(prefix, c.max_length)), shown(scgiref::header(prefix, c.max_length))) << n << " bytes";
            for (std::size_t limit : kScgiLimits)
                ASSERT_EQ(shown(read(prefix, limit)), shown(scgiref::header(prefix, limit)))
                    << n << " bytes, limit " << limit;
        }
    }
}

TEST(ScgiHeader, LooksLikeScgiOnDigitsOnly) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(scgi::looks_like_scgi(static_cast<unsigned char>(b)), b >= '0' && b <= '9') << b;
}

}  // namespace
