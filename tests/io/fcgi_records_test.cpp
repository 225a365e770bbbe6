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
#include "support/framing.h"

namespace fcgi = cgi::fcgi;
using namespace testing_support;

namespace {

// The library's readings in the reference's terms, each view checked to lie
// in the bytes read.
std::optional<fcgiref::Record> read_record(std::string_view in) {
    // Starts true, so the expectation below fails only if the reading clears it. The value
    // returned can compare equal by content alone, which is why the place of the view is checked
    // apart.
    bool inside = true;
    std::optional<fcgiref::Record> r = framing::record(in, &inside);
    EXPECT_TRUE(inside) << "the content is no view of the bytes after the header";
    return r;
}

// The same for a stream of name-value pairs. The result carries a flag for whether the stream was
// read to its end and the pairs read up to there, so a truncated stream can still be compared pair
// by pair.
fcgiref::PairsRead read_pairs(std::string_view in) {
    bool inside = true;
    fcgiref::PairsRead r = framing::pairs(in, &inside);
    EXPECT_TRUE(inside) << "a view outside the stream, or the pairs before lost";
    return r;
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
        // The bound is inclusive: n runs from the empty input to the whole one, so the complete
        // case is held against the reference too.
        for (std::size_t n = 0; n <= c.input.size(); ++n) {
            std::string_view prefix = std::string_view(c.input).substr(0, n);
            // ASSERT stops at the first length that differs, as the longer prefixes would likely
            // repeat the same failure.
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
                // The size is passed because a header holds zero bytes, at which a string built
                // from the pointer alone would end.
                std::string header(reinterpret_cast<const char*>(h), sizeof h);
                ASSERT_EQ(show(header), show(fcgiref::header(fcgi::kStdout, id, static_cast<long>(length),
                                                             static_cast<int>(padding))));
                // The size expected back counts header, content and padding: length 1 with padding
                // 7 gives 8 + 1 + 7 = 16.
                std::string record = header + std::string(length, 'c') + std::string(padding, '\0');
                EXPECT_EQ(read_record(record),
                          fcgiref::Record({1, fcgi::kStdout, id, std::string(length, 'c'), record.size()}));
                // One byte short is no record yet, whichever part lost it: the padding if there is
                // any, else the content, else the header itself.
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
            // The byte already there shows that the writer appends and leaves what the string
            // held.
            std::string stream = "x";
            fcgi::append_pair(&stream, name, value);
            ASSERT_EQ(show(stream), show("x" + fcgiref::pair_bytes(name, value)));
            // Dropped before reading back, or it would be taken for the length of a name.
            stream.erase(0, 1);
            // This pair takes three bytes, 1, 0 and '2', so the cut further down removes its name
            // and leaves lengths that promise a byte that is not there.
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
        EXPECT_EQ(framing::begin(c.content), c.want);
    }
}

TEST(FcgiWrite, EndRequestAndUnknownTypeRecords) {
    struct End {
        std::uint16_t id;
        std::uint32_t app_status;
        unsigned char protocol_status;
    };
    // 258 is 0x0102 and 0x01020304 has four different bytes, so swapped bytes would show; 65535
    // and 0xfffffffe need the full width of their fields.
    for (End e : {End{1, 0, fcgi::kRequestComplete}, End{65535, 0xfffffffe, fcgi::kUnknownRole},
                  End{258, 0x01020304, fcgi::kOverloaded}, End{0, 500, fcgi::kCantMpxConn}}) {
        SCOPED_TRACE(e.id);
        std::string out = "x";
        fcgi::append_end_request(&out, e.id, e.app_status, e.protocol_status);
        EXPECT_EQ(show(out), show("x" + fcgiref::end_request(e.id, e.app_status, e.protocol_status)));
    }
    for (unsigned char type : {0, 12, 200, 255}) {
        // As an int, since an unsigned char would be printed as a character.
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
        // Read by the reference and not by the library, so that a mistake shared by its writer and
        // reader cannot hide. The first byte is the "x" put there above.
        std::optional<fcgiref::Record> r = fcgiref::record(std::string_view(out).substr(1));
        // Equal sizes mean exactly one record with nothing after it; ASSERT also keeps the lines
        // below from using an empty optional.
        ASSERT_TRUE(r && r->size == out.size() - 1);
        EXPECT_EQ(r->type, fcgi::kGetValuesResult);
        EXPECT_EQ(r->id, 0);
        EXPECT_EQ(fcgiref::pairs(r->content), fcgiref::PairsRead({true, c.want}));
    }
}

}  // namespace
