// Cases for the every-pair routines: urlencoded texts as browsers and curl
// send them, multipart bodies with repeats, header names, Content-Type
// values, CGI variables, PATH_INFO forms and typed values. Shared by the unit
// tests, the fuzz targets' seeds and the benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/multipart_cases.h"

namespace testing_support {

// Supplies inputs and exact expected results for the routines that read form bodies, cookies,
// headers, media types, methods, paths and numbers. Each table sits in a function-local static and
// is handed out by const reference, so it is built on the first call, can be used during static
// initialization and is shared by later callers. Expected pairs are vectors, so order and repeats
// count in a comparison. Library enums appear as plain ints, which ties those rows to the
// enumerators' numeric values.
struct UrlencodedCase {
    const char* label;
    std::string text;
    Pairs pairs;  // every pair, in order
};

// Each as the WHATWG parser gives it; Python's parse_qsl agrees on every one
// (since 3.10 it splits on "&" only; older ones split on ";" too).
inline const std::vector<UrlencodedCase>& urlencoded_cases() {
    using namespace std::string_literals;
    // Splitting comes before decoding, so %26 puts "&" inside a value without starting a new pair.
    // In "%%41" the first "%" is not followed by two hex digits and stays, then %41 becomes "A",
    // giving "%A". The s suffix keeps the expected value whole past its NUL byte, where a plain
    // literal would end.
    static const std::vector<UrlencodedCase> cases = {
        // Chromium and Firefox send a checkbox group as one pair per checked box.
        {"checkbox group",
         "topics=news&topics=sports&topics=tech",
         {{"topics", "news"}, {"topics", "sports"}, {"topics", "tech"}}},
        // A <select multiple>: one pair per option, between other fields.
        {"multi-select", "a=1&s=x&s=y&b=2&s=z", {{"a", "1"}, {"s", "x"}, {"s", "y"}, {"b", "2"}, {"s", "z"}}},
        // curl -d 'k=1' -d 'k=2' joins them with "&"; --data-urlencode escapes.
        {"curl repeats", "k=1&k=2&q=a%20b%26c", {{"k", "1"}, {"k", "2"}, {"q", "a b&c"}}},
        {"names differ in case only", "A=1&a=2&A=3", {{"A", "1"}, {"a", "2"}, {"A", "3"}}},
        {"plus is a blank, %2B a plus", "x=a+b%2Bc&y+z=1", {{"x", "a b+c"}, {"y z", "1"}}},
        {"nothing trimmed", " a = 1 & b=2 ", {{" a ", " 1 "}, {" b", "2 "}}},
        {"empty names and values kept", "=1&a=&=&b", {{"", "1"}, {"a", ""}, {"", ""}, {"b", ""}}},
        {"empty pieces skipped", "&&a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"only the first = splits", "a==b=c", {{"a", "=b=c"}}},
        {"bad escapes stay",
         "a=%&b=%4&c=%zz&d=%%41&e=%4g",
         {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "%A"}, {"e", "%4g"}}},
        {"bytes, never converted", "n=%C3%A9%00%FF&%E9=1"s, {{"n", "\xc3\xa9\0\xff"s}, {"\xe9", "1"}}},
        {"semicolons are bytes", "a=1;b=2&c=3", {{"a", "1;b=2"}, {"c", "3"}}},
        {"empty text", "", {}},
    };
    return cases;
}

// multipart bodies with repeated names, as Chromium, Firefox and curl send a
// checkbox group, a multi-select and several files of one field.
struct MultipartRepeatCase {
    const char* label;
    // Its boundary must match the delimiter lines in the body, which put two more dashes in front
    // of it: four dashes before WebKitFormBoundaryX here, six there.
    std::string content_type;
    std::string body;
    Pairs parts;  // every named part: name as sent, bytes as value
};

// File parts are expected as their bytes alone, without filename or type. The curl case keeps "s
// ", "S" and "s" as three names, so trimming or case folding would show up as a failure.
inline const std::vector<MultipartRepeatCase>& multipart_repeat_cases() {
    static const std::vector<MultipartRepeatCase> cases = {
        {"checkbox group (Chromium)",
         "multipart/form-data; boundary=----WebKitFormBoundaryX",
         crlf({"------WebKitFormBoundaryX", "Content-Disposition: form-data; name=\"topics\"", "", "news",
               "------WebKitFormBoundaryX", "Content-Disposition: form-data; name=\"topics\"", "", "tech",
               "------WebKitFormBoundaryX", "Content-Disposition: form-data; name=\"note\"", "", "hi",
               "------WebKitFormBoundaryX--", ""}),
         {{"topics", "news"}, {"topics", "tech"}, {"note", "hi"}}},
        {"two files of one field (Firefox)",
         "multipart/form-data; boundary=---------------------------1234",
         crlf({"-----------------------------1234", "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"",
               "Content-Type: text/plain", "", "A", "-----------------------------1234",
               "Content-Disposition: form-data; name=\"f\"; filename=\"b.txt\"", "Content-Type: text/plain", "", "BB",
               "-----------------------------1234--", ""}),
         {{"f", "A"}, {"f", "BB"}}},
        {"curl -F repeats, names as sent",
         "multipart/form-data; boundary=xyz",
         crlf({"--xyz", "Content-Disposition: form-data; name=\"s \"", "", "1", "--xyz",
               "Content-Disposition: form-data; name=\"S\"", "", "2", "--xyz",
               "Content-Disposition: form-data; name=\"s\"", "", "3", "--xyz--"}),
         {{"s ", "1"}, {"S", "2"}, {"s", "3"}}},
    };
    return cases;
}

struct CookieCase {
    const char* label;
    std::string header;
    std::vector<std::vector<std::string>> cookies;  // name, raw, decoded
};

// Blanks are dropped around each piece and again around its name and value, so " a = 1 " gives "a"
// and "1"; the empty piece in ";;" gives no cookie. Quotes remain part of the value. Decoding
// turns %2F into "/" but leaves "+" alone, unlike form text.
inline const std::vector<CookieCase>& cookie_cases() {
    static const std::vector<CookieCase> cases = {
        {"names keep their case, + stays",
         "b64=ab+c/d==; Sid=x%2Fy",
         {{"b64", "ab+c/d==", "ab+c/d=="}, {"Sid", "x%2Fy", "x/y"}}},
        {"repeats kept, blanks around dropped",
         " a = 1 ;a=2;;\tb=\"q\" ",
         {{"a", "1", "1"}, {"a", "2", "2"}, {"b", "\"q\"", "\"q\""}}},
        {"no = is a value with no name", "flag; x=", {{"", "flag", "flag"}, {"x", "", ""}}},
        {"empty header", "", {}},
    };
    return cases;
}

// Header field names and the variable each reads.
struct HeaderCase {
    const char* name;
    const char* variable;
};
// Letters go to upper case, "-" becomes "_" and HTTP_ goes in front, except for the two content
// headers. An underscore stays as it is, so X-Custom_Name and X-Custom-Name would read the same
// variable.
inline const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"User-Agent", "HTTP_USER_AGENT"},
        {"user-agent", "HTTP_USER_AGENT"},
        {"ACCEPT-LANGUAGE", "HTTP_ACCEPT_LANGUAGE"},
        {"X-Custom_Name", "HTTP_X_CUSTOM_NAME"},
        {"Content-Type", "CONTENT_TYPE"},
        {"content-length", "CONTENT_LENGTH"},
        {"Host", "HTTP_HOST"},
    };
    return cases;
}

