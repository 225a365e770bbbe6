// A test harness for programs built with the library: a request described as
// a plain struct, run through the program (its entry in this process, the
// built program as a CGI child, or as a FastCGI application), and the
// response parsed strictly into a plain struct. Not part of cgi/cgi.h: a
// test links CookieCgi::Harness; a program never needs it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cgi::harness {

using Field = std::pair<std::string, std::string>;  // a name and its value, as bytes

// One part of a multipart/form-data body (RFC 7578); a file when `filename` is set.
struct FormPart {
    std::string name{};
    std::string data{};
    std::string filename{};      // empty: a plain field
    std::string content_type{};  // empty: none written
};

// A request as a web server hands it to a CGI program (RFC 3875 section 4).
struct TestRequest {
    std::string method = "GET";
    std::string script_name = "/cgi-bin/program";
    std::string path_info{};          // PATH_INFO; empty: unset
    std::string query{};              // QUERY_STRING, as given (already encoded)
    std::vector<Field> headers{};     // HTTP_<NAME>; Content-Type and Content-Length become CONTENT_*
    std::vector<Field> cookies{};     // one Cookie header, "a=1; b=2", as given
    std::vector<Field> form{};        // an application/x-www-form-urlencoded body, encoded here
    std::vector<FormPart> parts{};    // a multipart/form-data body (boundary chosen here)
    std::string body{};               // a raw body, sent with `content_type`
    std::string content_type{};       // CONTENT_TYPE of a raw body
    std::vector<Field> env{};         // further variables (REMOTE_ADDR, HTTPS...); they win
    std::vector<std::string> args{};  // arguments of a built program
    std::string cwd{};                // working directory of a built program; empty: unchanged
    int timeout_ms = 20000;           // bound on a built program's run; then it is killed
};

// A Set-Cookie field split at its first '=' and first ';' (RFC 6265 section 5.2).
struct TestCookie {
    std::string name{};
    std::string value{};
    std::string attributes{};  // the rest after the first ';', as sent ("" when none)
};

// The response as a web server reads it (RFC 3875 section 6), and any fault in it.
struct TestResponse {
    std::string error{};                // the first fault found; empty when the response is sound
    int status = 0;                     // from Status, 302 for a Location alone, else 200
    std::string reason{};               // the Status line's reason phrase
    std::vector<Field> headers{};       // every header field but Status, in order, as sent
    std::vector<TestCookie> cookies{};  // the Set-Cookie fields, in order
    std::string body{};
    std::string raw{};    // every byte the program wrote as its response
    std::string log{};    // standard error (FastCGI: the STDERR stream)
    int exit_status = 0;  // of a CGI child; -1 when it was killed or is unknown
};

// A built request: the CGI environment ("NAME=value", RFC 3875 section 4.1) and the body.
struct BuiltRequest {
    std::vector<Field> env{};
    std::string body{};
};

// The meta-variables and body a server would give a CGI program for `request`
// (RFC 3875 section 4); a request with more than one body, or a header whose
// name or value cannot be sent, is RAISE'd.
BuiltRequest BUILDREQUEST(const TestRequest& request);
// `raw` read as a CGI response (RFC 3875 section 6, RFC 9110 fields): a header
// block ended by an empty line, at most one well-formed Status, no repeated
// single-valued field, a Content-Length that matches; faults land in `error`.
TestResponse PARSERESPONSE(std::string_view raw);
// Runs `entry` in this process as one request, as RUN's loop runs each (QUIT
// ends the request, the sandbox is not entered); its output, log and
// environment stay in the harness, the process environment is restored
// after. A request that leaves the process in doubt (an exception that is no
// std::exception, memory exhausted, an unrecoverable end) ends this process as it would
// a server's: use RUNCGI.
TestResponse RUNENTRY(void (*entry)(), const TestRequest& request);
// Runs the built program `path` as a CGI child (RFC 3875): execve with the
// request's environment alone, the body on standard input, bounded in time.
TestResponse RUNCGI(std::string_view path, const TestRequest& request);
// Runs the built program `path` as a FastCGI responder (FastCGI 1.0): listening
// on a unix socket as descriptor 0, sent one request by the harness's client,
// then stopped. A record with a bad version or length, or a missing
// END_REQUEST, lands in `error`.
TestResponse RUNFASTCGI(std::string_view path, const TestRequest& request);

// The first value of header `name` (ASCII case ignored); empty when absent.
std::string_view HEADER(const TestResponse& response, std::string_view name);
// How many header fields are named `name` (ASCII case ignored).
std::size_t HEADERCOUNT(const TestResponse& response, std::string_view name);
// The cookie the response sets under `name` (exact); nullptr when none.
const TestCookie* COOKIE(const TestResponse& response, std::string_view name);

}  // namespace cgi::harness
