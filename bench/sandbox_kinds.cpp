// The sandbox's cost per permission kind in CGI mode: one program that
// enters the sandbox a kind describes (RUN) and answers with UNO's bytes,
// so that runs of it differ only in the sandbox. scripts/bench can run it
// beside floor_protected (bench/floor_protect.cpp), each kind as its own row:
//   sandbox_kinds unconfined|files|reads-beneath|writes-beneath|tcp|unix [SOCKET]
// reads-beneath and writes-beneath name the working folder; tcp names
// 127.0.0.1 port 9 (never connected); unix connects to SOCKET at start.
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "cgi/cgi.h"

namespace {

void page() {
    using namespace cgi;
    static char buf[1 << 16];
    int fd = FOPEN("UNO");
    std::size_t n = fd >= 0 ? FREAD(fd, buf, sizeof buf) : 0;
    FCLOSE(fd);
    FWRITE(1, {"Content-type: text/html\r\n\r\n", std::string_view(buf, n)});
    QUIT();
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view kind = argc > 1 ? argv[1] : "files";
    cgi::Sandbox d;
    d.reads = {"UNO"};
    d.quiet = true;
    if (kind == "unconfined")
        d.unconfined = true;
    else if (kind == "reads-beneath")
        d.reads_beneath = {"."};
    else if (kind == "writes-beneath")
        d.writes_beneath = {"."};
    else if (kind == "tcp")
        d.connects = {{"127.0.0.1", 9}};
    else if (kind == "unix" && argc > 2)
        d.unix_sockets = {argv[2]};
    else if (kind != "files") {
        constexpr std::string_view usage =
            "usage: sandbox_kinds unconfined|files|reads-beneath|writes-beneath|tcp|unix [SOCKET]\n";
        (void)!::write(2, usage.data(), usage.size());
        return 2;
    }
    return cgi::RUN(page, d);
}
