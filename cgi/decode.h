// Request decoding: the form table, the cookie table and the contact address.
//
// INITCGI decodes the form data (QUERY_STRING, or the body of a POST request
// read from standard input) and the cookie header (HTTP_COOKIE) into two ordered
// tables of (name, value) byte strings; the first pair of a name wins, names
// compared ignoring ASCII case. Decoding never rejects input and never fails.
// The tables hold the request as INITCGI found it, whatever the program does
// to its environment afterwards. Lookups yield empty text for absent names,
// and before INITCGI has run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cgi/bytes.h"
#include "cgi/trace.h"

namespace cgi {

// The address INITCGI stores when it is given none (a build setting).
extern const std::string_view kPlaceholderContact;

// Stores the contact address (the placeholder when absent), builds both tables.
void INITCGI(Arg contact = std::nullopt, Site at = Site::current());
// Value of the first form entry whose name matches `name` (trailing blanks
// dropped, ASCII case ignored); empty when there is none.
std::string GETCGIVALUE(std::string_view name, Site at = Site::current());
// Value of the first cookie whose name matches `name`, as GETCGIVALUE.
std::string GETCOOKIEVALUE(std::string_view name, Site at = Site::current());
// The contact address INITCGI stored; absent before INITCGI runs.
std::optional<std::string_view> CONTACTADDRESS();
// The form table in order (empty before INITCGI); valid until the next INITCGI.
std::span<const Entry> FORMTABLE();
// The cookie table in order, names upper-cased; valid as FORMTABLE.
std::span<const Entry> COOKIETABLE();

}  // namespace cgi
