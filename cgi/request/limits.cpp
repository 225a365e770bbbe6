#include "cgi/request/limits.h"

#include <cerrno>
#include <string>

#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"
#include "cgi/request/decode_internal.h"

namespace cgi {
namespace {
RequestLimits g_limits;
}  // namespace

void SETLIMITS(const RequestLimits& limits) { g_limits = limits; }
const RequestLimits& REQUESTLIMITS() { return g_limits; }

std::string refusal_log_line(std::string_view status, std::string_view what, std::size_t size, std::size_t limit) {
    std::string line(program_invocation_short_name);
    line += ": request refused (";
    line += status;
    line += "): ";
    line += what;
    line += " ";
    line += bytes::decimal(size);
    line += ", limit ";
    line += bytes::decimal(limit);
    line += "\n";
    return line;
}

void refuse_request(Refusal r, std::string_view what, std::size_t size, std::size_t limit, std::size_t unread) {
    bool header = r == Refusal::HeaderTooLarge;
    std::string_view answer = header ? kHeaderTooLargeAnswer : kTooLargeAnswer;
    std::string line =
        refusal_log_line(header ? "431 Request Header Fields Too Large" : "413 Content Too Large", what, size, limit);
    out::restart();
    out::write(std::span(&answer, 1));
    out::flush();
    channel::current().log(line);
    // The answer is out first; then the rest of the body is read to its
    // announced length and dropped, never kept: a FastCGI connection is left
    // clean for the next request, and a gateway that writes the whole body to
    // a CGI's input before it reads the answer (fcgiwrap) is not cut off.
    if (unread > 0) channel::current().discard(unread);
    library_answer();
    QUIT();
}

}  // namespace cgi
