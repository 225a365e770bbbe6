// multipart/form-data bodies (RFC 7578): the media type's boundary parameter
// and the split of a body into its named parts. Pure byte work on a body the
// caller keeps; no call-trace level, no failure, no allocation.
//
// A delimiter is CRLF "--" boundary, then transport padding (blanks and tabs),
// then CRLF; the first one may stand at the very start of the body without its
// CRLF. The close delimiter is CRLF "--" boundary "--" (RFC 2046 5.1.1). Lines
// end in CRLF only. What comes before the first delimiter and after the close
// delimiter is ignored. A part is complete when a delimiter or the close
// delimiter follows it: a body that ends inside a part drops that part.
//
// A part's header block ends at its first blank line; header names are
// compared ignoring ASCII case, the first of each name counts, and a line
// that starts with a blank or a tab continues the field above it. A part is
// handed on only when its header block ends and its Content-Disposition is
// "form-data" with a name parameter. Parameter values are tokens or quoted
// strings (RFC 2045 5.1); in a quoted string "\"" stands for '"' and "\\" for
// '\', and a backslash before any other byte stays as it is (old browsers
// send Windows paths unescaped). filename* is ignored: RFC 7578 4.2 has
// senders not use it for form data.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace cgi::multipart {

// One named part. Every view points into the split body.
struct Part {
    std::string_view name;          // the name parameter as sent, quoting undone
    std::string_view filename;      // the filename parameter likewise; empty when absent
    bool has_filename = false;      // the part carried a filename parameter (maybe empty)
    std::string_view content_type;  // the part's Content-Type value, blanks around it dropped; empty when none
    std::string_view content;       // the bytes from after the blank line to the next delimiter, as sent
};

// Does the media type `content_type` name multipart/form-data (ASCII case
// ignored, parameters after it)? RFC 2045 5.1, RFC 7578 4.
bool is_form_data(std::string_view content_type);
// The boundary parameter of the media type (name in any case, value a token
// or a quoted string); absent unless it is 1 to 70 boundary characters, the
// last no blank (RFC 2046 5.1.1). The view points into `content_type`.
std::optional<std::string_view> boundary_of(std::string_view content_type);

// Where the splitting of a body stands.
struct Cursor {
    char* at;   // the start of the next part; null once no part can follow
    char* end;  // the end of the body
    std::string_view boundary;
};

// A cursor at the start of `body`, before the first delimiter (RFC 2046 5.1.1).
Cursor start(std::span<char> body, std::string_view boundary);
// The next complete named part, skipping incomplete or unnamed ones; false at
// the end. Undoes the quoting of the part's parameters in place, inside its
// header block (never inside any content), so every view stays a view of `body`.
bool next_part(Cursor& cursor, Part& part);

// Hands `fn` each complete named part of `body` in order. Linear in the body:
// each byte is looked at a bounded number of times, whatever it holds.
template <class Fn>
void split(std::span<char> body, std::string_view boundary, Fn&& fn) {
    Cursor c = start(body, boundary);
    Part part;
    while (next_part(c, part)) fn(static_cast<const Part&>(part));
}

}  // namespace cgi::multipart
