// SCGI request headers: the case table, every prefix of a whole header
// incomplete, and every prefix of each case under several limits against the
// plain reference (tests/support/scgi_reference.h).
#include "cgi/io/scgi.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/framing.h"
#include "support/scgi_cases.h"

namespace scgi = cgi::scgi;
using namespace testing_support;

namespace {

// parse_header in the reference's terms, shown on one line; each view
// checked to lie in the netstring.
std::string read(std::string_view in, std::size_t max_length) {
    bool inside = true;
    scgiref::Header h = framing::header(in, max_length, &inside);
    EXPECT_TRUE(inside) << "a view outside the header";
    return scgiref::show(h);
}

TEST(ScgiHeader, ReadsEachCase) {
    for (const ScgiCase& c : kScgiCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read(c.input, c.max_length), scgiref::show(c.want));
    }
}

TEST(ScgiHeader, EveryPrefixOfAWholeHeaderIsIncomplete) {
    for (const ScgiCase& c : kScgiCases) {
        if (c.want.verdict != scgiref::Verdict::Done) continue;
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n < c.want.size; ++n)
            ASSERT_EQ(read(std::string_view(c.input).substr(0, n), c.max_length), scgiref::show({})) << n << " bytes";
    }
}

TEST(ScgiHeader, EveryPrefixOfEachCaseReadsAsTheReferenceReadsIt) {
    for (const ScgiCase& c : kScgiCases) {
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n <= c.input.size(); ++n) {
            std::string_view prefix = std::string_view(c.input).substr(0, n);
            ASSERT_EQ(read(prefix, c.max_length), scgiref::show(scgiref::header(prefix, c.max_length)))
                << n << " bytes";
            for (std::size_t limit : kScgiLimits)
                ASSERT_EQ(read(prefix, limit), scgiref::show(scgiref::header(prefix, limit)))
                    << n << " bytes, limit " << limit;
        }
    }
}

TEST(ScgiHeader, LooksLikeScgiOnDigitsOnly) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(scgi::looks_like_scgi(static_cast<unsigned char>(b)), b >= '0' && b <= '9') << b;
}

}  // namespace
