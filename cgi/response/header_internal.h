// The header block as the library's own units see it: the checked texts the
// routines write, the block's state, and the hooks the writers of
// cgi/response/response.h, the held response (cgi/response/validate.h) and
// the error page use. Internal: the routines of cgi/response/header.h are
// what programs call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

namespace head {
// The location as REDIRECT writes it.
std::string uri_reference(std::string_view location);
// The Content-Disposition value SETDISPOSITION writes (the checks passed).
std::string disposition(std::string_view type, std::string_view filename);
// Before a routine changes the block: raises (kSubHeaderLate, `operation`)
// once any byte of the response was written; then the response has a block of
// its own, written before its first byte.
void begin_change(std::string_view operation);
// Adds "NAME: VALUE" to the block as it stands (no check); with `replace`,
// the lines of that name go first.
void put(std::string_view name, std::string value, bool replace);
// Before body bytes: writes the block when one is waiting; raises
// (kSubNoBody, `operation`) when the status says no body and `bytes` is not 0.
void before_body(std::size_t bytes, std::string_view operation);
// Whether a routine of cgi/response/header.h or cookie.h opened this response's block.
bool opened();
// Forgets the block of this response: the error page replaces it.
void forget();
// The held response (cgi/response/validate.h) writes this response's block itself:
// the first body byte no longer writes it.
void hold();
// The status set (200 unless set).
int status();
// The Content-Type the block says: the type set, else the default, or none
// (empty) for a 204 or 304 without a type set.
std::string_view content_type();
// The value of the first line of that name (ASCII case ignored), if any.
std::optional<std::string_view> find(std::string_view name);
// A header line as views of its name and value.
struct Field {
    std::string_view name;
    std::string_view value;
};
// The lines set so far, in order (views valid until the block changes).
std::vector<Field> lines();
}  // namespace head

}  // namespace cgi
