#include "cgi/builtins/platform.h"

#include "cgi/io/channel.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/os.h"
#include "cgi/io/output.h"

namespace cgi {

std::string_view GETENV(std::string_view name, Site at) {
    CGI_BUILTIN("GETENV", at);
    return channel::current().env(name);
}

int FOPEN(Arg name, Site at) {
    CGI_BUILTIN("FOPEN", at);
    if (!name) RAISE({.GenCode = kGenArgument, .SubCode = kSubFopen, .Operation = "FOPEN"});
    return os::open_read(*name);
}

std::size_t FREAD(int fd, char* buf, std::size_t size, Site at) {
    CGI_BUILTIN("FREAD", at);
    return os::read_some(fd, buf, size);
}

void FCLOSE(int fd, Site at) {
    CGI_BUILTIN("FCLOSE", at);
    os::close_fd(fd);
}

namespace {
void write_parts(int fd, std::span<const std::string_view> parts) {
    if (fd == 1)
        out::write(parts);
    else
        (void)os::write_all(fd, parts);
}
}  // namespace

void FWRITE(int fd, std::initializer_list<Arg> texts, Site at) {
    CGI_BUILTIN("FWRITE", at);
    for (const Arg& t : texts)
        if (!t) RAISE({.GenCode = kGenArgument, .SubCode = kSubFwrite, .Operation = "FWRITE"});
    // Gathered in groups of kGroup texts, in order; a call has rarely more than three.
    constexpr std::size_t kGroup = 8;
    std::string_view parts[kGroup];
    std::size_t n = 0;
    for (const Arg& t : texts) {
        parts[n++] = *t;
        if (n == kGroup) {
            write_parts(fd, parts);
            n = 0;
        }
    }
    if (n > 0) write_parts(fd, std::span(parts, n));
}

}  // namespace cgi
