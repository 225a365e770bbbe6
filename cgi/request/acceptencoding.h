// The request's Accept-Encoding (RFC 9110 12.5.3): its members with their
// weights, and the content coding a response should use. Pure: no request is
// read here; the caller passes the field's value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

// One member: the coding (ASCII lower-cased; "*" too) and its weight in
// thousandths (RFC 9110 12.4.2 qvalue: 0 to 1000; 1000 when no q is given).
struct AcceptedCoding {
    std::string coding;
    int weight = 1000;
};

// RFC 9110 12.5.3: the members of an Accept-Encoding value, in order. A member
// that is not a token with at most one "q=" weight (OWS allowed around ";")
// is skipped, and so are empty members; a visitor's text never raises.
std::vector<AcceptedCoding> PARSEACCEPTENCODING(std::string_view value);

// RFC 9110 12.5.3: the weight `accepted` gives `coding` (lower-case): its first
// member's ("x-gzip" is "gzip", RFC 9110 8.4.1.3), else the first "*"'s, else
// 1000 for "identity" and 0 for every other coding.
int CODINGWEIGHT(const std::vector<AcceptedCoding>& accepted, std::string_view coding);

// The coding to answer with: of `offered` (lower-case, the program's order of
// preference), the one with the highest weight above 0, the first offered on
// a tie; "identity" when none is above 0, or when identity itself is named
// (by its own member or by "*") with a higher weight than that coding.
// An identity that nothing names is the fallback and competes with no coding;
// one refused (identity;q=0) still gets "identity" when nothing else is
// acceptable: the answer is then sent uncoded (RFC 9110 12.5.3 lets a server
// do so rather than answer 415).
std::string_view CHOOSECODING(std::string_view value, std::span<const std::string_view> offered);

}  // namespace cgi
