#include "cgi/errorpage/errorpage.h"

#include <string>
#include <utility>
#include <vector>

#include "cgi/builtins/platform.h"
#include "cgi/builtins/text.h"
#include "cgi/failure/errorlog.h"
#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"
#include "cgi/request/decode.h"
#include "cgi/response/header_internal.h"
#include "cgi/response/response.h"

namespace cgi {
namespace {

struct TraceLevel {
    std::string name;
    unsigned line;
};

// The program's page, and what a failure inside it falls back on.
struct ProgramPage {
    ErrorPageBody body;
    bool show_trace = false;
    bool running = false;  // the body is being written
    std::string message;   // the first failure, for the fallback
    std::string detail;    // its log-only part
    std::vector<TraceLevel> trace;
};
ProgramPage g_page;

// A long message is cut so that the line goes out in one piece.
std::string_view cut(std::string_view message) {
    constexpr std::size_t kMostMessage = 2048;
    return message.size() > kMostMessage ? message.substr(0, kMostMessage) : message;
}

// Level 0 is ERRORCGI, level 1 the handler wrapper, level 2 where the failure
// was raised; the listing ends with the outermost level, MAIN.
std::vector<TraceLevel> trace_from_failure() {
    std::vector<TraceLevel> trace;
    int n = 2;
    do {
        trace.push_back({std::string(PROCNAME(n)), PROCLINE(n)});
        ++n;
    } while (!bytes::is_blank(PROCNAME(n)));
    return trace;
}

// The library's page, header block included, held.
void library_page(std::string_view message, const std::vector<TraceLevel>& trace) {
    std::string_view address = CONTACTADDRESS().value_or(kPlaceholderContact);
    SEND("Status: 500 Internal Server Error");
    SEND("Content-type: text/html");
    SEND("");
    SEND(join({"<H2>Error en ", HTMLESCAPE(GETENV("SCRIPT_NAME")), "</H2>"}));
    SEND("El siguiente error ha ocurrido:");
    SEND(join({"<B>", HTMLESCAPE(message), "</B><BR>"}));
    for (const TraceLevel& level : trace)
        SEND(join({"Llamada desde ", level.name, "(", bytes::decimal(level.line), ")<BR>"}));
    SEND("<BR><BR>");
    SEND("<I>Por favor,</I> apunte que estaba haciendo cuando este problema ocurrio,");
    SEND("para identificarlo y corregirlo.<BR>");
    SEND(join({"Por favor contacte a:<A HREF=mailto:", address, "><ADDRESS>&lt;", address, "&gt;</ADDRESS></A>"}));
    SENDFOOTER();
}

// Clears the way for a page: what is held goes, and the header block too.
void restart_response() {
    out::restart();
    head::forget();
}

// The page goes out first: a server that reads standard error into the
// response must still meet the header block first.
[[noreturn]] void finish(const std::vector<std::string>& log_lines) {
    out::flush();
    for (const std::string& l : log_lines) errorlog::write(l);
    QUIT();
}

}  // namespace

void ERRORCGI(const ErrorRecord& record, Site at) {
    CGI_ROUTINE("ERRORCGI", at);
    std::string message = MESSAGETEXT(record);
    // What the log line adds and the page never shows (an exception's what()).
    std::string detail = failure_detail();
    if (g_page.running) {
        // The program's page failed: the library's page for the first failure.
        g_page.running = false;
        std::string second =
            "error: " + std::string(cut(message)) + " in the error page, in " + errorlog::trace(2) + detail;
        std::string first = "error: " + std::string(cut(g_page.message)) + " in ";
        for (std::size_t i = 0; i < g_page.trace.size(); ++i) {
            if (i > 0) first += ", called from ";
            first += g_page.trace[i].name + "(" + bytes::decimal(g_page.trace[i].line) + ")";
        }
        first += g_page.detail;
        restart_response();
        library_page(g_page.message, g_page.trace);
        finish({first, second});
    }
    restart_response();
    // Taken now: the trace levels are those of the failure.
    std::vector<TraceLevel> trace = trace_from_failure();
    if (!g_page.body) {
        std::string log = "error: " + std::string(cut(message)) + " in " + trace.front().name + "(" +
                          bytes::decimal(trace.front().line) + ")" + detail;
        library_page(message, trace);
        finish({log});
    }
    std::string full = errorlog::trace(2);
    std::string log = "error: " + std::string(cut(message)) + " in " + full + detail;
    g_page.message = message;
    g_page.detail = detail;
    g_page.trace = std::move(trace);
    SEND("Status: 500 Internal Server Error");
    SEND("Content-Type: text/html; charset=utf-8");
    SEND("");
    g_page.running = true;
    ErrorPageBody body = g_page.body;
    body(record, g_page.show_trace ? std::string_view(full) : std::string_view());
    g_page.running = false;
    finish({log});
}

void ERRORPAGE(ErrorPageBody body, bool show_trace, Site at) {
    CGI_BUILTIN("ERRORPAGE", at);
    g_page.body = std::move(body);
    g_page.show_trace = show_trace;
}

// Before a request: the library's page again.
const bool g_page_enlisted = lifecycle::enlist({[] { g_page = ProgramPage{}; }});

}  // namespace cgi
