#include "cgi/failure/errorlog.h"

#include <cerrno>

#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/encode.h"
#include "cgi/ground/trace.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"

namespace cgi {
namespace errorlog {
namespace {

// The code point of a valid UTF-8 sequence of two to four bytes.
char32_t code_point(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    if (s.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (s.size() == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// Characters a log reader must not obey: the C1 controls, NEL among them;
// the line and paragraph separators; the bidirectional controls (ALM, LRM,
// RLM, the embeddings, overrides and isolates), which reorder what a
// terminal or an editor shows.
bool is_escaped_character(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string line(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(program_invocation_short_name);
    out += ": ";
    const std::size_t room = kLogLineMost - 1;  // the LF
    auto put_escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (std::string_view rest = text; !rest.empty();) {
        encode::Utf8Step step = encode::utf8_step(rest);
        std::string_view piece = rest.substr(0, step.length);
        rest.remove_prefix(step.length);
        auto c = static_cast<unsigned char>(piece[0]);
        bool escaped;
        if (piece.size() == 1)
            // Controls, DEL, "\" (so that every \x in the line is an escape),
            // and a lone byte 80..9F, a C1 control to an 8-bit terminal.
            escaped = c < 32 || c == 127 || c == '\\' || (c >= 0x80 && c <= 0x9F);
        else
            escaped = step.valid && is_escaped_character(code_point(piece));
        if (!escaped) {
            if (out.size() + piece.size() > room) break;
            out += piece;
            continue;
        }
        // A character's bytes all escaped, or none written.
        if (out.size() + 4 * piece.size() > room) break;
        for (char b : piece) put_escape(static_cast<unsigned char>(b));
    }
    out.push_back('\n');
    return out;
}

void write(std::string_view text) { channel::current().log(line(text)); }

std::string trace(int first) {
    std::string t;
    for (int n = first; !bytes::is_blank(PROCNAME(n)); ++n) {
        if (n > first) t += ", called from ";
        t += PROCNAME(n);
        t += "(";
        t += bytes::decimal(PROCLINE(n));
        t += ")";
    }
    return t;
}

}  // namespace errorlog

void LOGLINE(Arg text, Site at) {
    CGI_BUILTIN("LOGLINE", at);
    if (!text) RAISE({.GenCode = kGenArgument, .SubCode = kSubLogLine, .Operation = "LOGLINE"});
    errorlog::write(*text);
}

}  // namespace cgi
