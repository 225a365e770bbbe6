// The pages the program answers with, built as the tests expect them: the
// cookie page (its rows from MAIN's own table, page::kRows), the error page
// and its line for the error log.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "support/reference.h"

namespace testing_support {

// The cookie page's fixed start: status, content type, the cookie it sets,
// the two empty lines and the title line, as the program writes them.
inline constexpr std::string_view kPageHead =
    "Status: 200 OK\r\n"
    "Content-type: text/html\r\n"
    "SET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT\r\n"
    "\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n";

// The last line of either page.
inline constexpr std::string_view kFooter = "</BODY></HTML>\r\n";

// What the value rows show, by cookie name, escaped as on the page; a row
// whose cookie is not named shows nothing.
using Shown = std::map<std::string, std::string, std::less<>>;

// The page after the file UNO: a row for each of page::kRows, the row of the
// raw header (`raw` as shown) and the footer.
inline std::string page_rows(const Shown& shown, std::string_view raw) {
    std::string out;
    for (const page::Row& row : page::kRows) {
        auto it = shown.find(row.cookie);
        out += std::string(row.label) + (it == shown.end() ? "" : it->second) + "<br>\r\n";
    }
    out += "*" + std::string(raw) + "*<br>\r\n";
    out += kFooter;
    return out;
}

// The whole cookie page, the bytes of UNO after the title line.
inline std::string cookie_page(const Shown& shown, std::string_view raw, std::string_view uno = "") {
    return std::string(kPageHead) + std::string(uno) + page_rows(shown, raw);
}

// The cookie page for a cookie header, its values from the reference decoder.
inline std::string reference_page(std::string_view header, std::string_view uno = "") {
    ref::Pairs cookies = ref::cookie_table(header);
    Shown shown;
    for (const page::Row& row : page::kRows)
        shown[std::string(row.cookie)] = ref::escape(ref::lookup(cookies, row.cookie));
    return cookie_page(shown, ref::escape(header), uno);
}

// The error page's header block.
inline constexpr std::string_view kErrorHead =
    "Status: 500 Internal Server Error\r\n"
    "Content-type: text/html\r\n"
    "\r\n";

// The error page: the script name and the message as shown (escaped), the
// trace levels innermost first ("NAME(line)") and the contact address.
inline std::string error_page(std::string_view script, std::string_view message, const std::vector<std::string>& trace,
                              std::string_view contact) {
    std::string p(kErrorHead);
    p += "<H2>Error en " + std::string(script) + "</H2>\r\n";
    p += "El siguiente error ha ocurrido:\r\n";
    p += "<B>" + std::string(message) + "</B><BR>\r\n";
    for (const std::string& t : trace) p += "Llamada desde " + t + "<BR>\r\n";
    p += "<BR><BR>\r\n"
         "<I>Por favor,</I> apunte que estaba haciendo cuando este problema ocurrio,\r\n"
         "para identificarlo y corregirlo.<BR>\r\n";
    p += "Por favor contacte a:<A HREF=mailto:" + std::string(contact) + "><ADDRESS>&lt;" + std::string(contact) +
         "&gt;</ADDRESS></A>\r\n";
    p += kFooter;
    return p;
}

// The error page's line for the server's error log: the program's name, the
// message (unescaped) and the level where the failure was raised.
inline std::string log_line(std::string_view program, std::string_view message, std::string_view where) {
    return std::string(program) + ": error: " + std::string(message) + " in " + std::string(where) + "\n";
}

// The log lines `log` without where RAISE stood ("; raised at FILE:LINE" at
// a line's end), which a test of the message and the trace leaves aside.
inline std::string unplaced(std::string_view log) {
    std::string out;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(start, end - start);
        std::size_t at = line.rfind("; raised at ");
        if (at != std::string_view::npos) line = line.substr(0, at);
        out += line;
        if (end < log.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace testing_support
