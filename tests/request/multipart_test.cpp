// multipart/form-data POST bodies through INITCGI: the case table's form
// tables and files, lookups, the reference splitter held to the same table,
// the boundary parameter on its own, other media types, and the reset
// between requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"
#include "cgi/request/multipart.h"
#include "support/bytes.h"
#include "support/multipart_cases.h"
#include "support/multipart_reference.h"
#include "support/request.h"

using namespace testing_support;

namespace {

Pairs table() {
    Pairs out;
    for (const cgi::Entry& e : cgi::FORMTABLE()) out.emplace_back(std::string(e.name), std::string(e.value));
    return out;
}

std::vector<mpref::File> files() {
    std::vector<mpref::File> out;
    for (const cgi::FormFile& f : cgi::FORMFILES())
        out.push_back(
            {std::string(f.field), std::string(f.filename), std::string(f.content_type), std::string(f.content)});
    return out;
}

using testing_support::show;

std::string show(const Pairs& p) {
    std::string s;
    for (const auto& [n, v] : p) s += "'" + testing_support::show(n) + "' -> '" + testing_support::show(v) + "'; ";
    return s.empty() ? "(empty)" : s;
}

std::string show(const std::vector<mpref::File>& fs) {
    std::string s;
    for (const mpref::File& f : fs)
        s += "[" + show(f.field) + " | " + show(f.filename) + " | " + show(f.content_type) + " | " + show(f.content) +
             "] ";
    return s.empty() ? "(none)" : s;
}

std::string lower(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

// A POST whose body is a file on standard input, CONTENT_TYPE set beside
// the request variables.
class MultipartPost : public ::testing::Test {
protected:
    void SetUp() override { saved_stdin_ = ::dup(0); }
    void TearDown() override {
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
    }

    // Decodes `body` (announced as `length` bytes, by default all of it).
    void post(const std::string& type, const std::string& body, std::size_t length = std::string::npos,
              const char* method = "POST") {
        int fd = ::memfd_create("body", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::lseek(fd, 0, SEEK_SET);
        ::dup2(fd, 0);
        ::close(fd);
        std::string n = std::to_string(length == std::string::npos ? body.size() : length);
        Request r(method, n.c_str(), "q=query", nullptr, type.c_str());
        cgi::INITCGI("x");
    }

private:
    int saved_stdin_ = -1;
};

TEST_F(MultipartPost, CasesGiveTheirPairsAndFiles) {
    for (const MultipartCase& c : multipart_cases()) {
        SCOPED_TRACE(c.label);
        // Lookups straight after INITCGI, then the whole table.
        post(c.content_type, c.body);
        for (const auto& [name, value] : c.form) {
            EXPECT_EQ(show(cgi::GETCGIVALUE(name)), show(value)) << "'" << name << "'";
            EXPECT_EQ(show(cgi::GETCGIVALUE(lower(name) + "  ")), show(value)) << "'" << name << "'";
        }
        EXPECT_EQ(cgi::GETCGIVALUE("q"), "");
        EXPECT_EQ(show(table()), show(c.form));
        EXPECT_EQ(show(files()), show(c.files));
        EXPECT_EQ(cgi::GETCGIVALUE("absent"), "");
    }
}

TEST(MultipartReference, AgreesWithTheCaseTable) {
    // The fuzz target trusts the reference: it must give every case's answer.
    for (const MultipartCase& c : multipart_cases()) {
        SCOPED_TRACE(c.label);
        std::optional<std::string> b = mpref::boundary_of(c.content_type);
        std::vector<mpref::Part> parts = b ? mpref::split(c.body, *b) : std::vector<mpref::Part>{};
        EXPECT_TRUE(mpref::is_form_data(c.content_type));
        EXPECT_EQ(show(mpref::form_of(parts)), show(c.form));
        EXPECT_EQ(show(mpref::files_of(parts)), show(c.files));
    }
}

TEST(MultipartBoundary, FoundInTheMediaType) {
    for (const BoundaryCase& c : boundary_cases()) {
        EXPECT_EQ(cgi::multipart::boundary_of(c.content_type), c.boundary) << c.content_type;
        std::optional<std::string> r = mpref::boundary_of(c.content_type);
        EXPECT_EQ(r ? std::optional<std::string_view>(*r) : std::nullopt, c.boundary)
            << "reference: " << c.content_type;
    }
    for (const char* t : {"multipart/form-data", "MULTIPART/Form-Data;boundary=x", " multipart/form-data ; a=b"})
        EXPECT_TRUE(cgi::multipart::is_form_data(t)) << t;
    for (const char* t : other_content_types()) EXPECT_FALSE(cgi::multipart::is_form_data(t)) << t;
}

TEST_F(MultipartPost, OtherMediaTypesDecodeAsAmpersandText) {
    const std::string body = "a=1&b=%41&a=2";
    const Pairs want = {{"a", "1"}, {"b", "A"}};
    for (const char* type : other_content_types()) {
        post(type, body);
        EXPECT_EQ(show(table()), show(want)) << type;
        EXPECT_TRUE(cgi::FORMFILES().empty()) << type;
    }
    // Not a POST: the query string, whatever the media type says.
    post("multipart/form-data; boundary=B", "--B\r\n", std::string::npos, "GET");
    EXPECT_EQ(show(table()), show(Pairs{{"q", "query"}}));
}

TEST_F(MultipartPost, ShortContentLengthCutsTheBody) {
    // The announced length ends inside the close delimiter: the last part
    // has no delimiter after it.
    const MultipartCase& chromium = multipart_cases().front();
    post(chromium.content_type, chromium.body, chromium.body.size() - 10);
    EXPECT_EQ(show(table()), show(Pairs(chromium.form.begin(), chromium.form.end() - 1)));
    EXPECT_EQ(show(files()), show(std::vector<mpref::File>(chromium.files.begin(), chromium.files.end() - 1)));
}

TEST_F(MultipartPost, NextRequestForgetsTheFiles) {
    const MultipartCase& chromium = multipart_cases().front();
    post(chromium.content_type, chromium.body);
    ASSERT_EQ(cgi::FORMFILES().size(), 2u);
    post("application/x-www-form-urlencoded", "title=plain");
    EXPECT_TRUE(cgi::FORMFILES().empty());
    EXPECT_EQ(cgi::GETCGIVALUE("title"), "plain");
    EXPECT_EQ(cgi::GETCGIVALUE("doc"), "");

    // A GET after a multipart POST.
    post(chromium.content_type, chromium.body);
    ASSERT_EQ(cgi::FORMFILES().size(), 2u);
    post(chromium.content_type, "", 0, "GET");
    EXPECT_TRUE(cgi::FORMFILES().empty());
    EXPECT_EQ(show(table()), show(Pairs{{"q", "query"}}));

    // The end of a FastCGI request.
    post(chromium.content_type, chromium.body);
    ASSERT_FALSE(cgi::FORMTABLE().empty());
    cgi::forget_request();
    EXPECT_TRUE(cgi::FORMFILES().empty());
    EXPECT_TRUE(cgi::FORMTABLE().empty());
    EXPECT_EQ(cgi::GETCGIVALUE("title"), "");
}

TEST_F(MultipartPost, LargeBodiesOfNearBoundariesAndManyParts) {
    // A file of a megabyte of lines that almost delimit, then 20000 parts
    // whose names collide ignoring case every other part.
    std::string near;
    while (near.size() < (1u << 20)) near += "\r\n--bounda\r\n--boundar\r\r\n-";
    std::string body =
        crlf({"--boundary", "Content-Disposition: form-data; name=\"big\"; filename=\"near\"", "", near});
    Pairs want = {{"big", near}};
    for (int i = 0; i < 20000; ++i) {
        std::string name = (i % 2 ? "K" : "k") + std::to_string(i / 2);
        body += "\r\n" +
                crlf({"--boundary", "Content-Disposition: form-data; name=\"" + name + "\"", "", std::to_string(i)});
        if (i % 2 == 0) want.emplace_back(name, std::to_string(i));
    }
    body += "\r\n--boundary--";
    post("multipart/form-data; boundary=boundary", body);
    EXPECT_EQ(cgi::GETCGIVALUE("K777"), "1554");
    ASSERT_EQ(cgi::FORMFILES().size(), 1u);
    EXPECT_TRUE(cgi::FORMFILES()[0].content == near);
    EXPECT_TRUE(table() == want);
}

}  // namespace
