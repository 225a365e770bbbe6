// SCGI 1 requests, read from a byte buffer: the netstring of headers before
// the body. No descriptors, no state; the connection layer
// (cgi/io/fastcgi_scgi.h) reads the bytes and serves the request.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cgi/io/fcgi_records.h"

namespace cgi::scgi {

// What the start of a connection's bytes holds.
enum class Status {
    Incomplete,  // a valid length so far: more bytes are needed (the content is judged once whole)
    Bad,         // not an SCGI request (or a header longer than allowed)
    Done,        // a whole header: `size`, `pairs` and `content_length` are set
};
struct Header {
    Status status = Status::Incomplete;
    std::size_t size = 0;            // bytes of the netstring, its comma included: the body starts there
    std::vector<fcgi::Pair> pairs;   // views into the buffer, in order
    std::size_t content_length = 0;  // the value of CONTENT_LENGTH
};
// Parses the netstring "LENGTH:" NAME NUL VALUE NUL ... "," at the start of
// `buffer` (SCGI 1, the protocol's own text): the length is decimal digits
// without a leading zero and at most `max_length`; the first pair must be
// CONTENT_LENGTH with decimal digits, one pair must be SCGI with value "1",
// and no name may be empty; every pair is kept in order (lookups take the
// first of a repeated name, as for the environment).
Header parse_header(std::string_view buffer, std::size_t max_length);

// Does the first byte of a connection start an SCGI request (a decimal
// digit) rather than a FastCGI record (version 1)?
inline bool looks_like_scgi(unsigned char first) { return first >= '0' && first <= '9'; }

}  // namespace cgi::scgi
