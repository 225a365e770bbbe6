// Every pair of the request as sent, the cookies as sent, and typed values.
//
// Beside the form table (first pair of a name, GETCGIVALUE's rules) these give
// every pair, in order, repeats included, decoded as the WHATWG URL Standard's
// application/x-www-form-urlencoded parser does: split on "&" (empty pieces
// skipped), then at the first "=" (none: the value is empty); "+" is a blank;
// "%" and two hexadecimal digits is one byte, any other "%" stays; nothing is
// trimmed, empty names are kept, bytes are never converted. A multipart body
// gives every named part, its name as sent and its bytes as the value. The
// body is the one INITCGI read (a POST); it and the query string are taken
// less trailing CR and LF bytes, as INITCGI keeps them.
// Everything is decoded when first asked for after INITCGI, and views stay
// valid until the next INITCGI. Nothing here raises for what a visitor sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

// How a lookup compares names: byte for byte, or ignoring ASCII case.
enum class Match { Exact, IgnoreCase };

inline constexpr std::uint16_t kSubBounds = 2201;  // a typed value whose lower bound is above its upper

// The query string's pairs (QUERY_STRING), whatever the method (as Go's URL.Query).
std::span<const Entry> QUERYPAIRS();
// The body's pairs (urlencoded, or every named multipart part); empty without a body (Go's PostForm).
std::span<const Entry> BODYPAIRS();
// The body's pairs, then the query string's (as Go's Form); on a GET the query's.
std::span<const Entry> FORMPAIRS();
// Every value of `name` among FORMPAIRS, in order.
std::vector<std::string_view> FORMVALUES(std::string_view name, Match match = Match::Exact);
// Every value of `name` among QUERYPAIRS, in order.
std::vector<std::string_view> QUERYVALUES(std::string_view name, Match match = Match::Exact);
// Every value of `name` among BODYPAIRS, in order.
std::vector<std::string_view> BODYVALUES(std::string_view name, Match match = Match::Exact);

// One cookie of the Cookie header as sent (RFC 6265 5.4, read as RFC 6265 5.2
// splits a pair): the header split on ";", blanks and tabs around each piece
// and around its name and value dropped, empty pieces skipped; a piece
// without "=" is a value with an empty name.
struct RequestCookie {
    std::string_view name;   // with its case
    std::string_view raw;    // the value as sent, quotes included
    std::string_view value;  // the value with "%" and two hexadecimal digits decoded to a byte; "+" stays
};
// The cookies in order, repeats included; valid until the next INITCGI.
std::span<const RequestCookie> COOKIES();
// The first cookie named exactly `name`; absent when none.
std::optional<RequestCookie> FINDCOOKIE(std::string_view name);

// Why a typed value is the default: it is not (Given), the form had no such
// field or left it empty, its text is no number, or the number lies outside the bounds.
enum class Reason { Given, Absent, NotANumber, BelowMin, AboveMax };

struct IntValue {
    long long value;
    Reason reason;
};
struct DecimalValue {
    double value;
    Reason reason;
};
struct BoolValue {
    bool value;
    Reason reason;  // Given or Absent
};

// `text` as a whole number in [min, max]: blanks and tabs around it dropped,
// an optional sign, then decimal digits only; else `fallback` with the reason.
// min above max raises "Argument error".
IntValue PARSEINT(std::optional<std::string_view> text, long long min, long long max, long long fallback,
                  Site at = Site::current());
// `text` as a decimal number in [min, max]: blanks and tabs around it dropped,
// an optional sign, digits with at most one point (a digit on one side of
// it), an optional exponent; no "inf" or "nan". Else `fallback` with the reason.
DecimalValue PARSEDECIMAL(std::optional<std::string_view> text, double min, double max, double fallback,
                          Site at = Site::current());
// The first value of `name` (exact) among FORMPAIRS, read as PARSEINT.
IntValue INTVALUE(std::string_view name, long long min, long long max, long long fallback, Site at = Site::current());
// The first value of `name` (exact) among FORMPAIRS, read as PARSEDECIMAL.
DecimalValue DECIMALVALUE(std::string_view name, double min, double max, double fallback, Site at = Site::current());
// Is the checkbox `name` checked: does FORMPAIRS hold a pair of that name
// (HTML sends a checked box only, whatever its value)?
BoolValue CHECKBOX(std::string_view name);

}  // namespace cgi
