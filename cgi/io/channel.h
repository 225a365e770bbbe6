// Where the request comes from and where its response goes: the CGI process
// (its environment, standard input, output and error) or, in FastCGI mode, the
// request being served. The layers above read the request and write the
// response only through the channel in use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace cgi::channel {

struct Channel {
    // The request variable `name` (ASCII case ignored, first wins); empty when unset.
    std::string_view (*env)(std::string_view name);
    // Up to `limit` raw bytes of the request body, fewer when it ends first.
    std::string (*read)(std::size_t limit);
    // Writes the parts in order, gathered; false when a write failed.
    bool (*write)(std::span<const std::string_view> parts);
    // Where the next write lands when the response can be cut back (a regular file); -1 otherwise.
    off_t (*position)();
    // Cuts the response back to `at`, a value position() gave.
    void (*cut_back)(off_t at);
    // One line for the server's error log; never waits.
    void (*log)(std::string_view line);
    // Sends whatever the channel itself still buffers: the response is complete.
    void (*finish)();
    // Reads and drops up to `limit` bytes of the request body, keeping none of
    // them, so that a body the program refused leaves the connection clean.
    void (*discard)(std::size_t limit);
};

// The CGI process: environ, descriptors 0, 1 and 2.
extern const Channel kProcess;
// The channel in use (kProcess unless another was set).
const Channel& current();
// Makes `c` the channel in use; it must live as long as it is used.
void use(const Channel& c);

}  // namespace cgi::channel
