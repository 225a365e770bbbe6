// The README's table of the calls each sandbox permission brings, written
// from the filter's own lists (cgi::seccomp::admitted): the generator
// (scripts/permission-table) prints it and sandbox.PermissionTable checks that
// the README holds it, so the two cannot drift.
#pragma once

#include <string>
#include <string_view>

#include "cgi/sandbox/seccomp.h"

namespace testing_support {

// Where the table stands in README.md.
inline constexpr std::string_view kPermissionTableBegin = "<!-- permission-calls: scripts/permission-table -->\n";
inline constexpr std::string_view kPermissionTableEnd = "<!-- end of permission-calls -->\n";

// The table as markdown: one row per permission, its calls in the filter's
// order, each with what the filter checks of its arguments.
inline std::string permission_table() {
    std::string out = "| Permission | Calls the filter admits (what it checks of their arguments) |\n|---|---|\n";
    std::string_view row;
    bool first = true;
    for (const cgi::seccomp::Admitted& a : cgi::seccomp::admitted()) {
        if (a.permission != row) {
            if (!row.empty()) out += " |\n";
            row = a.permission;
            out +=
                "| " + std::string(row) + (row == "writes_beneath" ? " (reading beneath the folders too)" : "") + " | ";
            first = true;
        }
        out += (first ? "`" : ", `") + std::string(a.call) + "`" + (a.check.empty() ? "" : " (" + a.check + ")");
        first = false;
    }
    if (!row.empty()) out += " |\n";
    return out;
}

}  // namespace testing_support
