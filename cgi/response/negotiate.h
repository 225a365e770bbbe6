// Choosing the answer's media type from the request's Accept field (RFC 9110
// 12.5.1): a parser of the field, a chooser among the types the program
// offers, and the request's choice read from HTTP_ACCEPT.
//
// The field is a visitor's input: a malformed member is left out, never
// raised. A field with no well-formed member (empty, or HTTP_ACCEPT unset,
// which a CGI cannot tell apart) accepts every type with weight 1000 (q=1).
// A range matches a type when type and subtype agree (or are "*") and each of
// its parameters stands in the type with an equal value. A type takes the
// weight of the most specific range that matches it: type/subtype over
// type/*, type/* over */*, and within one of these the range with more
// parameters; the first written among equals; a type no range matches is not
// acceptable. Weights are whole thousandths (q=0.5 is 500); q=0 refuses.
// Parsing and choosing write nothing and keep no state.
//
// NEGOTIATE is the routine for a response: it chooses as ACCEPTEDTYPE does and
// adds "Vary: Accept" to the response whatever the choice (with no Accept
// field too), so that caches keep the answers apart. The other routines
// write nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubAcceptOffer = 3301;  // ACCEPTEDTYPE offered a malformed media type
inline constexpr int kNotAcceptable = -1;               // no offered type is acceptable (answer 406, or a default)

// One well-formed member of an Accept field; views into the field.
struct MediaRange {
    std::string_view type;     // as written; "*" in */*
    std::string_view subtype;  // as written; "*" in */* and type/*
    std::string_view params;   // the parameters before the weight, as written (";a=1;b=\"x\""), or empty
    unsigned count = 0;        // how many parameters `params` holds
    unsigned weight = 1000;    // q in thousandths, 0 to 1000
};

// RFC 9110 12.5.1: the field's well-formed members in order; malformed ones left out, never raised.
std::vector<MediaRange> PARSEACCEPT(std::string_view field);
// RFC 9110 12.5.1: the weight (0 to 1000) the field gives the media type `offer`; 0 for a malformed offer.
unsigned ACCEPTWEIGHT(std::string_view field, std::string_view offer);
// RFC 9110 12.5.1: index of the offer of highest weight above 0 (the first offered among equals), or kNotAcceptable.
int CHOOSETYPE(std::string_view field, std::span<const std::string_view> offers);
// RFC 9110 12.5.1: CHOOSETYPE over HTTP_ACCEPT (GETENV); an offer that is not a media type raises "Argument error".
int ACCEPTEDTYPE(std::initializer_list<std::string_view> offers, Site at = Site::current());
// RFC 9110 12.5.1, 12.5.5: ACCEPTEDTYPE, and "Vary: Accept" added (ADDHEADER's rules: raises once a byte went out).
int NEGOTIATE(std::initializer_list<std::string_view> offers, Site at = Site::current());

}  // namespace cgi
