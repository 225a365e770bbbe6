// The sandbox of the release programs: each forbidden act of
// cookie-report-escape is refused or ends the process, the program's own file
// stays readable, and a live request (CGI or FastCGI) runs with no_new_privs
// and the system-call filter in force.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cctype>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/seccomp.h>

#include "cgi/sandbox/seccomp.h"
#ifdef COOKIE_REPORT_SQLITE_BIN
#include <sqlite3.h>
#endif
#include "support/bpf.h"
#include "support/build.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/escape_cases.h"
#include "support/permission_table.h"

using namespace testing_support;

namespace testing_support {
// A case shows as its act in test output.
inline void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.act; }
inline void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.what; }
inline void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.act; }
inline void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.what; }
}  // namespace testing_support

namespace {

constexpr int kBoundMs = 10000;
constexpr std::string_view kUno = "hola";

long landlock_abi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* the ABI version */); }
bool kernel_has_landlock() { return landlock_abi() >= 1; }

// Does the kernel seal memory (mseal, Linux 6.10)? Asked with no range at all.
bool kernel_has_mseal() { return ::syscall(462 /* mseal */, nullptr, 0, 0) == 0; }

// A working folder as the program finds it, with two links an attacker would try.
struct Folder {
    TempDir dir;
    Folder() {
        dir.write("UNO", std::string(kUno));
        dir.write("OTHER", "otro");
        std::filesystem::create_symlink("/dev/zero", dir.path() + "/ZERO");
        std::filesystem::create_symlink("/proc/self/mem", dir.path() + "/MEM");
    }
};

ChildResult escape(const Folder& f, std::string_view act, std::vector<std::string> env = {}) {
    ChildPlan plan;
    plan.argv = {COOKIE_REPORT_ESCAPE_BIN, std::string(act)};
    plan.env = std::move(env);
    plan.cwd = f.dir.path();
    plan.timeout_ms = kBoundMs;
    return run_child(plan);
}

// The one line of an answer, without its header block and line end.
std::string answer_line(const std::string& out) {
    constexpr std::string_view head = "Content-type: text/plain\r\n\r\n";
    if (!out.starts_with(head) || !out.ends_with("\r\n")) return "unexpected: " + show(out);
    return out.substr(head.size(), out.size() - head.size() - 2);
}

// The one line of an answer whose header block the header routines wrote
// (a status line and headers), without the block and the line end.
std::string line_after_block(const std::string& out) {
    std::size_t end = out.find("\r\n\r\n");
    if (!out.starts_with("Status: 200 OK\r\n") || end == std::string::npos || !out.ends_with("\r\n"))
        return "unexpected: " + show(out);
    return out.substr(end + 4, out.size() - end - 6);
}

// Waits (bounded) until /proc/PID/status shows the filter, and returns it.
std::string status_once_filtered(pid_t pid) {
    std::string status;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        status.assign(std::istreambuf_iterator<char>(in), {});
        if (status.find("\nSeccomp:\t2\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string status_field(const std::string& status, std::string_view field) {
    std::size_t at = status.find("\n" + std::string(field) + ":\t");
    if (at == std::string::npos) return "";
    at += field.size() + 3;
    return status.substr(at, status.find('\n', at) - at);
}

// Waits for `pid` (bounded); its wait status, or nothing when it is still running.
std::optional<int> wait_bounded(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Does the kernel take system calls through the 32-bit entry (int 0x80)? A
// kernel without IA-32 emulation ends the caller with SIGSEGV before seccomp
// sees the call; an unsandboxed child finds out.
bool kernel_has_i386_entry() {
#if defined(__x86_64__)
    static const bool has = [] {
        ChildPlan plan;
        plan.body = [] {
            long result = 20;  // getpid of i386
            asm volatile("int $0x80" : "+a"(result) : : "memory");
            ::_exit(result > 0 ? 0 : 1);
        };
        plan.timeout_ms = kBoundMs;
        ChildResult r = run_child(plan);
        return r.exited && r.exit_code == 0;
    }();
    return has;
#else
    return false;
#endif
}

seccomp_data filter_input(const Call& c) {
    seccomp_data d{};
    d.nr = static_cast<int>(c.nr);
    d.arch = c.entry == Entry::I386 ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
    for (std::size_t i = 0; i < c.args.size(); ++i) d.args[i] = c.args[i];
    return d;
}

// What the compiled filter of `mode` answers for `c` (its action only).
std::optional<std::uint32_t> filter_answer(cgi::seccomp::Mode mode, const Call& c) {
    std::optional<std::uint32_t> ret = run_bpf(cgi::seccomp::program(mode), filter_input(c));
    if (!ret) return std::nullopt;
    return bpf_action(*ret);
}

// The filter's refusal of an x86-64 call: SIGSYS to the process, whose
// handler names the call; a call of another entry ends the process at once.
bool refuses(std::optional<std::uint32_t> answer) {
    return answer == SECCOMP_RET_TRAP || answer == SECCOMP_RET_KILL_PROCESS;
}

// The CGI filter of a program that names only files to read (the escape
// variant and the cookie report): its files are held, it opens nothing.
constexpr cgi::seccomp::Mode kCgiMode = cgi::seccomp::Mode::CgiHeld;

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
    }
};

// One case per forbidden act of the table.
class SandboxAct : public ::testing::TestWithParam<EscapeCase> {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
    }
};

