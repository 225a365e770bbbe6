// The call trace as the library's own units see it: the level a built-in
// operation opens, and the innermost level.
// Internal: programs open their levels with CGI_ROUTINE and read the trace
// with PROCNAME and PROCLINE (cgi/ground/trace.h).
#pragma once

namespace cgi {

class Level;  // cgi/ground/trace.h, which a unit that opens a level includes

// The innermost level, or nullptr when none is open.
const Level* INNERMOST();

}  // namespace cgi

// Opens the level of a built-in operation.
#define CGI_BUILTIN(NAME, AT) ::cgi::Level cgi_level_(NAME, ::cgi::LevelKind::Builtin, AT)
