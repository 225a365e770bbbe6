// The sandbox of the release programs: each forbidden act of
// cookie-report-escape is refused or ends the process, the program's own file
// stays readable, and a live request (CGI or FastCGI) runs with no_new_privs
// and the system-call filter in force.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/build.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/escape_cases.h"

using namespace testing_support;

namespace {

constexpr int kBoundMs = 10000;
constexpr std::string_view kUno = "hola";

bool kernel_has_landlock() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* the ABI version */) >= 1;
}

// A working folder as the program finds it, with two links an attacker would try.
struct Folder {
    TempDir dir;
    Folder() {
        dir.write("UNO", std::string(kUno));
        std::filesystem::create_symlink("/dev/zero", dir.path() + "/ZERO");
        std::filesystem::create_symlink("/proc/self/mem", dir.path() + "/MEM");
    }
};

ChildResult escape(const Folder& f, std::string_view act) {
    ChildPlan plan;
    plan.argv = {COOKIE_REPORT_ESCAPE_BIN, std::string(act)};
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

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out";
    }
};

TEST_F(Sandbox, EachForbiddenActIsRefusedOrEndsTheProcess) {
    Folder f;
    bool landlock = kernel_has_landlock();
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(std::string(c.act));
        if (c.guard == Guard::Landlock && !landlock) continue;  // nothing refuses it on this kernel
        ChildResult r = escape(f, c.act);
        ASSERT_FALSE(r.timed_out);
        if (c.guard == Guard::Filter) {
            EXPECT_EQ(r.signal, SIGSYS) << "exit " << r.exit_code << ", out " << show(r.out);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(answer_line(r.out), c.refusal);
        }
    }
    EXPECT_EQ(read_file(f.dir.path() + "/UNO"), kUno) << "the file is unchanged";
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() + "/NEW"));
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
    if (kernel_has_landlock()) {
        EXPECT_EQ(answer_line(escape(f, "passwd").out), "refused EACCES");
    }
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
        socket_ = f_.dir.path() + "/app.sock";
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socket_.size(), sizeof addr.sun_path);
        socket_.copy(addr.sun_path, socket_.size());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(s, 8), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(s, 0);
            if (s != 0) ::close(s);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(f_.dir.path().c_str()) != 0) ::_exit(126);
            char* argv[] = {const_cast<char*>(COOKIE_REPORT_ESCAPE_BIN), nullptr};
            char* envp[] = {nullptr};
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(s);
    }
    void TearDown() override {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The answer line to a request with this query string.
    std::string ask(std::string_view act) {
        ChildPlan plan;
        plan.argv = {"/usr/bin/cgi-fcgi", "-bind", "-connect", socket_};
        plan.env = {"REQUEST_METHOD=GET", "QUERY_STRING=" + std::string(act), "SCRIPT_NAME=/escape"};
        plan.timeout_ms = kBoundMs;
        return answer_line(run_child(plan).out);
    }
    // The application's wait status once it ended (bounded).
    std::optional<int> ended() {
        std::optional<int> st = wait_bounded(pid_, kBoundMs);
        ended_ = st.has_value();
        return st;
    }

    Folder f_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

TEST_F(FastCgiSandbox, TheWaitingProcessRunsWithNoNewPrivsAndTheFilter) {
    std::string status = status_once_filtered(pid_);
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(status, "Seccomp"), "2");
}

TEST_F(FastCgiSandbox, RequestsReadAReplacedFileAndNothingElse) {
    if (::access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is missing (Debian: libfcgi-bin)";
    EXPECT_EQ(ask("none"), "read 4");
    // The operator replaces the file: a long-lived process reads the new one.
    f_.dir.write("UNO.new", "adios, mundo");
    std::filesystem::rename(f_.dir.path() + "/UNO.new", f_.dir.path() + "/UNO");
    EXPECT_EQ(ask("none"), "read 12");
    if (kernel_has_landlock()) {
        EXPECT_EQ(ask("passwd"), "refused EACCES");
        EXPECT_EQ(ask("link-zero"), "refused EACCES");
    }
    // A forbidden call ends the process; the server starts another.
    (void)ask("socket");
    std::optional<int> st = ended();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGSYS) << "wait status " << *st;
}

}  // namespace
