// The line of the server's error log: how it is escaped and cut, and where
// it goes (standard error for a CGI, the request's error stream in FastCGI
// mode, cgi/io/channel.h), without a call-trace level or a failure, so that
// the failure handlers and the error page can write it. Internal: LOGLINE
// (cgi/failure/errorlog.h) is the routine programs call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cgi {

namespace errorlog {
// The bytes LOGLINE writes for `text`: the program's name, ": ", the escaped
// text cut to fit, LF.
std::string line(std::string_view text);
// Writes line(text) to the error log, as LOGLINE does; no call-trace level and
// no failure (the failure handlers use it).
void write(std::string_view text);
// The call trace from level `first` outward, as the log lines give it:
// "NAME(line)" joined by ", called from ".
std::string trace(int first);
}  // namespace errorlog

}  // namespace cgi