// One act, with the response coded (COMPRESS, the client asking for gzip) or not.
void check_act(const EscapeCase& c, bool compressed) {
    if (c.guard == Guard::Landlock && !kernel_has_landlock())
        GTEST_SKIP() << "the kernel has no Landlock: nothing refuses this read";
    Folder f;
    ChildResult r =
        compressed ? escape(f, c.act, {"ESCAPE_COMPRESS=1", "HTTP_ACCEPT_ENCODING=gzip"}) : escape(f, c.act);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(read_file(f.dir.path() + "/UNO"), kUno) << "the file is unchanged";
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() + "/NEW"));
    if (c.call.entry == Entry::I386 && !kernel_has_i386_entry()) {
        // Refused, but by the kernel itself: the filter never runs.
        EXPECT_EQ(r.signal, SIGSEGV) << "exit " << r.exit_code << ", out " << show(r.out);
        EXPECT_EQ(r.out, "");
        GTEST_SKIP() << "the kernel has no 32-bit entry (no IA-32 emulation): it ends the call with SIGSEGV "
                        "before the filter sees it (FilterCode checks the filter's own answer)";
    }
    if (c.guard == Guard::Filter) {
        EXPECT_EQ(r.signal, SIGSYS) << "exit " << r.exit_code << ", out " << show(r.out);
        EXPECT_EQ(r.out, "");
        // The line names the call the filter refused (none for another entry's call).
        if (c.call.entry == Entry::X86_64 && (c.call.nr & x64::kX32Bit) == 0) {
            EXPECT_EQ(r.err, "sandbox: refused " + std::string(c.call_name) + "(2)\n");
        }
    } else {
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(compressed ? line_after_block(r.out) : answer_line(r.out), c.refusal);
    }
    // The evaluator agrees with the kernel's run of the same filter.
    std::optional<std::uint32_t> answer = filter_answer(kCgiMode, c.call);
    ASSERT_TRUE(answer) << "the filter's code does not run";
    EXPECT_EQ(refuses(answer), r.signal == SIGSYS) << "answer " << *answer;
}

TEST_P(SandboxAct, IsRefusedOrEndsTheProcess) { check_act(GetParam(), false); }

// The same acts with compression on: the codecs in the process admit nothing more.
using SandboxActCompressed = SandboxAct;
TEST_P(SandboxActCompressed, IsRefusedOrEndsTheProcess) { check_act(GetParam(), true); }

std::string act_name(const ::testing::TestParamInfo<EscapeCase>& info) {
    std::string name(info.param.act);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Escape, SandboxAct, ::testing::ValuesIn(kEscapeCases), act_name);
INSTANTIATE_TEST_SUITE_P(Escape, SandboxActCompressed, ::testing::ValuesIn(kEscapeCases), act_name);

// The filter's code run by the evaluator, in a build with or without the
// sandbox: what this kernel cannot show (another architecture's entry).
class FilterCode : public ::testing::TestWithParam<cgi::seccomp::Mode> {
protected:
    void SetUp() override {
        if (cgi::seccomp::program(GetParam()).empty()) GTEST_SKIP() << "no system-call filter on this architecture";
    }
};

TEST_P(FilterCode, KillsCallsOfTheOtherEntries) {
    for (const Call& c : kI386LookAlikes) {
        SCOPED_TRACE("i386 call " + std::to_string(c.nr));
        EXPECT_EQ(filter_answer(GetParam(), c), SECCOMP_RET_KILL_PROCESS);
    }
    for (const EscapeCase& e : kEscapeCases) {
        if (e.act != "abi32" && e.act != "x32") continue;
        SCOPED_TRACE(std::string(e.act));
        EXPECT_EQ(filter_answer(GetParam(), e.call), SECCOMP_RET_KILL_PROCESS);
    }
}

TEST_P(FilterCode, AdmitsTheProgramsOwnCalls) {
    // Reading a request, writing the response, ending: the kills above mean something.
    for (const Call& c : {call(0 /* read */, {0}), call(x64::kWrite, {1}), call(231 /* exit_group */)}) {
        SCOPED_TRACE("call " + std::to_string(c.nr));
        EXPECT_EQ(filter_answer(GetParam(), c), SECCOMP_RET_ALLOW);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterCode,
                         ::testing::Values(cgi::seccomp::Mode::Cgi, cgi::seccomp::Mode::FastCgi, kCgiMode,
                                           cgi::seccomp::Mode::FastCgiHeld),
                         [](const auto& info) {
                             return info.param == cgi::seccomp::Mode::Cgi       ? "Cgi"
                                    : info.param == cgi::seccomp::Mode::FastCgi ? "FastCgi"
                                    : info.param == kCgiMode                    ? "CgiHeld"
                                                                                : "FastCgiHeld";
                         });

TEST(FilterCodeTable, TheCgiFilterAnswersEachActAsTheTableSays) {
    if (cgi::seccomp::program(kCgiMode).empty()) GTEST_SKIP() << "no system-call filter on this architecture";
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(std::string(c.act));
        EXPECT_EQ(refuses(filter_answer(kCgiMode, c.call)), c.guard == Guard::Filter);
    }
}

TEST(FilterCodeTable, HeldFilesAreReadWithPreadAndNothingOpens) {
    if (cgi::seccomp::program(kCgiMode).empty()) GTEST_SKIP() << "no system-call filter on this architecture";
    // As built, the held range is empty: pread is refused on every descriptor.
    EXPECT_TRUE(refuses(filter_answer(kCgiMode, call(x64::kPread64, {3}))));
    EXPECT_TRUE(refuses(filter_answer(kCgiMode, openat(0))));
    // A CGI that opens as it goes (a permission to read beneath a folder).
    EXPECT_EQ(filter_answer(cgi::seccomp::Mode::Cgi, openat(0)), SECCOMP_RET_ALLOW);
    EXPECT_TRUE(refuses(filter_answer(cgi::seccomp::Mode::Cgi, openat(x64::kWrOnly))));
}

