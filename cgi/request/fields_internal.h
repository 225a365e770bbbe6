// Routines private to every-pair decoding; declared here for decode.cpp,
// tests, fuzz targets and benchmarks only.
#pragma once

#include <cstddef>
#include <string_view>

#include "cgi/request/table.h"

namespace cgi {

// The WHATWG form decoding of [p, end) into `out` (room for end - p bytes):
// "+" a blank, "%" and two hexadecimal digits one byte; returns the end written.
char* decode_form_bytes(char* out, const char* p, const char* end);
// How many pairs the urlencoded `text` holds: its pieces between "&" that are not empty.
std::size_t count_pieces(std::string_view text);
// Every pair of the urlencoded `text` into `t` (Keep::All), in order.
void decode_urlencoded(Table& t, std::string_view text);
// Drops what the routines of fields.h decoded of the request, and its memory.
void forget_fields();
// As forget_fields, every byte decoded first overwritten with zeros.
void wipe_fields();

}  // namespace cgi
