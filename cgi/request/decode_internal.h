// Routines private to request decoding; declared here for tests, fuzz targets
// and benchmarks only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cgi/ground/trace.h"
#include "cgi/request/pairs.h"

namespace cgi {

// Reads the request body: at most `length` bytes (truncated to a signed 32-bit
// count) of raw standard input; nothing when that count is below 1.
std::string READCGI(double length, Site at = Site::current());
// Where INITCGI keeps the body REQUESTBODY gives (cgi/request/body.h).
std::string& kept_body();
// The first byte of the cookie text, kept while the text is prepared.
extern std::string CFIRSTCHAR;
// Forgets the request: both tables and their texts, the contact address and
// CFIRSTCHAR, as in a process where INITCGI never ran (the request's step of
// cgi/ground/lifecycle.h).
void forget_request();
// As forget_request, every byte of the request INITCGI kept (texts, tables,
// the body) first overwritten with zeros (its wipe).
void wipe_request();

// What a refused request was over.
enum class Refusal { TooLarge, HeaderTooLarge };
// The log line of a refusal: "<program>: request refused (<status>): <what> <size>, limit <limit>".
std::string refusal_log_line(std::string_view status, std::string_view what, std::size_t size, std::size_t limit);
// Answers the request with the 413 (or 431) answer of cgi/request/limits.h,
// writes the log line, drops up to `unread` bytes of body unkept, and ends
// the request (QUIT).
[[noreturn]] void refuse_request(Refusal r, std::string_view what, std::size_t size, std::size_t limit,
                                 std::size_t unread);

// What INITCGI kept of the request, for the routines that read every pair:
// whether the form is a multipart body; whether it is a body at all (a POST);
// its named parts in order (names as sent, values views of the body); the
// urlencoded form text (the query string, or the POST body, less trailing line
// ends), empty for a multipart body.
bool kept_multipart();
bool form_from_body();
std::span<const Entry> kept_parts();
std::string_view kept_form_text();

}  // namespace cgi