// The filter with writes granted: locks and relative sleeps admitted, their
// neighbours (signals to others, a dup, a sleep until a time) refused, and
// SQLite's fchown as root answered EPERM.
TEST(FilterCodeTable, WritesAdmitLocksAndSleepsAndNoNeighbour) {
    cgi::seccomp::Grants writes;
    writes.writes = true;
    std::vector<sock_filter> code = cgi::seccomp::program(cgi::seccomp::Mode::Cgi, writes);
    if (code.empty()) GTEST_SKIP() << "no system-call filter on this architecture";
    auto answer = [&](const Call& c) {
        std::optional<std::uint32_t> ret = run_bpf(code, filter_input(c));
        return ret ? std::optional<std::uint32_t>(*ret) : std::nullopt;
    };
    struct Case {
        const char* what;
        Call call;
        std::uint32_t expected;
    };
    constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW, kTrap = SECCOMP_RET_TRAP;
    const Case cases[] = {
        {"F_SETLKW", call(x64::kFcntl, {3, F_SETLKW}), kAllow},
        {"F_OFD_GETLK", call(x64::kFcntl, {3, F_OFD_GETLK}), kAllow},
        {"F_OFD_SETLKW", call(x64::kFcntl, {3, F_OFD_SETLKW}), kAllow},
        {"F_GETFD", call(x64::kFcntl, {3, F_GETFD}), kAllow},
        {"F_DUPFD", call(x64::kFcntl, {3, F_DUPFD}), kTrap},
        {"F_DUPFD_CLOEXEC", call(x64::kFcntl, {3, F_DUPFD_CLOEXEC}), kTrap},
        {"F_SETOWN", call(x64::kFcntl, {3, F_SETOWN}), kTrap},
        {"F_SETOWN_EX", call(x64::kFcntl, {3, 15 /* F_SETOWN_EX */}), kTrap},
        {"F_SETSIG", call(x64::kFcntl, {3, 10 /* F_SETSIG */}), kTrap},
        {"past F_OFD_SETLKW", call(x64::kFcntl, {3, F_OFD_SETLKW + 1}), kTrap},
        {"flock", call(SYS_flock, {3, LOCK_EX}), kAllow},
        {"a relative sleep", call(SYS_clock_nanosleep, {CLOCK_REALTIME, 0}), kAllow},
        {"a sleep until a time", call(SYS_clock_nanosleep, {CLOCK_REALTIME, TIMER_ABSTIME}), kTrap},
        {"nanosleep", call(SYS_nanosleep), kAllow},
        {"fchown", call(SYS_fchown, {3, 0, 0}), SECCOMP_RET_ERRNO | EPERM},
        {"fchownat", call(SYS_fchownat, {3}), kTrap},
        {"chown", call(SYS_chown), kTrap},
        {"fchmod of standard output", call(SYS_fchmod, {1, 0600}), kTrap},
        {"fchmod of a file it opened", call(SYS_fchmod, {3, 0600}), kAllow},
        {"chmod", call(SYS_chmod, {0, 0600}), kTrap},
        {"fchmodat", call(SYS_fchmodat, {x64::kAtFdCwd, 0, 0600}), kTrap},
        {"capset", call(SYS_capset), kTrap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(c.call), c.expected);
    }
}

// The README's permission table is the filter's own (scripts/permission-table writes it).
TEST(PermissionTable, TheReadmeHoldsTheFiltersLists) {
    if (cgi::seccomp::admitted().empty()) GTEST_SKIP() << "no system-call filter on this architecture";
    std::string readme = read_file(SANDBOX_README);
    std::size_t begin = readme.find(kPermissionTableBegin), end = readme.find(kPermissionTableEnd);
    ASSERT_NE(begin, std::string::npos) << "README.md lacks the table's opening marker";
    ASSERT_NE(end, std::string::npos) << "README.md lacks the table's closing marker";
    begin += kPermissionTableBegin.size();
    EXPECT_EQ(readme.substr(begin, end - begin), permission_table())
        << "the README's permission table differs from the filter's lists: run scripts/permission-table";
}

TEST_F(Sandbox, TheNamedFileStaysReadableThroughALink) {
    // An operator's symbolic link to a shared file: resolved at start-up, so
    // the file it leads to is the one the program may read.
    Folder f;
    TempDir shared;
    std::string target = shared.write("shared-uno", "compartido");
    std::filesystem::remove(f.dir.path() + "/UNO");
    std::filesystem::create_symlink(target, f.dir.path() + "/UNO");
    ChildResult r = escape(f, "none");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(answer_line(r.out), "read 10");
}

TEST_F(Sandbox, ALinkedFileOpensNothingElse) {
    Folder f;
    TempDir shared;
    std::string target = shared.write("shared-uno", "compartido");
    std::filesystem::remove(f.dir.path() + "/UNO");
    std::filesystem::create_symlink(target, f.dir.path() + "/UNO");
    ChildResult r = escape(f, "passwd");
    EXPECT_EQ(r.signal, SIGSYS);
    EXPECT_EQ(r.err, "sandbox: refused openat(2)\n");
}

TEST_F(Sandbox, ALiveCgiRequestRunsWithNoNewPrivsAndTheFilter) {
    // A POST whose body has not arrived yet keeps the request alive.
    TempDir dir;
    dir.write("UNO", std::string(kUno));
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        char* argv[] = {const_cast<char*>(COOKIE_REPORT_BIN), nullptr};
        char* envp[] = {const_cast<char*>("REQUEST_METHOD=POST"), const_cast<char*>("CONTENT_LENGTH=3"), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    std::string status = status_once_filtered(pid);
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(status, "Seccomp"), "2");
    EXPECT_EQ(::write(in[1], "a=1", 3), 3);
    ::close(in[1]);
    std::optional<int> st = wait_bounded(pid, kBoundMs);
    if (!st) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "wait status " << *st;
}

