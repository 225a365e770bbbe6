// The log line (cgi/failure/errorlog.h): its escapes of control bytes and of
// the C1 controls of UTF-8, the cut of a long line, and LOGLINE's one line on
// standard error, which a full pipe loses rather than the response.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cgi/cgi.h"
#include "cgi/failure/errorlog_internal.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/respond.h"

using namespace testing_support;

namespace {

TEST(LogLine, EscapesControlsAndTheC1ControlsOfUtf8) {
    using namespace std::string_literals;
    std::string in, want;
    for (int c = 0; c < 32; ++c) {
        in += static_cast<char>(c);
        char e[8];
        std::snprintf(e, sizeof e, "\\x%02X", c);
        want += e;
    }
    in += "\x7f"s + "plain \xc3\xa9 \xc2\xa0 \xc2\x80\xc2\x9f \xc2 \x80 \x9b[2J \\x0A \xe2\x82\xac \xff"s;
    want += "\\x7Fplain \xc3\xa9 \xc2\xa0 \\xC2\\x80\\xC2\\x9F \xc2 \\x80 \\x9B[2J \\x5Cx0A \xe2\x82\xac \xff"s;
    std::string line = cgi::errorlog::line(in);
    std::string prefix = std::string(program_invocation_short_name) + ": ";
    EXPECT_EQ(line, prefix + want + "\n");
}

// The characters that start a line or reorder one to a reader, each byte
// escaped; their neighbours in UTF-8 kept.
TEST(LogLine, EscapesTheUnicodeLineAndBidiControls) {
    const std::pair<const char*, const char*> cases[] = {
        {"\xc2\x85", "\\xC2\\x85"},                                      // NEL
        {"\xe2\x80\xa8", "\\xE2\\x80\\xA8"},                             // LINE SEPARATOR
        {"\xe2\x80\xa9", "\\xE2\\x80\\xA9"},                             // PARAGRAPH SEPARATOR
        {"\xe2\x80\xae", "\\xE2\\x80\\xAE"},                             // RIGHT-TO-LEFT OVERRIDE
        {"\xe2\x80\xaa", "\\xE2\\x80\\xAA"},                             // LEFT-TO-RIGHT EMBEDDING
        {"\xe2\x81\xa6", "\\xE2\\x81\\xA6"},                             // LEFT-TO-RIGHT ISOLATE
        {"\xe2\x81\xa9", "\\xE2\\x81\\xA9"},                             // POP DIRECTIONAL ISOLATE
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},  // LRM, RLM
        {"\xd8\x9c", "\\xD8\\x9C"},                                      // ARABIC LETTER MARK
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},  // neighbours
        {"a\\b", "a\\x5Cb"},
    };
    std::string prefix = std::string(program_invocation_short_name) + ": ";
    for (auto [in, want] : cases) EXPECT_EQ(cgi::errorlog::line(in), prefix + want + "\n") << show(in);
}

TEST(LogLine, ALongLineIsCutWholeEscapesAndEndsTheLine) {
    for (std::size_t pad = 0; pad < 8; ++pad) {
        std::string in = std::string(pad, 'a') + std::string(3000, '\x01');
        std::string line = cgi::errorlog::line(in);
        EXPECT_LE(line.size(), cgi::kLogLineMost);
        EXPECT_GT(line.size(), cgi::kLogLineMost - 5);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        std::string body = line.substr(line.find(": ") + 2 + pad);
        body.pop_back();
        EXPECT_EQ(body.size() % 4, 0u) << pad;  // whole \x01 escapes only
    }
    std::string c1;
    for (int i = 0; i < 2000; ++i) c1 += "\xc2\x85";
    std::string line = cgi::errorlog::line(c1);
    std::string body = line.substr(line.find(": ") + 2);
    body.pop_back();
    EXPECT_EQ(body.size() % 8, 0u);
}

TEST(LogLine, OneLineOnStandardErrorNeverOnStandardOutput) {
    ChildResult r = respond([] { cgi::LOGLINE("hello\r\nworld"); });
    EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": hello\\x0D\\x0Aworld\n");
    EXPECT_EQ(r.out, "");
    ChildPlan plan;
    plan.stderr_kind = Stderr::Stdout;
    plan.body = [] {
        cgi::RUN([] {
            cgi::LOGLINE("into the response?");
            cgi::SEND("page");
        });
    };
    r = run_child(plan);
    EXPECT_EQ(r.out, "page\r\n");
    // A full pipe nobody reads loses the line, never the response.
    for (Stderr kind : {Stderr::FullPipe, Stderr::FullSocket}) {
        plan.stderr_kind = kind;
        plan.timeout_ms = 5000;
        r = run_child(plan);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "page\r\n");
    }
    r = respond([] { cgi::LOGLINE(std::nullopt); });
    EXPECT_TRUE(r.err.starts_with(raised(cgi::kSubLogLine, "LOGLINE"))) << r.err;
}
}  // namespace
