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
// The first reads go to a small block on the stack, whose pages are in place:
// a small file (the usual kind) touches no page of the large block. A file
// that fills it goes on in the large one.
constexpr std::size_t kFirstBlock = 1024;
// The large block lies after all other zero-initialized data (x86-64's
// large-data section), where it parts no two small variables the start
// writes onto pages of their own.
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::section(".lbss")]]
#endif
char g_file_block[kFileBlock];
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
        char first[kFirstBlock];
        char* block = first;
        std::size_t size = sizeof first;
        while (!out::failed()) {
            std::size_t n = FREAD(fd, block, size);
            if (n == 0) break;
            SENDSTREAM(std::string_view(block, n));
            if (n == size) {
                block = g_file_block;
                size = sizeof g_file_block;
            }
        }
    }
    FCLOSE(fd);
}

void SENDFLUSH(Site at) {
    CGI_ROUTINE("SENDFLUSH", at);
    out::flush();
}

}  // namespace cgi
