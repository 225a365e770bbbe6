#include "cgi/failure/errorlog.h"

#include <cerrno>

#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/trace.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"

namespace cgi {
namespace errorlog {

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
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0x100;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // A C1 control in UTF-8: both bytes escaped, or neither written.
            if (out.size() + 8 > room) break;
            put_escape(c);
            put_escape(static_cast<unsigned char>(next));
            ++i;
        } else if (c < 32 || c == 127) {
            if (out.size() + 4 > room) break;
            put_escape(c);
        } else {
            if (out.size() + 1 > room) break;
            out.push_back(static_cast<char>(c));
        }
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
