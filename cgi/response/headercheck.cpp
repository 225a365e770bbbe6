#include "cgi/response/headercheck_internal.h"

#include <cstring>

#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/io/output.h"
#include "cgi/response/header_internal.h"
#include "cgi/response/response.h"

namespace cgi::headercheck {
namespace {

// The first line the writers wrote, up to kFirstMost bytes: static, and
// zeroed when the request ends, as the page it begins may hold a visitor's text.
constexpr std::size_t kFirstMost = 1024;
struct FirstLine {
    char bytes[kFirstMost];
    std::size_t length = 0;
    bool whole = false;  // its LF, or kFirstMost bytes, came
    bool seen = false;   // a byte of it came
    std::string_view text() const { return {bytes, length}; }
};
FirstLine g_first;

void forget() {
    os::wipe(g_first.bytes, g_first.length);
    g_first.length = 0;
    g_first.whole = false;
    g_first.seen = false;
}

void note(std::string_view text, std::string_view end) {
    // A write that finds nothing written begins the response (or the page
    // that replaces what was dropped).
    if (!out::written()) forget();
    if (g_first.whole) return;
    for (std::string_view part : {text, end}) {
        std::size_t lf = part.find('\n');
        std::string_view take = part.substr(0, lf).substr(0, kFirstMost - g_first.length);
        if (!take.empty()) std::memcpy(g_first.bytes + g_first.length, take.data(), take.size());
        g_first.length += take.size();
        g_first.seen = g_first.seen || !part.empty();
        if (lf != std::string_view::npos || g_first.length >= kFirstMost) {
            g_first.whole = true;
            return;
        }
    }
}

// "NAME:" with NAME a token, as a header field begins (RFC 9110 5.1, RFC
// 3875 6.3); a line still coming that may yet become one counts as one.
bool header_form(const FirstLine& f) {
    std::string_view line = f.text();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return !f.whole && (line.empty() || http::is_token(line));
    return colon > 0 && http::is_token(line.substr(0, colon));
}

// QUIT's check: a server needs a header block (lighttpd and nginx answer a
// FastCGI response without one with 502). The bytes stay as written.
void check_first_line() {
    if (head::opened() || !g_first.seen || header_form(g_first)) return;
    errorlog::write(
        "error: the response begins with no header: no header routine ran and its first line is no header field");
}

const bool g_enlisted = (set_end_check(check_first_line), lifecycle::enlist({forget}));

}  // namespace

void before_body(std::string_view text, std::string_view end, std::string_view operation) {
    note(text, end);
    head::before_body(text.size() + end.size(), operation);
}

bool refused_after_block(std::string_view operation) {
    // The old writers write header lines themselves: after a header routine
    // opened the block they would land in the body.
    if (head::opened())
        RAISE({.GenCode = kGenArgument,
               .SubCode = kSubOldHeader,
               .Description = "Header writer after a header routine",
               .Operation = operation});
    return false;
}

std::string_view old_header(std::string_view operation, std::string_view line, Site at) {
    MOVELINE(at);
    (void)refused_after_block(operation);
    return line;
}

}  // namespace cgi::headercheck
