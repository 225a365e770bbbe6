// Texts for bodies: URLENCODE and JSONESCAPE write the bytes of the case
// table, and Python reads each escape back to its input (tests/support/readback.py)
// over the table and seeded random byte strings.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <unistd.h>

#include "cgi/builtins/text.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/encode_cases.h"

using namespace testing_support;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The leading x gives even an empty text a visible field: "" becomes "x" and "a%" becomes "x6125".
// Hex digits hold no blank or newline, so raw input bytes cannot break up the lines built below.
// The loop variable is unsigned so that a byte from 0x80 up shifts to an index of 8 to 15 and not
// to a negative one.
std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

TEST(Escapes, WriteTheTablesBytes) {
    for (const EncodeCase& c : kEncodeCases) {
        EXPECT_EQ(cgi::URLENCODE(c.input), c.url) << c.what;
        EXPECT_EQ(show(cgi::JSONESCAPE(c.input)), show(c.json)) << c.what;
    }
}

TEST(Escapes, PythonReadsEachBackToItsInput) {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing: the escapes cannot be read back";
    std::vector<std::string> inputs;
    for (const EncodeCase& c : kEncodeCases) inputs.emplace_back(c.input);
    // The fixed seed gives the generator the same sequence in every run.
    std::mt19937 rng(8259);
    for (int i = 0; i < 5000; ++i) inputs.push_back(random_escape_input(rng));
    std::string lines;
    for (const std::string& in : inputs) {
        lines += "U " + hex(in) + " " + hex(cgi::URLENCODE(in)) + "\n";
        lines += "J " + hex(in) + " " + hex(cgi::JSONESCAPE(in)) + "\n";
    }
    ChildPlan plan;
    plan.argv = {kPython, CGI_TEST_READBACK_SCRIPT};
    plan.env = {"PYTHONDONTWRITEBYTECODE=1"};
    plan.stdin_pieces = {lines};
    ChildResult r = run_child(plan);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
    // Each input wrote two lines, a U and a J, hence the doubled count; a script that stops early
    // fails here even with exit code 0.
    EXPECT_EQ(r.out, "checked " + std::to_string(2 * inputs.size()) + "\n") << r.out.substr(0, 4000);
}