struct MediaTypeCase {
    const char* label;
    std::string text;
    bool valid;
    // The first two are lower-cased, but the boundary keeps its case because it has to match the
    // body's bytes. All three are empty when valid is false.
    std::string essence, charset, boundary;
    Pairs parameters;
};
inline const std::vector<MediaTypeCase>& media_type_cases() {
    static const std::vector<MediaTypeCase> cases = {
        {"plain", "text/html", true, "text/html", "", "", {}},
        {"lower-cased, charset lower-cased",
         "Text/HTML; Charset=UTF-8",
         true,
         "text/html",
         "utf-8",
         "",
         {{"charset", "UTF-8"}}},
        {"boundary kept as sent",
         "multipart/form-data; boundary=AbC",
         true,
         "multipart/form-data",
         "",
         "AbC",
         {{"boundary", "AbC"}}},
        {"quoted string, quoted pair",
         "a/b; x=\"1;2\\\"3\\\\\"; y=z",
         true,
         "a/b",
         "",
         "",
         {{"x", "1;2\"3\\"}, {"y", "z"}}},
        {"blanks around parts", "  a/b  ;  charset=latin1  ; ", true, "a/b", "latin1", "", {{"charset", "latin1"}}},
        {"first charset wins", "a/b; charset=x; charset=y", true, "a/b", "x", "", {{"charset", "x"}, {"charset", "y"}}},
        {"bad parameters skipped", "a/b; =1; n; m=; k=v w; ok=1", true, "a/b", "", "", {{"ok", "1"}}},
        {"unclosed quote ends it", "a/b; p=1; q=\"open", true, "a/b", "", "", {{"p", "1"}}},
        {"blank around = is no parameter", "a/b; p = 1; q=2", true, "a/b", "", "", {{"q", "2"}}},
        {"no subtype", "text", false, "", "", "", {}},
        {"empty subtype", "text/; a=b", false, "", "", "", {}},
        {"junk after subtype", "text/html junk", false, "", "", "", {}},
        {"empty", "", false, "", "", "", {}},
    };
    return cases;
}

struct MethodCase {
    const char* text;
    int method;  // cgi::Method as a number
};
// 7 stands for whatever is not exactly one of the seven names, including lower case, a leading
// blank and empty text. Renumbering cgi::Method means changing these rows.
inline const std::vector<MethodCase>& method_cases() {
    static const std::vector<MethodCase> cases = {
        {"GET", 0},     {"HEAD", 1},  {"POST", 2}, {"PUT", 3},      {"PATCH", 4}, {"DELETE", 5},
        {"OPTIONS", 6}, {"POSTX", 7}, {"get", 7},  {"PROPFIND", 7}, {"", 7},      {" GET", 7},
    };
    return cases;
}

