// A fake FastCGI application: accepts one connection on descriptor 0, reads
// the request up to its empty STDIN record and answers with records whose
// fault its argument names ("length": an END_REQUEST of 5 bytes; "cut": a
// STDOUT record that declares more bytes than it sends; "version": records of
// version 2; "noend": no END_REQUEST; "sound": none).
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace {

unsigned char g_version = 1;

std::string header(unsigned char type, unsigned length) {
    unsigned char h[8] = {
        g_version, type, 0, 1, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xff),
        0,         0};
    return std::string(reinterpret_cast<char*>(h), 8);
}

// Reads records until the empty STDIN record (type 5) that ends the request.
bool read_request(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        while (buf.size() >= 8) {
            std::size_t n = 8 + ((static_cast<unsigned char>(buf[4]) << 8) | static_cast<unsigned char>(buf[5])) +
                            static_cast<unsigned char>(buf[6]);
            if (buf.size() < n) break;
            if (buf[1] == 5 && n == 8) return true;
            buf.erase(0, n);
        }
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "sound";
    int fd = ::accept(0, nullptr, nullptr);
    if (fd < 0 || !read_request(fd)) return 1;
    std::string page = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nx";
    std::string out;
    if (mode == "version") g_version = 2;
    if (mode == "noend") {
        out = header(6, static_cast<unsigned>(page.size())) + page + header(6, 0);
    } else if (mode == "cut") {
        out = header(6, 100) + page;  // 100 declared, fewer sent, then the connection closes
    } else {
        out = header(6, static_cast<unsigned>(page.size())) + page + header(6, 0);
        unsigned end_length = mode == "length" ? 5 : 8;
        out += header(3, end_length) + std::string(end_length, '\0');
    }
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    ::close(fd);
    // Stays until the harness stops it, as an application does.
    for (;;) ::pause();
}
