// Request decoding: the form table, the cookie table and the contact address.
//
// INITCGI decodes the form data (QUERY_STRING, or the body of a POST request
// read from standard input) and the cookie header (HTTP_COOKIE) into two ordered
// tables of (name, value) byte strings; the first pair of a name wins, names
// compared ignoring ASCII case. A POST whose CONTENT_TYPE is
// multipart/form-data (RFC 7578) is split at its boundary instead: each
// complete part with a name is one pair, the name as sent less its trailing
// blanks (as any form name), the value the part's bytes as sent; the parts
// that carried a file name are listed by FORMFILES too. A body without a
// usable boundary holds no pair. Decoding never rejects input and never
// fails. The tables hold the request as INITCGI found it, whatever the
// program does to its environment afterwards. Lookups yield empty text for
// absent names, and before INITCGI has run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

// One part of a multipart/form-data body that carried a file name. Every
// field is the visitor's text: the file name may hold "../", a full path or
// markup, so it is escaped before it is shown and never used as a path.
struct FormFile {
    std::string_view field;         // the part's name, as written
    std::string_view filename;      // the file name as sent; empty for an empty file field
    std::string_view content_type;  // the part's Content-Type; empty when it has none
    std::string_view content;       // the file's bytes, exactly as sent
};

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
// The parts of a multipart/form-data POST that carried a file name (even an
// empty one), in order, several of one name included; empty for any other
// request and before INITCGI. Views valid as FORMTABLE.
std::span<const FormFile> FORMFILES();

}  // namespace cgi
