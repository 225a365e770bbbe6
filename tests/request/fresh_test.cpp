// Lookups in a process where INITCGI has not run yet yield empty text, even
// though the environment holds a request (the test runs with QUERY_STRING and
// HTTP_COOKIE set).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cgi/request/decode.h"

namespace {

TEST(FreshProcess, LookupsBeforeInitYieldEmptyText) {
    ASSERT_NE(std::getenv("QUERY_STRING"), nullptr) << "run with QUERY_STRING and HTTP_COOKIE set";
    ASSERT_NE(std::getenv("HTTP_COOKIE"), nullptr);
    EXPECT_EQ(cgi::GETCGIVALUE("a"), "");
    EXPECT_EQ(cgi::GETCOOKIEVALUE("a"), "");
    EXPECT_TRUE(cgi::FORMTABLE().empty());
    EXPECT_TRUE(cgi::COOKIETABLE().empty());
    EXPECT_FALSE(cgi::CONTACTADDRESS().has_value());
}

}  // namespace
