/*
 * Turns a described request into CGI variables and a body, hands them to a program in one of three
 * ways, and parses the bytes that come back into a checked response. RUNENTRY calls an entry
 * routine in this process through a substitute channel, RUNCGI forks a program with pipes, and
 * RUNFASTCGI forks one on a listening Unix socket and speaks to it in records. All three go
 * through BUILDREQUEST and PARSERESPONSE. A request that cannot be built raises a failure, while a
 * fault in the response becomes text in its error field.
 */
#include "cgi/harness/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/encode.h"
#include "cgi/ground/http.h"
#include "cgi/io/channel.h"
#include "cgi/startup/serve_internal.h"

extern char** environ;

namespace cgi::harness {
namespace {

constexpr std::uint16_t kSubRequest = 9701;  // a request the harness cannot build
constexpr std::uint16_t kSubSystem = 9702;   // a system call the harness needs failed

[[noreturn]] void refuse(std::string_view what) {
    RAISE({.GenCode = kGenArgument, .SubCode = kSubRequest, .Description = what, .Operation = "harness"});
}
[[noreturn]] void system_failed(std::string_view what) {
    RAISE({.SubSystem = "HARNESS",
           .GenCode = kGenArgument,
           .SubCode = kSubSystem,
           .Description = what,
           .Operation = "harness",
           .OsCode = static_cast<std::uint16_t>(errno)});
}

// Each variable name once: the last setting wins (`env` after the rest).
void put(std::vector<Field>& env, std::string name, std::string value) {
    // Names are compared exactly, so Path and PATH are two entries. A replaced value keeps the
    // place of the first setting.
    for (Field& f : env)
        if (f.first == name) {
            f.second = std::move(value);
            return;
        }
    env.emplace_back(std::move(name), std::move(value));
}

std::string urlencoded(const std::vector<Field>& form) {
    std::string out;
    for (const Field& f : form) {
        // `out` is empty only before the first field, as each field adds at least its '=': two
        // fields give a=1&b=2.
        if (!out.empty()) out += '&';
        encode::append_url_component(out, f.first);
        out += '=';
        encode::append_url_component(out, f.second);
    }
    return out;
}

// RFC 7578: the parts between a boundary that none of them holds (RFC 2046 5.1.1).
std::string multipart(const std::vector<FormPart>& parts, std::string& boundary) {
    // Counts up until a boundary occurs in no part's data: if one part holds harness-boundary-0,
    // the next try is harness-boundary-1. The search ends, since finite data holds only so many of
    // these texts.
    for (unsigned n = 0;; ++n) {
        boundary = "harness-boundary-" + std::to_string(n);
        bool clash = false;
        for (const FormPart& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
        if (!clash) break;
    }
    std::string out;
    for (const FormPart& p : parts) {
        // Nothing here escapes these bytes: a quote would end the quoted name early, and CR or LF
        // would end the header line.
        if (p.name.find_first_of("\"\r\n") != std::string::npos ||
            p.filename.find_first_of("\"\r\n") != std::string::npos || !http::is_field_text(p.content_type))
            refuse("a multipart part's name, file name or type cannot be sent");
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
        out += "\r\n";
        if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
        // The CR LF after the data belongs to the delimiter that follows, so data ending in a line
        // break of its own keeps it.
        out += "\r\n" + p.data + "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

// HTTP_<NAME> of a header (RFC 3875 4.1.18): upper case, '-' as '_'.
std::string meta_name(std::string_view header) {
    std::string out = "HTTP_";
    // X-Trace-Id becomes HTTP_X_TRACE_ID.
    for (char c : header) out += c == '-' ? '_' : static_cast<char>(bytes::upper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Later settings replace earlier ones through put: first the fixed variables and those derived
// from the request, then its headers, then r.env. A test can thus override whatever was computed
// here.
BuiltRequest BUILDREQUEST(const TestRequest& r) {
    BuiltRequest b;
    // Each term is a bool, so the sum counts the bodies given; none at all is allowed and leaves
    // the body empty.
    int bodies = !r.form.empty() + !r.parts.empty() + !r.body.empty();
    if (bodies > 1) refuse("a request has one body: form, parts or body");
    // The caller's type holds only for a raw or absent body. A form or parts replace it, since the
    // multipart type must name the boundary just chosen.
    std::string type = r.content_type;
    if (!r.form.empty()) {
        b.body = urlencoded(r.form);
        type = "application/x-www-form-urlencoded";
    } else if (!r.parts.empty()) {
        std::string boundary;
        b.body = multipart(r.parts, boundary);
        type = "multipart/form-data; boundary=" + boundary;
    } else {
        b.body = r.body;
    }
    if (!http::is_token(r.method)) refuse("the method is not a token");
    put(b.env, "GATEWAY_INTERFACE", "CGI/1.1");
    put(b.env, "SERVER_PROTOCOL", "HTTP/1.1");
    put(b.env, "SERVER_SOFTWARE", "cgi-harness");
    put(b.env, "SERVER_NAME", "localhost");
    put(b.env, "SERVER_PORT", "80");
    put(b.env, "REMOTE_ADDR", "127.0.0.1");
    put(b.env, "REQUEST_METHOD", r.method);
    put(b.env, "SCRIPT_NAME", r.script_name);
    if (!r.path_info.empty()) put(b.env, "PATH_INFO", r.path_info);
    put(b.env, "QUERY_STRING", r.query);
    // Joined as given, with no encoding: script /app, path /x and query a=1 make /app/x?a=1. An
    // empty query adds no '?'.
    std::string uri = r.script_name + r.path_info + (r.query.empty() ? "" : "?" + r.query);
    put(b.env, "REQUEST_URI", uri);
    // With neither body nor type, no length is set at all; an empty body with a type is announced
    // as length 0.
    if (!b.body.empty() || !type.empty()) {
        put(b.env, "CONTENT_LENGTH", std::to_string(b.body.size()));
        if (!type.empty()) put(b.env, "CONTENT_TYPE", type);
    }
    std::string cookie;
    for (const Field& c : r.cookies) {
        if (!cookie.empty()) cookie += "; ";
        cookie += c.first + "=" + c.second;
    }
    if (!cookie.empty()) put(b.env, "HTTP_COOKIE", cookie);
    // A Cookie header given here replaces the text joined from r.cookies, and a header listed
    // twice keeps its last value, as put stores one value per name.
    for (const Field& h : r.headers) {
        if (!http::is_token(h.first) || !http::is_field_text(h.second))
            refuse("a header's name or value cannot be sent");
        // CGI passes these two without the HTTP_ prefix. They overwrite what was computed from the
        // body, so a test can announce a length that differs from the real one.
        if (http::equal_ci(h.first, "Content-Type"))
            put(b.env, "CONTENT_TYPE", h.second);
        else if (http::equal_ci(h.first, "Content-Length"))
            put(b.env, "CONTENT_LENGTH", h.second);
        else
            put(b.env, meta_name(h.first), h.second);
    }
    for (const Field& e : r.env) {
        // An '=' in the name would shift the split in the NAME=value text, and a NUL would cut
        // that text short in the C calls that take it.
        if (e.first.empty() || e.first.find_first_of("=") != std::string::npos ||
            e.first.find('\0') != std::string::npos || e.second.find('\0') != std::string::npos)
            refuse("an environment variable cannot be set");
        put(b.env, e.first, e.second);
    }
    // Checked over the finished list because script name, path, query and cookies were put there
    // without a look at their bytes.
    for (const Field& f : b.env)
        if (f.second.find('\0') != std::string::npos) refuse("a variable's value holds a NUL byte");
    return b;
}

namespace {

// RFC 9110 fields that carry one value; a repeat is a fault (5.3).
constexpr std::string_view kSingle[] = {"Content-Type", "Content-Length",   "Location",      "Content-Disposition",
                                        "ETag",         "Last-Modified",    "Expires",       "Date",
                                        "Retry-After",  "Content-Location", "Content-Range", "Age"};

bool single_valued(std::string_view name) {
    for (std::string_view s : kSingle)
        if (http::equal_ci(s, name)) return true;
    return false;
}

// Splits each Set-Cookie field at its first ';', then the part before it at its first '='.
// "id=a=b; Path=/" gives the name id, the value a=b and the attributes " Path=/", leading space
// kept. A field without '=' ends the scan; cookies found before it stay.
void set_cookies(TestResponse& r) {
    for (const Field& h : r.headers) {
        if (!http::equal_ci(h.first, "Set-Cookie")) continue;
        std::string_view v = h.second;
        std::size_t semi = v.find(';');
        // Without a ';', `semi` is npos and substr takes the whole value.
        std::string_view pair = v.substr(0, semi);
        std::size_t eq = pair.find('=');
        TestCookie c;
        if (eq == std::string_view::npos) {
            r.error = "a Set-Cookie field without '=': " + h.second;
            return;
        }
        c.name = std::string(pair.substr(0, eq));
        c.value = std::string(pair.substr(eq + 1));
        if (semi != std::string_view::npos) c.attributes = std::string(v.substr(semi + 1));
        r.cookies.push_back(std::move(c));
    }
}

}  // namespace

// Reads the header block line by line, takes the rest as the body, then checks the two against
// each other. Faults are noted rather than raised, and parsing goes on where it can, so a response
// with an error may still be partly filled.
TestResponse PARSERESPONSE(std::string_view raw) {
    TestResponse r;
    r.raw = std::string(raw);
    // Keeps the first fault noted through it, since a later one may be only its consequence.
    auto fail = [&](std::string why) {
        if (r.error.empty()) r.error = std::move(why);
    };
    std::size_t at = 0;
    bool ended = false, has_status = false;
    while (at < raw.size()) {
        std::size_t nl = raw.find('\n', at);
        // A last line without a newline is not parsed; `ended` stays false and the missing empty
        // line is reported after the loop.
        if (nl == std::string_view::npos) break;
        std::string_view line = raw.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Moved on before the line is examined, so that at the empty line `at` already stands on
        // the first byte of the body.
        at = nl + 1;
        if (line.empty()) {
            ended = true;
            break;
        }
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        if (colon == std::string_view::npos || !http::is_token(name)) {
            // Leaving the loop here keeps `ended` false: no body is taken, and the later message
            // about the missing empty line gives way to this one.
            fail("a header line that is not a field: \"" + std::string(line) + "\"");
            break;
        }
        std::string_view value = http::trim_ows(line.substr(colon + 1));
        if (!http::is_field_text(value)) fail("a control byte in the value of " + std::string(name));
        if (http::equal_ci(name, "Status")) {
            // RFC 3875 6.3.3: Status: 3DIGIT SP reason-phrase.
            if (has_status) fail("Status given twice");
            has_status = true;
            bool digits =
                value.size() >= 3 && value.substr(0, 3).find_first_not_of("0123456789") == std::string_view::npos;
            // Three digits may stand alone or before a space: "404" and "404 Not Found" pass,
            // "4040" and "404x" do not.
            if (!digits || (value.size() > 3 && value[3] != ' ')) {
                fail("a malformed Status: \"" + std::string(value) + "\"");
                continue;
            }
            r.status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
            // A code out of range is stored all the same: 999 ends up in r.status next to the
            // error.
            if (r.status < 100 || r.status > 599) fail("a bad status code: " + std::string(value.substr(0, 3)));
            r.reason = std::string(value.size() > 4 ? value.substr(4) : std::string_view());
            // Status is kept apart from the other fields, so HEADER does not find it in r.headers.
            continue;
        }
        // Looks only at the fields before this one. The repeat is still added below, so
        // HEADERCOUNT shows it.
        for (const Field& f : r.headers)
            if (single_valued(name) && http::equal_ci(f.first, name)) fail(std::string(name) + " given twice");
        r.headers.emplace_back(std::string(name), std::string(value));
    }
    if (!ended) {
        fail(r.headers.empty() && !has_status ? "no header block" : "a header block without its empty line");
        return r;
    }
    r.body = std::string(raw.substr(at));
    // An empty Content-Type counts as none, whereas a Location counts even when its value is
    // empty.
    bool has_type = !HEADER(r, "Content-Type").empty(), has_location = HEADERCOUNT(r, "Location") > 0;
    // RFC 3875 6.2: a response names its type, a location or a status.
    if (!has_type && !has_location && !has_status) fail("no Content-Type, Location or Status");
    if (!has_type && !r.body.empty()) fail("a body without a Content-Type");
    // Without a Status field, a Location stands for a 302 redirect and anything else for 200.
    if (!has_status) r.status = has_location ? 302 : 200;
    std::string_view length = HEADER(r, "Content-Length");
    // Compared as text, so a length of "05" for a body of five bytes is a fault too.
    if (HEADERCOUNT(r, "Content-Length") && length != std::to_string(r.body.size()))
        fail("Content-Length " + std::string(length) + " for a body of " + std::to_string(r.body.size()) + " bytes");
    set_cookies(r);
    return r;
}

// Returns the first field of that name, as a view into `response` that must not outlive it. An
// absent field and an empty one both give an empty view; HEADERCOUNT tells them apart.
std::string_view HEADER(const TestResponse& response, std::string_view name) {
    for (const Field& f : response.headers)
        if (http::equal_ci(f.first, name)) return f.second;
    return {};
}

std::size_t HEADERCOUNT(const TestResponse& response, std::string_view name) {
    std::size_t n = 0;
    for (const Field& f : response.headers) n += http::equal_ci(f.first, name);
    return n;
}

// Cookie names are compared exactly, unlike header names, and the first of two equal ones is
// returned. The pointer leads into response.cookies and lasts no longer than that vector stays
// unchanged.
const TestCookie* COOKIE(const TestResponse& response, std::string_view name) {
    for (const TestCookie& c : response.cookies)
        if (c.name == name) return &c;
    return nullptr;
}

// ---- In this process, through a channel of the harness.

namespace {

// State of one in-process run: the request being read, how far its body has been consumed, and the
// output and log gathered. It lives on RUNENTRY's stack; the channel functions reach it through
// g_run because they take no context argument.
struct InProcess {
    const BuiltRequest* request = nullptr;
    std::size_t read_at = 0;
    std::string out;
    std::string log;
};
// Doubles as the mark of a run in progress, by which RUNENTRY refuses a nested one. The run_
// functions that use it do so without a null test.
InProcess* g_run = nullptr;

std::string_view run_env(std::string_view name) {
    for (const Field& f : g_run->request->env)
        if (http::equal_ci(f.first, name)) return f.second;
    return {};
}
std::string run_read(std::size_t limit) {
    const std::string& body = g_run->request->body;
    // read_at stays within the body's size, so the subtraction cannot wrap; once the body is used
    // up, the result is empty.
    std::size_t n = std::min(limit, body.size() - g_run->read_at);
    std::string out = body.substr(g_run->read_at, n);
    g_run->read_at += n;
    return out;
}
bool run_write(std::span<const std::string_view> parts) {
    for (std::string_view p : parts) g_run->out += p;
    return true;
}
// Output gathered in a string has no file offset; os::write_position likewise gives -1 for
// anything but a regular file.
off_t run_position() { return -1; }
void run_cut_back(off_t) {}
void run_log(std::string_view line) { g_run->log += line; }
void run_finish() {}
// Reading moves read_at forward, which is all that discarding needs; the text itself is dropped.
void run_discard(std::size_t limit) { run_read(limit); }

// Filled by position, so the order must follow the members of channel::Channel.
const channel::Channel kHarness = {run_env,      run_read, run_write,  run_position,
                                   run_cut_back, run_log,  run_finish, run_discard};

// The process environment as it was, put back when the run ends.
class SavedEnvironment {
public:
    SavedEnvironment() {
        // The texts are copied because the run clears and refills the environment. After a
        // clearenv `environ` itself may be null, hence the test.
        for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    }
    ~SavedEnvironment() {
        ::clearenv();
        for (const std::string& s : saved_) {
            // For "A=b", eq is 1 and the value starts at index 2. An entry without '=' has no name
            // to give setenv and is not restored.
            std::size_t eq = s.find('=');
            if (eq != std::string::npos) ::setenv(s.substr(0, eq).c_str(), s.c_str() + eq + 1, 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

}  // namespace

// Runs `entry` here as if a server had just started it: the request's variables become the whole
// process environment, and the channel supplies the body and gathers the output. Environment and
// channel are put back before that output is parsed.
TestResponse RUNENTRY(void (*entry)(), const TestRequest& request) {
    if (g_run) refuse("RUNENTRY runs one request at a time");
    BuiltRequest built = BUILDREQUEST(request);
    InProcess run;
    run.request = &built;
    {
        // Must come before clearenv, so that it copies the real environment; its destructor
        // restores it at the end of this block.
        SavedEnvironment saved;
        ::clearenv();
        // Code that calls getenv thus sees the same request as code that asks the channel through
        // run_env.
        for (const Field& f : built.env) ::setenv(f.first.c_str(), f.second.c_str(), 1);
        const channel::Channel& before = channel::current();
        // Set before the channel is switched and cleared after it is switched back, so that
        // kHarness is not current while g_run is null.
        g_run = &run;
        channel::use(kHarness);
        bool many = serving_many_requests();
        serve_request(entry);
        // QUIT ends this process again where it did before.
        if (!many) serve_one_request();
        channel::use(before);
        g_run = nullptr;
    }
    TestResponse r = PARSERESPONSE(run.out);
    r.log = std::move(run.log);
    return r;
}

// ---- Built programs, as child processes.

namespace {

// Deadlines are sums on this clock, which a change of the wall clock does not move.
long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

std::vector<std::string> env_strings(const std::vector<Field>& env) {
    std::vector<std::string> out;
    for (const Field& f : env) out.push_back(f.first + "=" + f.second);
    return out;
}

// A started program. Whoever receives it must close the descriptors that are not -1 and reap the
// pid.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;  // our ends; -1 when not a pipe
};

// Forks and execs `path` with `env` alone; descriptor 0 is `stdin_fd` when given, else a pipe.
Child start(std::string_view path, const TestRequest& request, const std::vector<std::string>& env, int stdin_fd) {
    int in[2] = {-1, -1}, out[2], err[2];
    // Close-on-exec keeps our ends out of the program: holding its own copy of in[1], it would
    // never see its input end. dup2 does not pass the flag on, so 0, 1 and 2 stay open.
    if ((stdin_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        system_failed("pipe");
    std::string program(path);
    std::vector<std::string> args = {program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    // Everything is allocated before the fork, leaving the child little but system calls to make.
    // The pointers lead into args and env_copy, which must not change until execve.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) system_failed("fork");
    // SIGPIPE returns to its default because RUNCGI ignores it in the parent, and an ignored
    // signal stays ignored across execve.
    if (pid == 0) {
        ::dup2(stdin_fd >= 0 ? stdin_fd : in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        // _exit skips the parent's exit handlers and the flushing of its copied buffers. Status
        // 126 means chdir failed, 127 that execve did. A relative program path is resolved after
        // this chdir.
        if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    Child c;
    c.pid = pid;
    // The parent drops the child's ends: while it held a writing end of the output pipes, reading
    // them would never reach the end.
    if (stdin_fd < 0) {
        ::close(in[0]);
        c.in = in[1];
    }
    ::close(out[1]);
    ::close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Ends the child (killed when `kill` or still running at `deadline`); its exit status or -1.
int reap(pid_t pid, long deadline, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        // WNOHANG and a short sleep put a limit on the wait, which a blocking waitpid does not
        // have.
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) return -1;
        // SIGKILL cannot be caught, so the blocking wait after it returns, and the child is not
        // left as a zombie.
        if (now_ms() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(2000);
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Feeds the body and drains both outputs in a single poll loop: a program may fill its output pipe
// before it reads its input, and writing the whole body first could leave both sides waiting for
// each other.
TestResponse RUNCGI(std::string_view path, const TestRequest& request) {
    BuiltRequest built = BUILDREQUEST(request);
    // A program that leaves its input unread closes the pipe: the write fails
    // with EPIPE instead of the signal ending this process.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    Child c = start(path, request, env_strings(built.env), -1);
    // Written as the pipe takes it, so that reading the output never waits on it.
    ::fcntl(c.in, F_SETFL, O_NONBLOCK);
    long deadline = now_ms() + request.timeout_ms;
    std::string out, err;
    std::size_t sent = 0;
    // With nothing to write, closing at once gives the program the end of its input.
    if (built.body.empty()) {
        ::close(c.in);
        c.in = -1;
    }
    bool timed_out = false;
    // Only the outputs decide when the loop ends: if the program closes both without reading all
    // its input, the rest of the body is given up.
    while (c.out >= 0 || c.err >= 0) {
        long left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        // poll skips negative descriptors, so a closed end keeps its place in the array and the
        // indexes stay fixed.
        pollfd fds[3] = {{c.in, POLLOUT, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
        int n = ::poll(fds, 3, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) system_failed("poll");
        if (c.in >= 0 && fds[0].revents) {
            // An event without POLLOUT is an error or a hang-up: w stays -1 and `again` false,
            // which closes the end below.
            ssize_t w = -1;
            bool again = false;
            if (fds[0].revents & POLLOUT) {
                w = ::write(c.in, built.body.data() + sent, built.body.size() - sent);
                again = w < 0 && (errno == EAGAIN || errno == EINTR);
            }
            if (w > 0) sent += static_cast<std::size_t>(w);
            if ((w < 0 && !again) || sent == built.body.size()) {
                ::close(c.in);
                c.in = -1;
            }
        }
        int* ends[2] = {&c.out, &c.err};
        std::string* into[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, POLLHUP included: bytes still in the pipe come first,
            // then 0, which closes the end.
            if (*ends[i] < 0 || !fds[i + 1].revents) continue;
            char buf[65536];
            ssize_t got = ::read(*ends[i], buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(*ends[i]);
                *ends[i] = -1;
            }
        }
    }
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) ::close(fd);
    // After a timeout the child is killed at once; otherwise, its outputs being closed, it has
    // until one second past the deadline to exit.
    int status = reap(c.pid, deadline + 1000, timed_out);
    ::sigaction(SIGPIPE, &before, nullptr);
    TestResponse r = PARSERESPONSE(out);
    r.log = std::move(err);
    r.exit_status = status;
    // Replaces a fault found by PARSERESPONSE, since output cut off by the timeout may look
    // malformed for that reason alone.
    if (timed_out) r.error = "the program did not end within " + std::to_string(request.timeout_ms) + " ms";
    return r;
}

// ---- FastCGI 1.0: the harness as the web server's side.

namespace {

enum : unsigned char {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};
constexpr unsigned char kVersion = 1;
constexpr unsigned char kResponder = 1;
// Each connection carries one request, so a fixed id will do; 0 is kept for management records.
constexpr std::uint16_t kRequestId = 1;

// Appends one record: an eight-byte header, then the content, without padding. The length has two
// bytes, high byte first (300 is sent as 1 and 44), so callers must keep content to 65535 bytes.
void record(std::string& out, unsigned char type, std::string_view content) {
    unsigned char h[8] = {kVersion,
                          type,
                          kRequestId >> 8,
                          kRequestId & 0xff,
                          static_cast<unsigned char>(content.size() >> 8),
                          static_cast<unsigned char>(content.size() & 0xff),
                          0,
                          0};
    out.append(reinterpret_cast<char*>(h), 8);
    out.append(content);
}

// A stream's content as records of at most 65535 bytes, then the empty record that ends it.
void stream(std::string& out, unsigned char type, std::string_view content) {
    // 70000 bytes go out as records of 65535 and 4465. The loop makes no empty record, which would
    // end the stream early; empty content sends the closing record alone.
    for (std::size_t at = 0; at < content.size(); at += 65535) record(out, type, content.substr(at, 65535));
    record(out, type, {});
}

// A length below 128 takes one byte, a larger one four, high byte first, with the top bit set as
// the mark: 300 becomes 80 00 01 2c in hexadecimal.
void length(std::string& out, std::size_t n) {
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(0x80 | ((n >> 24) & 0x7f));
        out += static_cast<char>((n >> 16) & 0xff);
        out += static_cast<char>((n >> 8) & 0xff);
        out += static_cast<char>(n & 0xff);
    }
}

std::string name_values(const std::vector<Field>& env) {
    std::string out;
    for (const Field& f : env) {
        // Both lengths come before both texts: A with the value xyz is sent as 1, 3, then Axyz.
        length(out, f.first.size());
        length(out, f.second.size());
        out += f.first;
        out += f.second;
    }
    return out;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that went away into an error and a false result; SIGPIPE, not
        // ignored on this path, would end the process.
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

// Reads the application's records until END_REQUEST; the first fault lands in `error`.
void read_records(int fd, long deadline, std::string& out, std::string& err, std::string& error) {
    // Bytes received but not yet consumed: recv may deliver a record in pieces or several at once.
    std::string buf;
    for (;;) {
        while (buf.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
            // With h[4] = 1, h[5] = 44 and h[6] = 4, the content is 300 bytes and the whole record
            // 8 + 300 + 4 = 312.
            std::size_t content = (h[4] << 8) | h[5], padding = h[6];
            if (h[0] != kVersion) {
                error = "a FastCGI record of version " + std::to_string(h[0]);
                return;
            }
            // An incomplete record stays in buf until more bytes arrive.
            if (buf.size() < 8 + content + padding) break;
            unsigned char type = h[1];
            std::uint16_t id = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
            std::string_view body(buf.data() + 8, content);
            if (type == kGetValuesResult || type == kUnknownType) {
                // management records (request id 0) carry no part of the response
            } else if (id != kRequestId) {
                error = "a FastCGI record for request " + std::to_string(id);
                return;
            } else if (type == kStdout) {
                out += body;
            } else if (type == kStderr) {
                err += body;
            } else if (type == kEndRequest) {
                // The body starts with a four-byte application status; byte 4 is the protocol
                // status, where 0 means the request was completed.
                if (content != 8) {
                    error = "a FastCGI END_REQUEST record of length " + std::to_string(content) + ", not 8";
                } else if (static_cast<unsigned char>(body[4]) != 0) {
                    error = "FastCGI END_REQUEST with protocol status " +
                            std::to_string(static_cast<unsigned char>(body[4]));
                }
                return;
            } else {
                error = "a FastCGI record of type " + std::to_string(type) + " from the application";
                return;
            }
            // `body` is a view into buf and ends here, so its bytes were copied to `out` or `err`
            // before.
            buf.erase(0, 8 + content + padding);
        }
        long left = deadline - now_ms();
        if (left <= 0) {
            error = "no FastCGI END_REQUEST in time";
            return;
        }
        pollfd p = {fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char chunk[65536];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The inner loop leaves at most one incomplete record, so eight bytes or more mean a
            // cut record, fewer a cut header, and none a close between records.
            if (buf.size() >= 8) {
                const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
                error = "a FastCGI record of length " + std::to_string((h[4] << 8) | h[5]) + " cut short at " +
                        std::to_string(buf.size() - 8) + " bytes";
            } else {
                error = buf.empty() ? "the connection closed without END_REQUEST"
                                    : "the connection closed inside a FastCGI record header";
            }
            return;
        }
        buf.append(chunk, static_cast<std::size_t>(got));
    }
}

// A temporary folder for the socket, removed with it.
struct SocketFolder {
    std::string dir, path;
    SocketFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cgi-harness-XXXXXX";
        // mkdtemp writes the real folder name over the X's, so `pattern` must be a writable buffer
        // and holds the result afterwards.
        if (!::mkdtemp(pattern.data())) system_failed("mkdtemp");
        dir = pattern;
        path = dir + "/fcgi.sock";
    }
    // The socket goes first, as rmdir removes only an empty folder.
    ~SocketFolder() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

}  // namespace

// Starts the application with a listening socket as descriptor 0, connects to it, sends the whole
// request and reads records until END_REQUEST. The application is stopped afterwards, so each call
// runs a new process.
TestResponse RUNFASTCGI(std::string_view path, const TestRequest& request) {
    BuiltRequest built = BUILDREQUEST(request);
    SocketFolder folder;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array that must also hold the closing NUL, hence >= and the copy
    // of size() + 1 bytes.
    if (folder.path.size() >= sizeof addr.sun_path) refuse("the socket's path is too long (TMPDIR)");
    std::memcpy(addr.sun_path, folder.path.c_str(), folder.path.size() + 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) system_failed("socket");
    // Listening before the child exists lets the connect below succeed before the application
    // accepts: the kernel queues the connection.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        system_failed("bind");
    }
    // The application's environment is not the request's: FastCGI sends that as PARAMS.
    Child c = start(path, request, {}, listener);
    ::close(listener);
    long deadline = now_ms() + request.timeout_ms;
    TestResponse r;
    std::string out, err, error;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot connect to the application";
    } else {
        // The protocol's order: the begin record, then PARAMS to its empty record, then STDIN to
        // its own.
        std::string req;
        const char begin[8] = {0, kResponder, 0, 0, 0, 0, 0, 0};  // role, flags 0: the connection closes after
        record(req, kBeginRequest, std::string_view(begin, 8));
        stream(req, kParams, name_values(built.env));
        stream(req, kStdin, built.body);
        if (!send_all(fd, req))
            error = "the application closed the connection before the request was sent";
        else
            read_records(fd, deadline, out, err, error);
    }
    if (fd >= 0) ::close(fd);
    // The application serves until stopped; its standard error is read after.
    ::kill(c.pid, SIGTERM);
    reap(c.pid, now_ms() + 2000, false);
    std::string stderr_text;
    ::fcntl(c.err, F_SETFL, O_NONBLOCK);  // a descendant may still hold the pipe
    // Takes what already lies in the pipe and stops when it is empty, at its end or on an error.
    for (;;) {
        char chunk[4096];
        ssize_t got = ::read(c.err, chunk, sizeof chunk);
        if (got <= 0) break;
        stderr_text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(c.out);
    ::close(c.err);
    r = PARSERESPONSE(out);
    // STDERR records come first, then what was written to descriptor 2 directly.
    r.log = err + stderr_text;
    r.exit_status = -1;
    // A connection or record fault replaces what PARSERESPONSE found, which may be only its
    // consequence.
    if (!error.empty()) r.error = error;
    return r;
}

}  // namespace cgi::harness
