// An upload page on the library: GET answers a form (a text field and a file
// field, sent as multipart/form-data); POST answers what arrived: the text,
// and for each file its field, name, type, length and CRC-32.
//
//   curl -F note='hola <b>' -F file=@photo.jpg http://127.0.0.1:8080/cgi-bin/upload
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cgi/cgi.h"

// CRC-32 of the bytes (the one of zip, PNG and Python's zlib.crc32), bit by bit.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

std::string hex8(std::uint32_t n) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(n));
    return buf;
}

// One table cell of text from the request: escaped, so it shows as text.
std::string cell(std::string_view text) { return cgi::join({"<td>", cgi::HTMLESCAPE(text), "</td>"}); }

void form_page() {
    using namespace cgi;
    SEND("<form method=\"post\" enctype=\"multipart/form-data\">");
    SEND("<p><label>Text <input type=\"text\" name=\"note\" id=\"note\"></label></p>");
    SEND("<p><label>File <input type=\"file\" name=\"file\" id=\"file\"></label></p>");
    SEND("<p><input type=\"submit\" value=\"Send\" id=\"send\"></p>");
    SEND("</form>");
}

void received_page() {
    using namespace cgi;
    SEND(join({"<p>Text: <span id=\"note\">", HTMLESCAPE(GETCGIVALUE("note")), "</span></p>"}));
    SEND("<table id=\"files\">");
    SEND("<tr><th>field</th><th>file name</th><th>type</th><th>bytes</th><th>CRC-32</th></tr>");
    for (const FormFile& f : FORMFILES()) {
        SEND(join({"<tr>", cell(f.field), cell(f.filename), cell(f.content_type), "<td>",
                   std::to_string(f.content.size()), "</td><td>", hex8(crc32(f.content)), "</td></tr>"}));
    }
    SEND("</table>");
}

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");  // decodes the query, or the POST body with its files
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    SENDHEAD2();
    SENDTITLE("Upload");
    SEND("<meta charset=\"utf-8\">");  // the browser then sends the form as UTF-8
    SENDBODY();
    if (GETENV("REQUEST_METHOD") == "POST")
        received_page();
    else
        form_page();
    SENDFOOTER();
    QUIT();
}

int main() {
    return cgi::RUN([] { MAIN(); });
}