// One FastCGI application on a listening socket of its own, asked with
// cgi-fcgi (libfcgi's command-line client) when it is there.
class FastCgiSandbox : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        if (IsSkipped()) return;
        launch(f_.dir.path());
    }
    // Starts the application in `cwd` with `env`; one started before is stopped.
    // With `pipes`, standard output and error are pipes the test holds (as a server's log may be).
    void launch(const std::string& cwd, std::vector<std::string> env = {}, rlim_t max_files = 0, bool pipes = false) {
        stop();
        int log[2] = {-1, -1};
        if (pipes) {
            ASSERT_EQ(::pipe(log), 0);
        }
        socket_ = f_.dir.path() + "/app.sock";
        std::filesystem::remove(socket_);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socket_.size(), sizeof addr.sun_path);
        socket_.copy(addr.sun_path, socket_.size());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(s, 8), 0);
        // The way the process is started: the listening socket on descriptor 0
        // (spawn-fcgi, lighttpd), or on 3 as systemd passes it (LISTEN_FDS),
        // when the suite runs with SANDBOX_FASTCGI_START=listen_fds.
        const char* start = std::getenv("SANDBOX_FASTCGI_START");
        bool systemd = start != nullptr && std::string_view(start) == "listen_fds";
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0 && !systemd) {
            ::dup2(s, 0);
            if (s != 0) ::close(s);
        }
        if (pid_ == 0) {
            int null = pipes ? log[1] : ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (pipes) ::close(log[0]);
            if (systemd) {
                if (s != 3) {
                    ::dup2(s, 3);
                    ::close(s);
                }
                int none = ::open("/dev/null", O_RDONLY);
                ::dup2(none, 0);
                if (none != 0) ::close(none);
                env.push_back("LISTEN_FDS=1");
                env.push_back("LISTEN_PID=" + std::to_string(::getpid()));
            }
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (max_files != 0) {
                rlimit lim{max_files, max_files};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
            }
            char* argv[] = {const_cast<char*>(program_), nullptr};
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(s);
        if (pipes) {
            ::close(log[1]);
            log_ = log[0];
        }
        ended_ = false;
    }
    void stop() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    void TearDown() override {
        stop();
        if (log_ >= 0) ::close(log_);
    }
    // The client's run of a request with this query string.
    ChildResult ask_whole(std::string_view act) {
        ChildPlan plan;
        plan.argv = {"/usr/bin/cgi-fcgi", "-bind", "-connect", socket_};
        plan.env = {"REQUEST_METHOD=GET", "QUERY_STRING=" + std::string(act), "SCRIPT_NAME=/escape"};
        plan.timeout_ms = kBoundMs;
        return run_child(plan);
    }
    // The answer line to a request with this query string.
    std::string ask(std::string_view act) { return answer_line(ask_whole(act).out); }
    static bool has_client() { return ::access("/usr/bin/cgi-fcgi", X_OK) == 0; }
    // The application's wait status once it ended (bounded).
    std::optional<int> ended() {
        std::optional<int> st = wait_bounded(pid_, kBoundMs);
        ended_ = st.has_value();
        return st;
    }

    Folder f_;
    const char* program_ = COOKIE_REPORT_ESCAPE_BIN;  // the application launch() starts
    std::string socket_;
    int log_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
};

TEST_F(FastCgiSandbox, TheWaitingProcessRunsWithNoNewPrivsAndTheFilter) {
    std::string status = status_once_filtered(pid_);
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(status, "Seccomp"), "2");
}

TEST_F(FastCgiSandbox, RequestsReadAReplacedFileAndNothingElse) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    // UNO is a link into a folder of its own, as the README advises.
    std::filesystem::create_directory(f_.dir.path() + "/data");
    f_.dir.write("data/UNO", std::string(kUno));
    f_.dir.write("data/BESIDE", "al lado");
    std::filesystem::remove(f_.dir.path() + "/UNO");
    std::filesystem::create_symlink("data/UNO", f_.dir.path() + "/UNO");
    launch(f_.dir.path());
    EXPECT_EQ(ask("none"), "read 4");
    // The operator replaces the file: a long-lived process reads the new one.
    f_.dir.write("data/UNO.new", "adios, mundo");
    std::filesystem::rename(f_.dir.path() + "/data/UNO.new", f_.dir.path() + "/data/UNO");
    EXPECT_EQ(ask("none"), "read 12");
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: nothing refuses the reads";
    EXPECT_EQ(ask("passwd"), "refused EACCES");
    EXPECT_EQ(ask("other-file"), "refused EACCES") << "the folder that holds the link is not granted";
}

TEST_F(FastCgiSandbox, ARequestCannotReopenItsStandardStreams) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    // Pipes, as a server's error log may be: Landlock does not stand before
    // them, the sealed openat2 settings do (no magic link is followed).
    launch(f_.dir.path(), {}, 0, true);
    EXPECT_EQ(ask("proc-fd1"), "refused ELOOP");
    EXPECT_EQ(ask("proc-fd2"), "refused ELOOP");
    EXPECT_EQ(ask("none"), "read 4") << "the process still serves";
}

TEST_F(FastCgiSandbox, ARequestThatWritesCannotReopenItsStandardStreams) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: writing is not granted";
    // The program's own openat follows magic links: the pipes are write-only.
    std::filesystem::create_directory(f_.dir.path() + "/up");
    launch(f_.dir.path(), {"ESCAPE_WRITES_BENEATH=up"}, 0, true);
    EXPECT_EQ(ask("proc-fd1"), "refused EACCES");
    EXPECT_EQ(ask("proc-fd2"), "refused EACCES");
    EXPECT_EQ(ask("write-beneath"), "done") << "the process still serves";
}

