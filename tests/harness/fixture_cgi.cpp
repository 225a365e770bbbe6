// A CGI program that answers with one fault, named by its argument, so that
// the harness is seen to report it; "sound" answers correctly.
#include <cstring>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "sound";
    std::string_view out =
        mode == "status"      ? "Status: 2000 OK\r\nContent-Type: text/plain\r\n\r\nx"
        : mode == "unended"   ? "Status: 200 OK\r\nContent-Type: text/plain\r\nx"
        : mode == "duplicate" ? "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx"
                              : "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nx";
    return ::write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
