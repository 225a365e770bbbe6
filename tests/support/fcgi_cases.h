// FastCGI 1.0 byte streams: records whole, cut short and followed by more;
// name-value streams in both length forms, well-formed and broken;
// begin-request bodies; get-values records and their answers. Shared by the
// unit tests and the fuzz target's seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/fcgi_reference.h"

namespace testing_support {

// Sets hand-written FastCGI bytes beside the result a correct reader or answerer must give, in one
// constant table for each layer of the protocol. Byte inputs are mostly spelled with B, one {n}
// group per byte value, while the expected side uses the fcgiref types, whose defaulted ==
// compares each field at once. The reference reader is not run to produce these results, so the
// tables can check it as well as the library. The tables are namespace-scope vectors filled at
// static initialization, so other static initializers should not count on them being ready.
struct FcgiRecordCase {
    const char* label;
    std::string input;
    std::optional<fcgiref::Record> want;  // nothing: incomplete
};

inline fcgiref::Record fcgi_rec(int type, long id, std::string content, std::size_t padding = 0, int version = 1) {
    // Padding shows only in the size: "abc" with 5 padding bytes gives 8 + 3 + 5 = 16. The content
    // is copied, not moved, because its size is read later in the same braces.
    return {version, type, id, content, 8 + content.size() + padding};
}

// A record counts as missing until its last padding byte is there, and bytes after it must not
// change the result: the "hi" input has 18 bytes, but its size stays 10. The largest record is 8 +
// 65535 + 255 = 65798 bytes.
inline const std::vector<FcgiRecordCase> kFcgiRecordCases = {
    {"nothing", "", std::nullopt},
    {"seven header bytes", B("{1}{1}{0}{1}{0}{0}{0}"), std::nullopt},
    {"a header without content", B("{1}{5}{0}{1}{0}{0}{0}{0}"), fcgi_rec(5, 1, "")},
    {"content and padding whole", B("{1}{4}{0}{1}{0}{3}{5}{0}abc{0}{0}{0}{0}{0}"), fcgi_rec(4, 1, "abc", 5)},
    {"the last padding byte missing", B("{1}{4}{0}{1}{0}{3}{5}{0}abc{0}{0}{0}{0}"), std::nullopt},
    {"the content cut short", B("{1}{4}{0}{1}{0}{3}{0}{0}ab"), std::nullopt},
    {"the next record's bytes are not this one's", B("{1}{5}{0}{1}{0}{2}{0}{0}hi{1}{5}{0}{1}{0}{0}"),
     fcgi_rec(5, 1, "hi")},
    {"a management record", B("{1}{9}{0}{0}{0}{0}{0}{0}"), fcgi_rec(9, 0, "")},
    {"the largest id", B("{1}{6}{255}{255}{0}{1}{0}{0}x"), fcgi_rec(6, 65535, "x")},
    {"id bytes big-endian", B("{1}{6}{1}{2}{0}{0}{0}{0}"), fcgi_rec(6, 258, "")},
    {"content length bytes big-endian", B("{1}{5}{0}{1}{1}{0}{0}{0}") + std::string(256, 'z'),
     fcgi_rec(5, 1, std::string(256, 'z'))},
    {"the reserved byte ignored", B("{1}{5}{0}{1}{0}{0}{0}{77}"), fcgi_rec(5, 1, "")},
    {"another version returned as read", B("{2}{1}{0}{1}{0}{0}{0}{0}"), fcgi_rec(1, 1, "", 0, 2)},
    {"an unknown type returned as read", B("{1}{200}{0}{0}{0}{1}{0}{0}q"), fcgi_rec(200, 0, "q")},
    {"the largest content and padding", B("{1}{5}{0}{1}{255}{255}{255}{0}") + std::string(65535 + 255, 'p'),
     fcgi_rec(5, 1, std::string(65535, 'p'), 255)},
};

struct FcgiPairsCase {
    const char* label;
    std::string stream;
    // Even when ok is false, this holds the pairs completed before the break.
    fcgiref::PairsRead want;
};

// In the case that keeps the pairs before, a=b is complete, then lengths 1 and 5 take "c" as the
// name and leave only "def" for a five-byte value. Four 255 bytes with the high bit cleared make
// 2147483647, so adding an offset in 32-bit signed arithmetic would overflow.
inline const std::vector<FcgiPairsCase> kFcgiPairsCases = {
    {"an empty stream", "", {true, {}}},
    {"one-byte lengths", B("{11}{2}SCRIPT_NAME/x{1}{0}Q"), {true, {{"SCRIPT_NAME", "/x"}, {"Q", ""}}}},
    {"empty name and value", B("{0}{0}"), {true, {{"", ""}}}},
    {"127 in one byte", B("{1}{127}v") + std::string(127, 'a'), {true, {{"v", std::string(127, 'a')}}}},
    {"a four-byte value length",
     B("{1}{128}{0}{0}{128}v") + std::string(128, 'b'),
     {true, {{"v", std::string(128, 'b')}}}},
    {"a four-byte name length", B("{128}{0}{1}{0}{0}") + std::string(256, 'n'), {true, {{std::string(256, 'n'), ""}}}},
    {"a short length in the four-byte form", B("{128}{0}{0}{3}{1}abcv"), {true, {{"abc", "v"}}}},
    {"a four-byte length above 2^24, past the end", B("{129}{0}{0}{0}{0}") + "x", {false, {}}},
    {"the largest length, past the end", B("{1}{1}ab{255}{255}{255}{255}{0}"), {false, {{"a", "b"}}}},
    {"a value past the end keeps the pairs before", B("{1}{1}ab{1}{5}cdef"), {false, {{"a", "b"}}}},
    {"a name past the end", B("{9}{0}abc"), {false, {}}},
    {"the stream ends after a name length", B("{1}{1}ab{3}"), {false, {{"a", "b"}}}},
    {"the stream ends inside a four-byte length", B("{128}{0}{0}"), {false, {}}},
    {"the stream ends inside a four-byte value length", B("{1}{128}{0}{0}"), {false, {}}},
    {"NUL and high bytes in names and values", B("{2}{2}{0}{255}{200}{0}"), {true, {{B("{0}{255}"), B("{200}{0}")}}}},
};

struct FcgiBeginCase {
    const char* label;
    std::string content;
    std::optional<fcgiref::Begin> want;
};

// Role is the first two bytes, so {1}{2} reads as 1 * 256 + 2 = 258, and flags is the whole third
// byte. A body longer than 8 bytes is refused just like a shorter one.
inline const std::vector<FcgiBeginCase> kFcgiBeginCases = {
    {"a responder keeping the connection", B("{0}{1}{1}{0}{0}{0}{0}{0}"), fcgiref::Begin{1, 1}},
    {"an authorizer, no flags", B("{0}{2}{0}{0}{0}{0}{0}{0}"), fcgiref::Begin{2, 0}},
    {"role bytes big-endian, reserved bytes ignored", B("{1}{2}{255}{9}{9}{9}{9}{9}"), fcgiref::Begin{258, 255}},
    {"seven bytes", B("{0}{1}{0}{0}{0}{0}{0}"), std::nullopt},
    {"nine bytes", B("{0}{1}{0}{0}{0}{0}{0}{0}{0}"), std::nullopt},
    {"empty", "", std::nullopt},
};

struct FcgiGetValuesCase {
    const char* label;
    std::string asked;  // the get-values record's content
    std::size_t max_conns, max_reqs;
    Pairs want;  // the answer's pairs, in order
};

// Names match by exact case, so "fcgi_max_reqs" gets no answer. The broken stream claims a 20-byte
// name with 4 bytes left, yet the pair before it is still answered. The text expected for SIZE_MAX
// assumes a 64-bit size_t.
inline const std::vector<FcgiGetValuesCase> kFcgiGetValuesCases = {
    {"the three names",
     fcgiref::pair_bytes("FCGI_MAX_CONNS", "") + fcgiref::pair_bytes("FCGI_MAX_REQS", "") +
         fcgiref::pair_bytes("FCGI_MPXS_CONNS", ""),
     10,
     50,
     {{"FCGI_MAX_CONNS", "10"}, {"FCGI_MAX_REQS", "50"}, {"FCGI_MPXS_CONNS", "0"}}},
    {"in the order asked, values asked with ignored",
     fcgiref::pair_bytes("FCGI_MPXS_CONNS", "1") + fcgiref::pair_bytes("FCGI_MAX_CONNS", "x"),
     1,
     1,
     {{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_CONNS", "1"}}},
    {"unknown names left out",
     fcgiref::pair_bytes("FCGI_UNKNOWN", "") + fcgiref::pair_bytes("fcgi_max_reqs", "") +
         fcgiref::pair_bytes("FCGI_MAX_REQS", ""),
     4,
     1000000,
     {{"FCGI_MAX_REQS", "1000000"}}},
    {"a name asked twice answered once",
     fcgiref::pair_bytes("FCGI_MAX_REQS", "") + fcgiref::pair_bytes("FCGI_MAX_REQS", ""),
     1,
     2,
     {{"FCGI_MAX_REQS", "2"}}},
    {"nothing asked", "", 1, 1, {}},
    {"the pairs before a broken length answered",
     fcgiref::pair_bytes("FCGI_MAX_CONNS", "") + B("{20}{0}FCGI"),
     7,
     1,
     {{"FCGI_MAX_CONNS", "7"}}},
    {"the largest counts",
     fcgiref::pair_bytes("FCGI_MAX_CONNS", "") + fcgiref::pair_bytes("FCGI_MAX_REQS", ""),
     SIZE_MAX,
     0,
     {{"FCGI_MAX_CONNS", "18446744073709551615"}, {"FCGI_MAX_REQS", "0"}}},
};

// Name and value lengths around the edges of the one-byte form and of a
// record's content.
inline constexpr std::size_t kFcgiPairLengths[] = {0, 1, 127, 128, 129, 255, 256, 65535, 65536};
// The list stops at 65535, the most that two length bytes can hold; fcgiref::header would write
// 65536 as length 0.
inline constexpr std::size_t kFcgiContentLengths[] = {0, 1, 7, 8, 127, 128, 255, 256, 65534, 65535};

}  // namespace testing_support