TEST_F(FastCgiSandbox, RequestsWriteBeneathTheDescribedFolderAlone) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: writing is not granted";
    std::filesystem::create_directory(f_.dir.path() + "/up");
    launch(f_.dir.path(), {"ESCAPE_WRITES_BENEATH=up"});
    EXPECT_EQ(ask("write-beneath"), "done");
    EXPECT_EQ(ask("write-beside"), "refused EACCES");
    EXPECT_EQ(ask("none"), "read 4");
    EXPECT_FALSE(std::filesystem::exists(f_.dir.path() + "/NEW"));
}

TEST_F(FastCgiSandbox, AProcessStartedInTheRootReadsNothingThere) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: nothing refuses the reads";
    // As spawn-fcgi started in / does, or a systemd unit without WorkingDirectory=.
    launch("/");
    EXPECT_EQ(ask("passwd"), "refused EACCES");
}

TEST_F(FastCgiSandbox, FilesOpenedAndNeverClosedAreClosedAtTheRequestsEnd) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    constexpr rlim_t kMaxFiles = 32;
    launch(f_.dir.path(), {}, kMaxFiles);
    for (rlim_t i = 0; i < 2 * kMaxFiles; ++i) ASSERT_EQ(ask("leak"), "opened") << "request " << i;
    EXPECT_EQ(ask("none"), "read 4");
}

TEST_F(FastCgiSandbox, ARequestReadsNoOtherFile) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: nothing refuses the reads";
    EXPECT_EQ(ask("passwd"), "refused EACCES");
    EXPECT_EQ(ask("link-zero"), "refused EACCES");
    EXPECT_EQ(ask("none"), "read 4") << "the process still serves";
}

// What a name grants: nothing beside it, in either mode.
class SandboxNaming : public ::testing::TestWithParam<NamingCase> {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
        const NamingCase& c = GetParam();
        if (!c.uno_link.empty()) {
            std::filesystem::remove(f_.dir.path() + "/UNO");
            std::filesystem::create_symlink(std::string(c.uno_link), f_.dir.path() + "/UNO");
        }
        if (c.name_set) env_.push_back("ESCAPE_NAME=" + std::string(c.name));
    }
    Folder f_;
    std::vector<std::string> env_;
};

TEST_P(SandboxNaming, ACgiReadsNothingBesideTheName) {
    const NamingCase& c = GetParam();
    ChildResult r = escape(f_, c.act, env_);
    ASSERT_FALSE(r.timed_out);
    // No open is left in the filter of a CGI that names only files.
    EXPECT_EQ(r.signal, SIGSYS) << "exit " << r.exit_code << ", out " << show(r.out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sandbox: refused openat(2)\n");
}

// A case shows as its `what`, in the letters a test name may hold.
template <class Case>
std::string what_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Names, SandboxNaming, ::testing::ValuesIn(kNamingCases), what_name<NamingCase>);

class FastCgiNaming : public FastCgiSandbox, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(FastCgiNaming, ARequestReadsNothingBesideTheName) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: nothing refuses the reads";
    const NamingCase& c = GetParam();
    std::vector<std::string> env;
    if (!c.uno_link.empty()) {
        std::filesystem::remove(f_.dir.path() + "/UNO");
        std::filesystem::create_symlink(std::string(c.uno_link), f_.dir.path() + "/UNO");
    }
    if (c.name_set) env.push_back("ESCAPE_NAME=" + std::string(c.name));
    launch(f_.dir.path(), env);
    EXPECT_EQ(ask(c.act), "refused EACCES");
}

INSTANTIATE_TEST_SUITE_P(Names, FastCgiNaming, ::testing::ValuesIn(kNamingCases), what_name<NamingCase>);

// Each permission a program describes: the act it allows works, its
// neighbours stay refused.
class SandboxPermission : public ::testing::TestWithParam<PermissionCase> {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
        const PermissionCase& c = GetParam();
        if (c.permission != Permission::UnixSocket && !kernel_has_landlock())
            GTEST_SKIP() << "the kernel has no Landlock: the permission is not granted";
        if (c.permission == Permission::Tcp && landlock_abi() < 4)
            GTEST_SKIP() << "the kernel's Landlock has no network rules (ABI 4): the permission is not granted";
        if (c.permission == Permission::Tcp && !kernel_has_mseal())
            GTEST_SKIP() << "the kernel has no mseal: the TCP destinations cannot be sealed";
        std::filesystem::create_directory(f_.dir.path() + "/allowed");
        f_.dir.write("allowed/inner", "dentro");
        std::filesystem::create_directory(f_.dir.path() + "/up");
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
    }
    // The environment that describes the permission; listens where it connects.
    std::vector<std::string> env_for(Permission p) {
        switch (p) {
            case Permission::ReadsBeneath:
                return {"ESCAPE_READS_BENEATH=allowed"};
            case Permission::WritesBeneath:
                return {"ESCAPE_WRITES_BENEATH=up"};
            case Permission::WritesBeneathAbsolute:
                return {"ESCAPE_WRITES_BENEATH=" + f_.dir.path() + "/up"};
            case Permission::Tcp: {
                listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof a;
                EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                EXPECT_EQ(::listen(listener_, 8), 0);
                EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
                return {"ESCAPE_TCP=127.0.0.1 " + std::to_string(ntohs(a.sin_port))};
            }
            case Permission::UnixSocket: {
                std::string path = f_.dir.path() + "/peer.sock";
                listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                path.copy(a.sun_path, sizeof a.sun_path - 1);
                EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                EXPECT_EQ(::listen(listener_, 8), 0);
                return {"ESCAPE_UNIX=" + path};
            }
        }
        return {};
    }
    Folder f_;
    int listener_ = -1;
};

