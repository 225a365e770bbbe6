// A CGI program that answers with one fault, named by its argument, so that
// the harness is seen to report it; "sound" answers correctly, and "unread"
// too, after closing its input unread.
#include <cstddef>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "sound";
    // "unread": 8 KiB of the body read (room in the pipe again), the rest left
    // as the pipe is closed before the answer, which is sound.
    if (mode == "unread") {
        char buf[8192];
        for (std::size_t got = 0; got < sizeof buf;) {
            ssize_t n = ::read(0, buf, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(0);
    }
    std::string_view out = mode == "status"    ? "Status: 2000 OK\r\nContent-Type: text/plain\r\n\r\nx"
                           : mode == "unended" ? "Status: 200 OK\r\nContent-Type: text/plain\r\nx"
                           : mode == "duplicate"
                               ? "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx"
                               : "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nx";
    return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
