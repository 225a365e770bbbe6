#include "cgi/response/response.h"
#include "cgi/builtins/platform.h"
#include "cgi/builtins/text.h"
#include "cgi/io/output.h"
#include "cgi/response/header_internal.h"
#include "cgi/response/headercheck_internal.h"

namespace cgi {
namespace {
constexpr std::string_view kCrLf = "\r\n";
constexpr int kStdout = 1;
// Blocks of the file copy: one hold's worth, so a large file streams in
// 64 KiB writes and any file is copied in bounded memory.
constexpr std::size_t kFileBlock = out::kHoldLimit;
}  // namespace

void SEND(Arg text, Site at) {
    CGI_ROUTINE("SEND", at);
    if (text) headercheck::before_body(*text, kCrLf, "SEND");
    FWRITE(kStdout, {text, kCrLf});
}

void SENDSTREAM(Arg text, Site at) {
    CGI_ROUTINE("SENDSTREAM", at);
    if (text) headercheck::before_body(*text, {}, "SENDSTREAM");
    FWRITE(kStdout, {text});
}

void SENDSTATUS(Site at) {
    CGI_ROUTINE("SENDSTATUS", at);
    SEND(headercheck::old_header("SENDSTATUS", "Status: 200 OK"));
    SEND("Content-type: text/html");
}

void SENDHEADER(Arg, Site at) {
    CGI_ROUTINE("SENDHEADER", at);
    SEND(headercheck::old_header("SENDHEADER", "Status: 200 OK"));
    SEND("Content-type: text/html");
}

void SENDHEAD2(Arg, Site at) {
    CGI_ROUTINE("SENDHEAD2", at);
    SEND(headercheck::old_header("SENDHEAD2", "Status: 200 OK"));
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
    if (!name || !value || headercheck::refused_after_block("SENDCOOKIE")) return;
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
        // The end of the file, a read error or a directory end the copy; so
        // does a response nobody takes any more (a link to /dev/zero would
        // otherwise be read for ever).
        static char block[kFileBlock];
        while (!out::failed()) {
            std::size_t n = FREAD(fd, block, sizeof block);
            if (n == 0) break;
            SENDSTREAM(std::string_view(block, n));
        }
    }
    FCLOSE(fd);
}

void SENDFLUSH(Site at) {
    CGI_ROUTINE("SENDFLUSH", at);
    out::flush();
}

}  // namespace cgi