struct PathInfoCase {
    const char* text;
    const char* path;  // as given
    std::vector<std::string> segments;
    bool logged;  // taken as empty and logged
};
// The first "/" is taken off and the rest is split at each "/", so "//a//" gives "", "a", "", ""
// and "/" gives one empty segment, where empty text gives none. Dot segments are not resolved.
// "%2F" is refused because the leading slash must be a literal one.
inline const std::vector<PathInfoCase>& path_info_cases() {
    static const std::vector<PathInfoCase> cases = {
        {"", "", {}, false},
        {"/", "/", {""}, false},
        {"/a/b", "/a/b", {"a", "b"}, false},
        {"//a//", "//a//", {"", "a", "", ""}, false},
        {"/../x/./y", "/../x/./y", {"..", "x", ".", "y"}, false},
        {"a/b", "", {}, true},
        {"%2F", "", {}, true},
    };
    return cases;
}

// Typed values: the text (absent: no such field), the bounds and the default,
// and what comes out.
struct IntCase {
    std::optional<std::string> text;
    // Both bounds are inclusive. The fallback is returned unchecked and may lie outside them, as 9
    // does for the range 0 to 0.
    long long min, max, fallback;
    long long value;
    int reason;  // cgi::Reason as a number: Given, Absent, NotANumber, BelowMin, AboveMax
};
// The lowest long long is written as -9223372036854775807LL - 1 because its digits without the
// sign do not fit the type. Values one past either limit must report the bound crossed, not wrap
// round. Leading zeros must not count towards a length limit, so the long text ending in 42 is
// still 42.
inline const std::vector<IntCase>& int_cases() {
    static const std::vector<IntCase> cases = {
        {"5", 1, 10, 3, 5, 0},
        {" +7\t", 1, 10, 3, 7, 0},
        {"1", 1, 10, 3, 1, 0},
        {"10", 1, 10, 3, 10, 0},
        {"0", 1, 10, 3, 3, 3},
        {"11", 1, 10, 3, 3, 4},
        {"-0", 0, 0, 9, 0, 0},
        {std::nullopt, 1, 10, 3, 3, 1},
        {"", 1, 10, 3, 3, 1},
        {"  ", 1, 10, 3, 3, 1},
        {"1.0", 1, 10, 3, 3, 2},
        {"5x", 1, 10, 3, 3, 2},
        {"+", 1, 10, 3, 3, 2},
        {"0x1", 1, 10, 3, 3, 2},
        {"1 2", 1, 10, 3, 3, 2},
        {"9223372036854775807", -5, 9223372036854775807LL, 0, 9223372036854775807LL, 0},
        {"9223372036854775808", -5, 9223372036854775807LL, 0, 0, 4},
        {"-9223372036854775808", -9223372036854775807LL - 1, 0, 1, -9223372036854775807LL - 1, 0},
        {"-9223372036854775809", -9223372036854775807LL - 1, 0, 1, 1, 3},
        {"000000000000000000000000042", 0, 100, 1, 42, 0},
    };
    return cases;
}
struct DecimalCase {
    std::optional<std::string> text;
    double min, max, fallback;
    double value;
    // Uses the same numbering as IntCase::reason.
    int reason;
};
// strtod would accept "nan", "inf" and "0x10", so the grammar has to reject them first. "1e999" is
// above even a maximum of 1e308, while "1e-999" underflows to 0 and counts as given. For "1,5" the
// fallback equals what reading just the "1" would give, so only the reason tells the two apart.
inline const std::vector<DecimalCase>& decimal_cases() {
    static const std::vector<DecimalCase> cases = {
        {"2.5", 0, 10, 1, 2.5, 0},
        {"-.5", -1, 1, 0, -0.5, 0},
        {"5.", 0, 10, 1, 5, 0},
        {"1e1", 0, 10, 1, 10, 0},
        {"1E+1", 0, 9.99, 1, 1, 4},
        {"-1e-1", 0, 1, 0.5, 0.5, 3},
        {std::nullopt, 0, 1, 0.5, 0.5, 1},
        {"", 0, 1, 0.5, 0.5, 1},
        {".", 0, 1, 0.5, 0.5, 2},
        {"1,5", 0, 10, 1, 1, 2},
        {"nan", 0, 10, 1, 1, 2},
        {"inf", 0, 10, 1, 1, 2},
        {"1e", 0, 10, 1, 1, 2},
        {"0x10", 0, 100, 1, 1, 2},
        {"1e999", 0, 1e308, 1, 1, 4},
        {"-1e999", -1e308, 0, 1, 1, 3},
        {"1e-999", 0, 1, 0.5, 0, 0},
        {"-0.0", 0, 0, 1, 0, 0},
    };
    return cases;
}

}  // namespace testing_support
