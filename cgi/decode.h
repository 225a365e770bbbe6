// Request decoding: the form table, the cookie table and the contact address.
//
// INITCGI decodes the form data (QUERY_STRING, or the body of a POST request
// read from standard input) and the cookie header (HTTP_COOKIE) into two ordered
// tables of (name, value) byte strings; the first pair of a name wins, names
// compared ignoring ASCII case. Decoding never rejects input and never fails.
// Lookups yield empty text for absent names, and before INITCGI has run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cgi/text.h"
#include "cgi/trace.h"

namespace cgi {

// One decoded pair; the views stay valid until the next INITCGI.
struct Entry {
    std::string_view name;
    std::string_view value;
};

// Stores the contact address (the placeholder when absent), builds both tables.
// QUERY_STRING and HTTP_COOKIE are decoded where the environment holds them, as
// lookups ask: a program must not change those two variables until its last
// lookup (a POST body is kept by the library).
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
