#include "cgi/errorpage/errorpage.h"

#include <cerrno>

#include "cgi/request/decode.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"
#include "cgi/builtins/platform.h"
#include "cgi/response/response.h"
#include "cgi/builtins/text.h"

namespace cgi {
namespace {

// One line for the server's error log: control bytes become '?' so that the
// report stays a single line whatever the message holds; a long message is
// cut so that the line goes out in one piece (PIPE_BUF bytes).
std::string log_line(std::string_view message) {
    constexpr std::size_t kMostMessage = 2048;
    if (message.size() > kMostMessage) message = message.substr(0, kMostMessage);
    std::string line(program_invocation_short_name);
    line += ": error: ";
    for (char c : message) line.push_back(static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c);
    line += " in ";
    line += PROCNAME(2);
    line += "(";
    line += bytes::decimal(PROCLINE(2));
    line += ")\n";
    return line;
}

}  // namespace

void ERRORCGI(const ErrorRecord& record, Site at) {
    CGI_ROUTINE("ERRORCGI", at);
    out::restart();
    std::string message = MESSAGETEXT(record);
    // Taken now: the trace levels it names are those of the failure.
    std::string log = log_line(message);
    std::string_view address = CONTACTADDRESS().value_or(kPlaceholderContact);

    SEND("Status: 500 Internal Server Error");
    SEND("Content-type: text/html");
    SEND("");
    SEND(join({"<H2>Error en ", HTMLESCAPE(GETENV("SCRIPT_NAME")), "</H2>"}));
    SEND("El siguiente error ha ocurrido:");
    SEND(join({"<B>", HTMLESCAPE(message), "</B><BR>"}));
    // Level 0 is ERRORCGI, level 1 the handler wrapper, level 2 where the
    // failure was raised; the listing ends with the outermost level, MAIN.
    int n = 2;
    do {
        SEND(join({"Llamada desde ", PROCNAME(n), "(", bytes::decimal(PROCLINE(n)), ")<BR>"}));
        ++n;
    } while (!bytes::is_blank(PROCNAME(n)));
    SEND("<BR><BR>");
    SEND("<I>Por favor,</I> apunte que estaba haciendo cuando este problema ocurrio,");
    SEND("para identificarlo y corregirlo.<BR>");
    SEND(join({"Por favor contacte a:<A HREF=mailto:", address, "><ADDRESS>&lt;", address,
               "&gt;</ADDRESS></A>"}));
    SENDFOOTER();

    // The page goes out first: a server that reads standard error into the
    // response must still meet the header block first.
    out::flush();
    channel::current().log(log);
    QUIT();
}

}  // namespace cgi
