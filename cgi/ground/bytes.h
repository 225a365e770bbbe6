// The library's texts: a text argument that may be missing, and a (name,
// value) pair of the decoded tables.
//
// Texts are byte strings with an explicit length; any byte may occur, NUL
// included, and nothing is converted.
#pragma once

#include <optional>
#include <string_view>

namespace cgi {

// A text argument that may be missing (a programming error where a text is required).
using Arg = std::optional<std::string_view>;

// One (name, value) pair of byte texts, as the decoded tables hold them.
struct Entry {
    std::string_view name;
    std::string_view value;
};

}  // namespace cgi
