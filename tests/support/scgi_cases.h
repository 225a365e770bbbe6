// SCGI request headers: whole ones as servers send them, the prefixes a
// reader must wait on, and the malformed ones it must refuse; each with the
// limit it is read under and what the reading gives. Shared by the unit tests
// and the fuzz target's seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/scgi_reference.h"

namespace testing_support {

// NAME NUL VALUE NUL for each pair.
inline std::string scgi_content(const Pairs& pairs) {
    std::string out;
    // The terminators are added as chars, since a "\0" literal would append nothing. The pairs are
    // not checked, so that the malformed cases can be built here as well: an empty name or a wrong
    // order goes through unchanged.
    for (const auto& [n, v] : pairs) out += n + '\0' + v + '\0';
    return out;
}
// LENGTH ":" CONTENT ","
inline std::string netstring(std::string_view content) {
    // The number counts the content alone, without colon or comma: 24 bytes of content become 28
    // in all. The content is copied by its length, so its NUL bytes survive.
    return std::to_string(content.size()) + ":" + std::string(content) + ",";
}

// `max_length` bounds the number before the colon, not the size of the whole input: content of 24
// bytes passes under a limit of 24 although its netstring has 28.
struct ScgiCase {
    const char* label;
    std::string input;
    std::size_t max_length;
    scgiref::Header want;
};

// Far above the content of the cases that take it by default, so that their verdict comes from
// another rule than the limit.
inline constexpr std::size_t kScgiLimit = 4096;

// A whole header of `pairs`, `body` after it.
inline ScgiCase scgi_done(const char* label, const Pairs& pairs, std::size_t content_length, std::string_view body = {},
                          std::size_t max_length = kScgiLimit) {
    // The header is kept apart from the body because the expected size ends at the comma.
    // `content_length` is given by hand and must agree with the CONTENT_LENGTH pair, as 7 does
    // with "007"; it need not be the size of `body`, as the reading of the header never looks that
    // far.
    std::string head = netstring(scgi_content(pairs));
    return {label, head + std::string(body), max_length, {scgiref::Verdict::Done, head.size(), content_length, pairs}};
}
inline ScgiCase scgi_bad(const char* label, std::string input, std::size_t max_length = kScgiLimit) {
    // A refusal carries no sizes and no pairs, even when the fault is found after the content was
    // split, because the whole Header is compared.
    return {label, std::move(input), max_length, {scgiref::Verdict::Bad, 0, 0, {}}};
}
inline ScgiCase scgi_incomplete(const char* label, std::string input, std::size_t max_length = kScgiLimit) {
    // The empty braces give a default Header, whose verdict is Incomplete.
    return {label, std::move(input), max_length, {}};
}

// Its content is 24 bytes: 14 + 1 + 1 + 1 for CONTENT_LENGTH and 4 + 1 + 1 + 1 for SCGI. The cases
// below write that 24 out and use 23 as the limit just under it, so a change here breaks them. It
// must stay above kScgiCases, which reads it during its own initialization.
inline const Pairs kScgiMinimal = {{"CONTENT_LENGTH", "0"}, {"SCGI", "1"}};

// A bad length is refused at its first wrong byte, so "0" and, under 99, "100" are Bad without a
// colon, but content is judged only once whole: "5:abc" still waits. Some numbers sit where 64-bit
// arithmetic wraps. For "18446744073709551609:abc" the content starts at 21, and 21 plus the
// length wraps to 14, inside the 24 bytes given, so the length has to be compared with the bytes
// left. 184467440737095516160 and, as CONTENT_LENGTH, 18446744073709551616 would both wrap to 0.
inline const std::vector<ScgiCase> kScgiCases = {
    // Whole headers.
    scgi_done("the smallest request", kScgiMinimal, 0),
    scgi_done("a POST with its body after the comma",
              {{"CONTENT_LENGTH", "27"}, {"SCGI", "1"}, {"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/deepthought"}},
              27, "What is the answer to life?"),
    scgi_done("a repeated name kept twice, in order",
              {{"CONTENT_LENGTH", "0"}, {"SCGI", "1"}, {"HTTP_X", "a"}, {"HTTP_X", "b"}}, 0),
    scgi_done("empty values", {{"CONTENT_LENGTH", "0"}, {"QUERY_STRING", ""}, {"SCGI", "1"}, {"HTTP_A", ""}}, 0),
    scgi_done("any byte but NUL in a name or value",
              {{"CONTENT_LENGTH", "3"}, {"SCGI", "1"}, {B("N{1}{255}:,="), B("v{10}{13}{200},")}}, 3, "abc"),
    scgi_done("only the first SCGI pair counts", {{"CONTENT_LENGTH", "0"}, {"SCGI", "1"}, {"SCGI", "2"}}, 0),
    scgi_done("CONTENT_LENGTH with leading zeros", {{"CONTENT_LENGTH", "007"}, {"SCGI", "1"}}, 7, "1234567"),
    scgi_done("CONTENT_LENGTH at the largest size", {{"CONTENT_LENGTH", "18446744073709551615"}, {"SCGI", "1"}},
              SIZE_MAX),
    scgi_done("a netstring exactly at the limit", kScgiMinimal, 0, "", scgi_content(kScgiMinimal).size()),
    scgi_done("a FastCGI-looking body", kScgiMinimal, 0, B("{1}{1}{0}{1}{0}{8}{0}{0}")),
    // Prefixes of a header: more bytes are needed.
    scgi_incomplete("nothing yet", ""),
    scgi_incomplete("the length without its colon", "24"),
    scgi_incomplete("part of the content", "24:CONTENT_LENGTH" + B("{0}0")),
    scgi_incomplete("the content without the comma", "24:" + scgi_content(kScgiMinimal)),
    scgi_incomplete("a length at the limit, nothing after it", "99", 99),
    scgi_incomplete("content still missing, then checked once whole", "5:abc"),
    scgi_incomplete("a length near the largest size, waiting", "18446744073709551609:abc", SIZE_MAX),
    // The length.
    scgi_bad("a leading zero", "024:" + scgi_content(kScgiMinimal) + ","),
    scgi_bad("a zero length", "0:,"),
    scgi_bad("a zero alone", "0"),
    scgi_bad("a length over the limit, before its colon", "100", 99),
    scgi_bad("a length over the limit", netstring(scgi_content(kScgiMinimal)), 23),
    scgi_bad("any length under a limit of 0", "1", 0),
    scgi_bad("a length beyond any size", "184467440737095516160:", SIZE_MAX),
    scgi_bad("a letter in the length", "2a:"),
    scgi_bad("a sign before the length", "-24:"),
    scgi_bad("a blank before the length", " 24:"),
    scgi_bad("a blank before the colon", "24 :"),
    scgi_bad("a colon without digits", ":"),
    scgi_bad("a FastCGI record", B("{1}{1}{0}{1}{0}{8}{0}{0}")),
    // The netstring's end.
    scgi_bad("no comma after the content", "24:" + scgi_content(kScgiMinimal) + ";"),
    scgi_bad("the content does not end with NUL", netstring(scgi_content(kScgiMinimal) + "HTTP_X" + B("{0}") + "v")),
    scgi_bad("a name without its value", netstring(scgi_content(kScgiMinimal) + "HTTP_X" + B("{0}"))),
    scgi_bad("an empty name", netstring(scgi_content(kScgiMinimal) + B("{0}v{0}"))),
    scgi_bad("content too short for any pair", netstring(B("{0}"))),
    // CONTENT_LENGTH.
    scgi_bad("CONTENT_LENGTH not first", netstring(scgi_content({{"SCGI", "1"}, {"CONTENT_LENGTH", "0"}}))),
    scgi_bad("CONTENT_LENGTH missing", netstring(scgi_content({{"SCGI", "1"}}))),
    scgi_bad("CONTENT_LENGTH empty", netstring(scgi_content({{"CONTENT_LENGTH", ""}, {"SCGI", "1"}}))),
    scgi_bad("CONTENT_LENGTH with a letter", netstring(scgi_content({{"CONTENT_LENGTH", "12a"}, {"SCGI", "1"}}))),
    scgi_bad("CONTENT_LENGTH negative", netstring(scgi_content({{"CONTENT_LENGTH", "-1"}, {"SCGI", "1"}}))),
    scgi_bad("CONTENT_LENGTH with a blank", netstring(scgi_content({{"CONTENT_LENGTH", " 1"}, {"SCGI", "1"}}))),
    scgi_bad("CONTENT_LENGTH beyond any size",
             netstring(scgi_content({{"CONTENT_LENGTH", "18446744073709551616"}, {"SCGI", "1"}}))),
    scgi_bad("content_length in lower case", netstring(scgi_content({{"content_length", "0"}, {"SCGI", "1"}}))),
    // SCGI.
    scgi_bad("SCGI missing", netstring(scgi_content({{"CONTENT_LENGTH", "0"}, {"HTTP_SCGI", "1"}}))),
    scgi_bad("SCGI 2", netstring(scgi_content({{"CONTENT_LENGTH", "0"}, {"SCGI", "2"}}))),
    scgi_bad("SCGI empty", netstring(scgi_content({{"CONTENT_LENGTH", "0"}, {"SCGI", ""}}))),
    scgi_bad("SCGI 1 with a blank", netstring(scgi_content({{"CONTENT_LENGTH", "0"}, {"SCGI", "1 "}}))),
    scgi_bad("the first SCGI not 1, a later one 1",
             netstring(scgi_content({{"CONTENT_LENGTH", "0"}, {"SCGI", "2"}, {"SCGI", "1"}}))),
};

// The limits every case is also read under (the tests and the fuzz target).
inline constexpr std::size_t kScgiLimits[] = {0, 1, 23, 24, 100, kScgiLimit, SIZE_MAX};

}  // namespace testing_support
