// The failure mechanism: error records, the handler slot, raising, and the
// ends of the process.
//
// An operation that cannot go on fills an ErrorRecord and hands it, at once and
// on the same call chain, to the process-wide failure handler; the operation
// never resumes. The handler in the slot at start reports on standard error;
// a program installs its own (the library's error page is ERRORCGI).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/ground/trace.h"

namespace cgi {

// The description of one failure. Fields in their fixed order, with their initial values.
struct ErrorRecord {
    std::any Args = 0;           // values a raising operation may attach; none do here
    bool CanDefault = false;     // the operation could go on with a default result
    bool CanRetry = false;       // the operation could be attempted again
    bool CanSubstitute = false;  // the operation could take a handler-supplied result
    std::any Cargo;              // free for the handler's own use
    std::string Description;     // the kind of failure, in words
    std::string FileName;        // the file involved (FSAVE's); empty otherwise
    int GenCode = 0;             // general failure code (kGen...)
    std::string Operation;       // operator symbol or built-in name; may be empty
    std::uint16_t OsCode = 0;    // operating-system error number, 0 when none
    int Severity = 0;            // 2 for every failure raised
    std::uint16_t SubCode = 0;   // number of the particular check that failed
    std::string SubSystem;       // group of the raising operation: "BASE"
    int Tries = 0;               // retries at a handler's request; stays 0
};

// What a raising operation supplies.
struct Failure {
    std::string_view SubSystem = "BASE";
    int GenCode = 0;
    std::uint16_t SubCode = 0;
    std::optional<std::string_view> Description{};  // none: the text of GenCode
    std::string_view Operation{};
    std::uint16_t OsCode = 0;
    bool CanRetry = false;
    bool CanSubstitute = false;
    bool CanDefault = false;
    std::string_view FileName{};  // the file involved, when there is one (FSAVE)
};

inline constexpr int kGenArgument = 1;  // "Argument error"
inline constexpr int kMaxActiveHandlers = 8;
// SubCode of a C++ exception that reached the top (each built-in keeps its own).
inline constexpr std::uint16_t kSubThrow = 9100;
// The description of a std::exception that escaped the entry: its what(),
// which may hold a visitor's text, goes to the log line only.
inline constexpr std::string_view kEscapedDescription = "Unhandled exception";

using FailureHandler = std::function<void(const ErrorRecord&)>;

// Description that belongs to a general failure code; empty for unused codes.
std::string_view GENDESCRIPTION(int gencode);
// Puts `handler` into the slot and returns the previous one; an empty handler changes nothing.
FailureHandler INSTALLHANDLER(FailureHandler handler, Site at = Site::current());
// Wraps `fn` as an anonymous routine whose level reports the line where it was written.
FailureHandler BLOCK(void (*fn)(const ErrorRecord&), Site at = Site::current());
// A statement's place in the source, for RAISE: its file and line, taken at
// the call as Site takes a line (clang 14 has no std::source_location).
struct SourcePlace {
    static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                         unsigned line = __builtin_LINE()) noexcept {
        return SourcePlace{file, line};
    }
    const char* file;
    unsigned line;
};

// Fills a record and invokes the handler on this call chain; never returns.
// `where`, the source line of the RAISE itself, goes to the failure's log
// line ("...; raised at cgi/request/fields.cpp:225"), never onto a page: the
// call trace names the levels, this the statement that raised.
[[noreturn]] void RAISE(const Failure& failure, SourcePlace where = SourcePlace::current());
// Handler invocations begun and not yet ended.
int ACTIVEHANDLERS();
// The message text of a failure: Description, Operation and the code part.
std::string MESSAGETEXT(const ErrorRecord& record);
// The handler in the slot at start, until a program installs its own (the
// error page): drops whatever the response holds and ends the response
// (QUIT, exit status 0 for a CGI). When nothing of the response went out yet,
// the response is exactly kDefaultHandlerHead, which a server answers with
// HTTP 500 and an empty page; when part of it went out, the rest is dropped
// and nothing is added. The report is one line of the server's error log
// (cgi/failure/errorlog.h): "PROGRAM: error: MESSAGE in NAME(line), called from
// NAME(line), ...", the call trace from where the failure was raised outward.
[[noreturn]] void DEFAULTHANDLER(const ErrorRecord& record);
// What DEFAULTHANDLER answers when nothing of the response went out yet.
inline constexpr std::string_view kDefaultHandlerHead =
    "Status: 500 Internal Server Error\r\nContent-type: text/html\r\n\r\n";
// Ends the response once what is held has gone out, then the request: under
// RUN, as a CGI and while serving many requests alike, by unwinding the stack
// to RUN (RequestEnd), so that the destructors of the program's objects run;
// RUN then ends a CGI with exit status 0, or serves the next request. Once
// QUIT has begun the response is complete: bytes a destructor writes are
// dropped (one line of the error log says so), a failure raised then writes
// no second page (its line is logged) and ends the process with status 0
// (a process that serves many: status 1, after the request is finished), and
// so does a QUIT from a frame that cannot unwind (a destructor, a noexcept
// function). Outside RUN (no caller catches RequestEnd), a CGI's QUIT ends
// the process at once with exit status 0.
[[noreturn]] void QUIT(Site at = Site::current());
// Thrown by QUIT to end the request, and caught by RUN and the request loop
// (cgi/startup/run.h). No routine may catch it; it is no std::exception.
struct RequestEnd {};

}  // namespace cgi