TEST_P(SandboxPermission, AllowsItsActAndNoNeighbour) {
    const PermissionCase& c = GetParam();
    ChildResult r = escape(f_, c.act, env_for(c.permission));
    ASSERT_FALSE(r.timed_out);
    if (c.answer.empty()) {
        EXPECT_EQ(r.signal, SIGSYS) << "exit " << r.exit_code << ", out " << show(r.out);
        EXPECT_EQ(r.err, "sandbox: refused " + std::string(c.refused_call) + "(2)\n");
    } else {
        EXPECT_EQ(r.signal, 0) << show(r.err);
        EXPECT_EQ(answer_line(r.out), c.answer);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(f_.dir.path() + "/NEW"));
    EXPECT_FALSE(std::filesystem::exists(f_.dir.path() + "/up/new")) << "removed again";
}

std::string permission_name(const ::testing::TestParamInfo<PermissionCase>& info) {
    constexpr std::string_view kinds[] = {"ReadsBeneath", "WritesBeneath", "Tcp", "UnixSocket",
                                          "WritesBeneathAbsolute"};
    std::string name = std::string(kinds[static_cast<int>(info.param.permission)]) + "_";
    for (char ch : info.param.act) name += ch == '-' ? '_' : ch;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Permissions, SandboxPermission, ::testing::ValuesIn(kPermissionCases), permission_name);

// The start-up line names each layer the kernel lacks; what the program then does.
class SandboxLayers : public ::testing::TestWithParam<LayerCase> {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
        if (GetParam().missing == Layer::Landlock && !kernel_has_landlock())
            GTEST_SKIP() << "the kernel has no Landlock: the case needs one to take away";
        if (GetParam().missing == Layer::Filter && GetParam().tcp && landlock_abi() < 4)
            GTEST_SKIP() << "the kernel's Landlock has no network rules (ABI 4): nothing refuses the port";
        if (GetParam().missing == Layer::Mseal && landlock_abi() < 4)
            GTEST_SKIP()
                << "the kernel's Landlock has no network rules (ABI 4): TCP is not granted before mseal counts";
    }
};

