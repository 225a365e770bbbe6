// FastCGI records read and written in byte buffers: the case table, every
// prefix of each case against the plain reference (tests/support/fcgi_reference.h),
// and what the writers append read back at the edges of the length forms.
#include "cgi/io/fcgi_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fcgi_cases.h"

namespace fcgi = cgi::fcgi;
using namespace testing_support;

namespace {

// parse_record in the reference's terms; its content must be a view of `in`.
std::optional<fcgiref::Record> read_record(std::string_view in) {
    fcgi::Parsed p = fcgi::parse_record(in);
    if (p.size == 0) return std::nullopt;
    EXPECT_EQ(static_cast<const void*>(p.record.content.data()), static_cast<const void*>(in.data() + 8));
    return fcgiref::Record{p.record.version, p.record.type, p.record.id, std::string(p.record.content), p.size};
}

// parse_pairs in the reference's terms; every name and value must lie in `in`.
fcgiref::PairsRead read_pairs(std::string_view in) {
    std::vector<fcgi::Pair> got{{"kept", "before"}};
    fcgiref::PairsRead out;
    out.ok = fcgi::parse_pairs(in, &got);
    EXPECT_EQ(got.front().name, "kept") << "parse_pairs appends";
    for (std::size_t i = 1; i < got.size(); ++i) {
        for (std::string_view v : {got[i].name, got[i].value})
            EXPECT_TRUE(v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size()))
                << "a view outside the stream";
        out.pairs.emplace_back(got[i].name, got[i].value);
    }
    return out;
}

TEST(FcgiRecords, ReadsEachCase) {
    for (const FcgiRecordCase& c : kFcgiRecordCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_record(c.input), c.want);
    }
}

TEST(FcgiRecords, EveryPrefixOfEachCaseReadsAsTheReferenceReadsIt) {
    for (const FcgiRecordCase& c : kFcgiRecordCases) {
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n <= c.input.size(); ++n) {
            std::string_view prefix = std::string_view(c.input).substr(0, n);
            ASSERT_EQ(read_record(prefix), fcgiref::record(prefix)) << n << " bytes";
        }
    }
}

TEST(FcgiRecords, PutHeaderReadsBackAtTheLengthEdges) {
    for (std::size_t length : kFcgiContentLengths)
        for (unsigned padding : {0u, 1u, 7u, 255u})
            for (unsigned id : {0u, 1u, 255u, 256u, 65535u}) {
                SCOPED_TRACE(testing::Message() << "length " << length << " padding " << padding << " id " << id);
                unsigned char h[fcgi::kHeaderSize];
                fcgi::put_header(h, fcgi::kStdout, static_cast<std::uint16_t>(id), length,
                                 static_cast<unsigned char>(padding));
                std::string header(reinterpret_cast<const char*>(h), sizeof h);
                ASSERT_EQ(show(header), show(fcgiref::header(fcgi::kStdout, id, static_cast<long>(length),
                                                             static_cast<int>(padding))));
                std::string record = header + std::string(length, 'c') + std::string(padding, '\0');
                EXPECT_EQ(read_record(record), fcgiref::Record({1, fcgi::kStdout, id, std::string(length, 'c'),
                                                                record.size()}));
                EXPECT_EQ(read_record(std::string_view(record).substr(0, record.size() - 1)), std::nullopt);
            }
}

TEST(FcgiPairs, ReadsEachCase) {
    for (const FcgiPairsCase& c : kFcgiPairsCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_pairs(c.stream), c.want);
    }
}

TEST(FcgiPairs, EveryPrefixOfEachCaseReadsAsTheReferenceReadsIt) {
    for (const FcgiPairsCase& c : kFcgiPairsCases) {
        SCOPED_TRACE(c.label);
        for (std::size_t n = 0; n <= c.stream.size(); ++n) {
            std::string_view prefix = std::string_view(c.stream).substr(0, n);
            ASSERT_EQ(read_pairs(prefix), fcgiref::pairs(prefix)) << n << " bytes";
        }
    }
}

TEST(FcgiPairs, AppendPairReadsBackAtTheLengthEdges) {
    for (std::size_t name_length : kFcgiPairLengths)
        for (std::size_t value_length : kFcgiPairLengths) {
            SCOPED_TRACE(testing::Message() << "name " << name_length << " value " << value_length);
            std::string name(name_length, 'n'), value(value_length, 'v');
            std::string stream = "x";
            fcgi::append_pair(&stream, name, value);
            ASSERT_EQ(show(stream), show("x" + fcgiref::pair_bytes(name, value)));
            stream.erase(0, 1);
            fcgi::append_pair(&stream, "2", "");
            EXPECT_EQ(read_pairs(stream), fcgiref::PairsRead({true, {{name, value}, {"2", ""}}}));
            // Without the second pair's last byte, the first is still read.
            EXPECT_EQ(read_pairs(std::string_view(stream).substr(0, stream.size() - 1)),
                      fcgiref::PairsRead({false, {{name, value}}}));
        }
}

TEST(FcgiBegin, ReadsEachCase) {
    for (const FcgiBeginCase& c : kFcgiBeginCases) {
        SCOPED_TRACE(c.label);
        fcgi::Begin b{7, 7};
        std::optional<fcgiref::Begin> got;
        if (fcgi::parse_begin(c.content, &b)) got = fcgiref::Begin{b.role, b.flags};
        EXPECT_EQ(got, c.want);
    }
}

TEST(FcgiWrite, EndRequestAndUnknownTypeRecords) {
    struct End {
        std::uint16_t id;
        std::uint32_t app_status;
        unsigned char protocol_status;
    };
    for (End e : {End{1, 0, fcgi::kRequestComplete}, End{65535, 0xfffffffe, fcgi::kUnknownRole},
                  End{258, 0x01020304, fcgi::kOverloaded}, End{0, 500, fcgi::kCantMpxConn}}) {
        SCOPED_TRACE(e.id);
        std::string out = "x";
        fcgi::append_end_request(&out, e.id, e.app_status, e.protocol_status);
        EXPECT_EQ(show(out), show("x" + fcgiref::end_request(e.id, e.app_status, e.protocol_status)));
    }
    for (unsigned char type : {0, 12, 200, 255}) {
        SCOPED_TRACE(int(type));
        std::string out = "x";
        fcgi::append_unknown_type(&out, type);
        EXPECT_EQ(show(out), show("x" + fcgiref::unknown_type(type)));
    }
}

TEST(FcgiWrite, GetValuesResultAnswersTheKnownNames) {
    for (const FcgiGetValuesCase& c : kFcgiGetValuesCases) {
        SCOPED_TRACE(c.label);
        std::string out = "x";
        fcgi::append_get_values_result(&out, c.asked, c.max_conns, c.max_reqs);
        ASSERT_EQ(show(out), show("x" + fcgiref::get_values_result(c.asked, c.max_conns, c.max_reqs)));
        std::optional<fcgiref::Record> r = fcgiref::record(std::string_view(out).substr(1));
        ASSERT_TRUE(r && r->size == out.size() - 1);
        EXPECT_EQ(r->type, fcgi::kGetValuesResult);
        EXPECT_EQ(r->id, 0);
        EXPECT_EQ(fcgiref::pairs(r->content), fcgiref::PairsRead({true, c.want}));
    }
}

}  // namespace
