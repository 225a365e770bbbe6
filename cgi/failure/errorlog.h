// One line for the server's error log.
//
// The line goes where the server reads a program's errors: standard error for
// a CGI, the request's error stream in FastCGI mode (cgi/io/channel.h). It is
// written in one request that never waits (a full pipe or socket loses the
// line, never the response) and is left out where standard error is standard
// output, since it would land inside the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

// Longest line written, its LF included: what one write to a pipe takes whole
// (PIPE_BUF on Linux), and what a FastCGI request's stderr record holds of it.
inline constexpr std::size_t kLogLineMost = 4096;

// Writes "PROGRAM: TEXT" and LF as one line of the server's error log, where
// PROGRAM is the program's name (program_invocation_short_name). Written as
// \xNN, each byte of a character: every byte below 32, byte 127, "\" (so
// that each \x in the line is one of these escapes), a lone byte 80 to 9F (a
// C1 control to an 8-bit terminal), and in UTF-8 the C1 controls (U+0080 to
// U+009F), the line and paragraph separators (U+2028, U+2029) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), so that the text stays one line whatever it holds, no terminal
// reading the log obeys it, and no reader shows it reordered. Other bytes,
// beyond UTF-8 too, are written as they are. A line longer than kLogLineMost is cut there, never inside an
// escape, and still ends with LF. Never waits; a missing
// text raises "Argument error" (SubCode kSubLogLine).
void LOGLINE(Arg text, Site at = Site::current());
inline constexpr std::uint16_t kSubLogLine = 1901;  // LOGLINE without a text

}  // namespace cgi