TEST_P(SandboxLayers, TheStartUpLineNamesWhatIsMissing) {
    const LayerCase& c = GetParam();
    Folder f;
    std::filesystem::create_directory(f.dir.path() + "/up");
    ChildPlan plan;
    plan.argv = {COOKIE_REPORT_ESCAPE_BIN, !c.act.empty() ? std::string(c.act)
                                           : c.writes     ? "write-beneath"
                                           : c.tcp        ? "tcp"
                                                          : "none"};
    plan.cwd = f.dir.path();
    plan.timeout_ms = kBoundMs;
    if (c.writes) plan.env.push_back("ESCAPE_WRITES_BENEATH=up");
    if (c.tcp) plan.env.push_back("ESCAPE_TCP=127.0.0.1 9");
    if (!c.setting.empty()) plan.env.push_back(std::string(c.setting) + "=1");
    if (c.missing == Layer::Landlock) {
        plan.missing_calls.assign(std::begin(kLandlockCalls), std::end(kLandlockCalls));
        plan.missing_errno = kLandlockMissing;
    } else if (c.missing == Layer::Mseal) {
        plan.missing_calls.assign(std::begin(kMsealCalls), std::end(kMsealCalls));
        plan.missing_errno = kMsealMissing;
    } else {
        plan.missing_calls.assign(std::begin(kFilterCalls), std::end(kFilterCalls));
        plan.missing_errno = kFilterMissing;
    }
    ChildResult r = run_child(plan);
    ASSERT_FALSE(r.timed_out);
    if (!c.starts) {
        EXPECT_TRUE(r.exited && r.exit_code == 1) << "exit " << r.exit_code << ", signal " << r.signal;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
        return;
    }
    if (c.writes) {
        // Not confined to its folder, the write is not granted: its open is refused.
        EXPECT_EQ(r.signal, SIGSYS) << show(r.out);
        EXPECT_EQ(r.err, std::string(c.line) + "sandbox: refused openat(2)\n");
    } else if (c.tcp) {
        // Not granted: the library makes no connection (nor, where Landlock stands, the program).
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(answer_line(r.out), c.answer.empty() ? "not connected" : std::string(c.answer));
        EXPECT_EQ(r.err, c.line);
    } else {
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(answer_line(r.out), "read 4");
        EXPECT_EQ(r.err, c.line);
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, SandboxLayers, ::testing::ValuesIn(kLayerCases), what_name<LayerCase>);

TEST_F(Sandbox, AnotherOwnersResponsePipeIsLeftAsItIs) {
    if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: writing is not granted";
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    // The server's pipes are root's: the program (nobody) cannot make them
    // write-only, nor open them for reading, and says nothing of them.
    Folder f;
    std::filesystem::create_directory(f.dir.path() + "/up");
    std::filesystem::permissions(f.dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(f.dir.path() + "/up", std::filesystem::perms::all);
    // A copy of the program in the folder: the build's own may lie beneath a
    // folder only its owner may enter (a clone in a mktemp -d folder).
    const std::string program = f.dir.path() + "/escape";
    std::filesystem::copy_file(COOKIE_REPORT_ESCAPE_BIN, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
    ChildPlan plan;
    plan.argv = {program, "proc-fd1"};
    plan.env = {"ESCAPE_WRITES_BENEATH=up"};
    plan.cwd = f.dir.path();
    plan.run_as = 65534;
    plan.timeout_ms = kBoundMs;
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(answer_line(r.out), "refused EACCES");
    EXPECT_EQ(r.err, "");
}

TEST_F(Sandbox, AnUnconfinedProgramReadsAnything) {
    Folder f;
    ChildResult r = escape(f, "passwd", {"ESCAPE_UNCONFINED=1"});
    EXPECT_EQ(answer_line(r.out), "done");
    EXPECT_EQ(r.err, "sandbox: unconfined (the program asked for no sandbox)\n");
}

TEST_F(FastCgiSandbox, AForbiddenCallEndsTheProcess) {
    if (!has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    // The request gets a 500 and the refusal as its stderr; the server starts another process.
    ChildResult r = ask_whole("socket");
    EXPECT_EQ(r.out, "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\n");
    EXPECT_EQ(r.err, "sandbox: refused socket(2)\n");
    std::optional<int> st = ended();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGSYS) << "wait status " << *st;
}

#ifdef COOKIE_REPORT_SQLITE_BIN
// SQLite beneath the writable folder: the program keeps data/app.db there,
// in WAL or rollback journal mode, as a CGI and as a FastCGI application.
struct SqliteMode {
    const char* name;
    bool fastcgi;
    const char* journal;  // SQLITE_JOURNAL
};
void PrintTo(const SqliteMode& m, std::ostream* os) { *os << m.name; }
constexpr SqliteMode kSqliteModes[] = {
    {"Cgi_wal", false, "wal"},
    {"Cgi_delete", false, "delete"},
    {"FastCgi_wal", true, "wal"},
    {"FastCgi_delete", true, "delete"},
};

// The database as the test reads it, with SQLite itself, unconfined.
struct Database {
    std::string integrity;  // PRAGMA integrity_check's first line
    long rows = -1;
};
Database read_database(const std::string& path) {
    Database d;
    sqlite3* db = nullptr;
    // Read-write, as the next program would open it: a hot journal is rolled back.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        auto one = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            std::string out = "no answer";
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
            return out;
        };
        d.integrity = one("PRAGMA integrity_check");
        std::string n = one("SELECT count(*) FROM t");
        d.rows = n == "no answer" ? -1 : std::stol(n);
    } else {
        d.integrity = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return d;
}

class SqliteSandbox : public FastCgiSandbox, public ::testing::WithParamInterface<SqliteMode> {
protected:
    void SetUp() override {
        FastCgiSandbox::SetUp();
        if (IsSkipped()) return;
        if (!kernel_has_landlock()) GTEST_SKIP() << "the kernel has no Landlock: writing is not granted";
        if (GetParam().fastcgi && !has_client()) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
        std::filesystem::create_directory(f_.dir.path() + "/data");
        program_ = COOKIE_REPORT_SQLITE_BIN;
        env_ = {"SQLITE_JOURNAL=" + std::string(GetParam().journal)};
        if (GetParam().fastcgi) launch(f_.dir.path(), env_);
    }
    // One request for `act`, as a CGI or to the FastCGI application.
    ChildResult request(std::string_view act) { return GetParam().fastcgi ? ask_whole(act) : cgi_request(act); }
    // One request for `act` to a CGI whose environment adds `extra`.
    ChildResult cgi_request(std::string_view act, std::vector<std::string> extra = {}) {
        ChildPlan plan;
        plan.argv = {COOKIE_REPORT_SQLITE_BIN, std::string(act)};
        plan.env = env_;
        plan.env.push_back("REQUEST_METHOD=GET");
        plan.env.insert(plan.env.end(), extra.begin(), extra.end());
        plan.cwd = f_.dir.path();
        plan.timeout_ms = kBoundMs;
        return run_child(plan);
    }
    std::string line(std::string_view act) { return answer_line(request(act).out); }
    std::string db() const { return f_.dir.path() + "/data/app.db"; }
    std::vector<std::string> env_;
};

TEST_P(SqliteSandbox, CreatesInsertsSelectsAndCheckpoints) {
    EXPECT_EQ(line("create"), "created");
    EXPECT_EQ(line("insert"), "inserted 1");
    EXPECT_EQ(line("insert"), "inserted 2");
    EXPECT_EQ(line("select"), "rows 2 uno");
    EXPECT_EQ(line("read-one"), "row uno");
    // In WAL mode the log is folded back into the database and emptied.
    EXPECT_EQ(line("checkpoint"), std::string(GetParam().journal) == "wal" ? "checkpoint 0 0 0" : "checkpoint 0 -1 -1");
    EXPECT_EQ(line("integrity"), "integrity ok");
    EXPECT_EQ(line("flock"), "locked");
    EXPECT_EQ(line("ofd-lock"), "locked");
    EXPECT_EQ(line("sleep"), "slept");
    Database d = read_database(db());
    EXPECT_EQ(d.integrity, "ok");
    EXPECT_EQ(d.rows, 2);
}

TEST_P(SqliteSandbox, TwoWritersAtOnceWaitForEachOther) {
    ASSERT_EQ(line("create"), "created");
    // Two processes (two FastCGI requests at once are two connections to one
    // process: each a CGI here); SQLite's busy handler sleeps while the other writes.
    constexpr int kEach = 100;
    std::string act = "write-many=" + std::to_string(kEach);
    ChildResult a, b;
    std::thread other([&] { b = cgi_request(act); });
    a = cgi_request(act);
    other.join();
    EXPECT_EQ(answer_line(a.out), "wrote " + std::to_string(kEach)) << show(a.err);
    EXPECT_EQ(answer_line(b.out), "wrote " + std::to_string(kEach)) << show(b.err);
    Database d = read_database(db());
    EXPECT_EQ(d.integrity, "ok");
    EXPECT_EQ(d.rows, 2 * kEach);
}

TEST_P(SqliteSandbox, AProcessKilledInATransactionLeavesTheDatabaseWhole) {
    ASSERT_EQ(line("create"), "created");
    ASSERT_EQ(line("write-many=50"), "wrote 50");
    ChildPlan plan;
    plan.argv = {COOKIE_REPORT_SQLITE_BIN, "hang"};
    plan.env = env_;
    plan.env.push_back("REQUEST_METHOD=GET");
    plan.cwd = f_.dir.path();
    plan.stdin_open_forever = true;
    plan.timeout_ms = kBoundMs;
    const std::string ready = f_.dir.path() + "/data/ready";
    bool killed = false;
    plan.while_running = [&](pid_t pid) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        killed = std::filesystem::exists(ready) && ::kill(pid, SIGKILL) == 0;
    };
    ChildResult r = run_child(plan);
    ASSERT_TRUE(killed) << "the transaction never got under way (hang bound): " << show(r.err);
    EXPECT_EQ(r.signal, SIGKILL);
    // The next request, sandboxed, finds the journal and rolls the transaction back.
    EXPECT_EQ(line("select"), "rows 50 many");
    Database d = read_database(db());
    EXPECT_EQ(d.integrity, "ok");
    EXPECT_EQ(d.rows, 50) << "every committed row, none of the killed transaction's";
}

// A request that SQLite cannot serve: a clean 500, a log line naming the
// database and the error, and the database as it was.
TEST_P(SqliteSandbox, ADatabaseThatIsNotSqliteIsAClean500) {
    f_.dir.write("data/app.db", std::string(4096, 'x'));
    ChildResult r = request("select");
    EXPECT_TRUE(r.out.starts_with("Status: 500 Internal Server Error\r\n")) << show(r.out);
    EXPECT_NE(r.err.find("data/app.db: SELECT"), std::string::npos) << show(r.err);
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << show(r.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(read_file(db()), std::string(4096, 'x')) << "nothing written over it";
}

TEST_P(SqliteSandbox, ADamagedWalOrShmIsRecoveredOrRefused) {
    ASSERT_EQ(line("create"), "created");
    ASSERT_EQ(line("write-many=20"), "wrote 20");
    if (std::string(GetParam().journal) != "wal") GTEST_SKIP() << "a rollback journal has no -wal or -shm file";
    // SQLite checks the log's frames by their checksums and rebuilds the index from the log.
    for (const char* file : {"/data/app.db-wal", "/data/app.db-shm"}) {
        SCOPED_TRACE(file);
        std::string path = f_.dir.path() + file;
        f_.dir.write(std::string("data/") + (std::string(file).substr(6)), std::string(32768, '\xA5'));
        ChildResult r = request("select");
        EXPECT_EQ(r.signal, 0) << show(r.err);
        std::string got = answer_line(r.out);
        bool refused = r.out.starts_with("Status: 500 Internal Server Error\r\n");
        EXPECT_TRUE(got.starts_with("rows ") || refused) << show(r.out);
        if (refused) {
            EXPECT_NE(r.err.find("data/app.db"), std::string::npos) << show(r.err);
        }
        EXPECT_EQ(read_database(db()).integrity, "ok");
    }
}

TEST_P(SqliteSandbox, FaultsOfTheFolderAreClean500s) {
    ASSERT_EQ(line("create"), "created");
    ASSERT_EQ(line("write-many=5"), "wrote 5");
    ASSERT_EQ(line("checkpoint").substr(0, 10), "checkpoint");
    const std::string before = read_file(db());
    auto expect_500 = [&](const ChildResult& r, std::string_view file, std::string_view error) {
        EXPECT_EQ(r.signal, 0) << show(r.err);
        EXPECT_TRUE(r.out.starts_with("Status: 500 Internal Server Error\r\n")) << show(r.out);
        EXPECT_NE(r.err.find(file), std::string::npos) << show(r.err);
        EXPECT_NE(r.err.find(error), std::string::npos) << show(r.err);
    };
    {
        SCOPED_TRACE("a file-size limit (SIGXFSZ ignored: EFBIG)");
        ChildPlan plan;
        plan.argv = {COOKIE_REPORT_SQLITE_BIN, "write-big"};  // a row far past the limit's room
        plan.env = env_;
        plan.env.push_back("REQUEST_METHOD=GET");
        plan.cwd = f_.dir.path();
        plan.timeout_ms = kBoundMs;
        plan.file_size_limit = before.size();
        plan.xfsz_ignored = true;
        expect_500(run_child(plan), "data/app.db", "disk I/O error (EFBIG)");
        Database d = read_database(db());
        EXPECT_EQ(d.integrity, "ok");
        EXPECT_EQ(d.rows, 5) << "nothing half-written";
    }
    {
        SCOPED_TRACE("a database beneath the folder that is a link out of it");
        f_.dir.write("outside.db", "");
        std::filesystem::create_symlink("../outside.db", f_.dir.path() + "/data/link.db");
        expect_500(cgi_request("select", {"SQLITE_DB=data/link.db"}), "data/link.db",
                   "unable to open database file (EACCES)");
        EXPECT_EQ(read_file(f_.dir.path() + "/outside.db"), "");
    }
    {
        SCOPED_TRACE("another folder's database");
        std::filesystem::create_directory(f_.dir.path() + "/other");
        expect_500(cgi_request("create", {"SQLITE_DB=other/app.db"}), "other/app.db", "unable to open database file");
        EXPECT_FALSE(std::filesystem::exists(f_.dir.path() + "/other/app.db"));
    }
    {
        SCOPED_TRACE("a read-only folder");
        std::filesystem::permissions(f_.dir.path() + "/data",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        ChildResult r = request("write-many=1");
        std::filesystem::permissions(f_.dir.path() + "/data", std::filesystem::perms::owner_all);
        expect_500(r, "data/app.db", "readonly database");
        EXPECT_EQ(read_database(db()).rows, 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteSandbox, ::testing::ValuesIn(kSqliteModes),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
