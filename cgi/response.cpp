#include "cgi/response.h"

#include "cgi/platform.h"

namespace cgi {
namespace {
constexpr std::string_view kCrLf = "\r\n";
// Blocks of the file copy: large enough to make one write per 64 KiB, small
// enough to copy any file in bounded memory.
constexpr std::size_t kFileBlock = 65536;
}  // namespace

void SEND(Arg text, Site at) {
    CGI_ROUTINE("SEND", at);
    // The text and CR LF are joined by the "+" operator, which rejects a
    // missing text; the joined line itself is never built.
    if (!text) (void)join({text, kCrLf});
    // The write runs in FWRITE's level, as every write of the response does.
    // Text and CR LF go out as one gathered write request.
    Level fwrite_level("FWRITE", LevelKind::Builtin, Site::current());
    const std::string_view line[] = {*text, kCrLf};
    os::write_all(1, line);
}

void SENDSTREAM(Arg text, Site at) {
    CGI_ROUTINE("SENDSTREAM", at);
    FWRITE(1, text);
}

void SENDSTATUS(Site at) {
    CGI_ROUTINE("SENDSTATUS", at);
    SEND("Status: 200 OK");
    SEND("Content-type: text/html");
}

void SENDHEADER(Arg, Site at) {
    CGI_ROUTINE("SENDHEADER", at);
    SEND("Status: 200 OK");
    SEND("Content-type: text/html");
}

void SENDHEAD2(Arg, Site at) {
    CGI_ROUTINE("SENDHEAD2", at);
    SEND("Status: 200 OK");
    SEND("Content-type: text/html\r\n");
}

void SENDTITLE(Arg title, Site at) {
    CGI_ROUTINE("SENDTITLE", at);
    SEND(join({"<HTML><HEAD><TITLE>", title, "</TITLE>"}));
}

void SENDBODY(Arg, Site at) {
    CGI_ROUTINE("SENDBODY", at);
    SEND("</HEAD>");
    SEND("<BODY>");
}

void SENDCOOKIE(Arg name, Arg value, Site at) {
    CGI_ROUTINE("SENDCOOKIE", at);
    if (!name || !value) return;
    // The line's own CR LF plus the one SEND appends: the empty line that ends
    // the header block.
    SEND(join({"SET-COOKIE: ", name, "=", value, " ;expires=sat, 23-10-2004 00:00:00 GMT", kCrLf}));
}

void SENDFOOTER(Site at) {
    CGI_ROUTINE("SENDFOOTER", at);
    SEND("</BODY></HTML>");
}

void SENDFILE(Arg name, Site at) {
    CGI_ROUTINE("SENDFILE", at);
    int fd = FOPEN(name);
    if (fd >= 0) {
        // Every byte is copied as it is: blanks, NUL bytes and line ends alike.
        // The end of the file, a read error or a directory end the copy.
        static char block[kFileBlock];
        for (;;) {
            std::size_t n = FREAD(fd, block, sizeof block);
            if (n == 0) break;
            SENDSTREAM(std::string_view(block, n));
        }
    }
    FCLOSE(fd);
}

}  // namespace cgi
