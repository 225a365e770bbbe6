#include "support/child.h"

#include "cgi/ground/lifecycle.h"
#include "support/time_scale.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <malloc.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <cstddef>

namespace testing_support {

namespace {

// Makes each of `calls` fail with `error` from now on (a seccomp filter, as a
// kernel without those calls answers); false when the filter cannot be set.
bool hide_calls(const std::vector<unsigned>& calls, int error) {
#if defined(__x86_64__)
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (unsigned nr : calls) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        code.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
#else
    (void)calls;
    (void)error;
    return false;
#endif
}

// Makes `fd` the descriptor `target` of the child, open across exec.
void move_to(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// Writes every byte of `p`; false when the pipe broke.
bool write_whole(int fd, const std::string& p) {
    std::size_t off = 0;
    while (off < p.size()) {
        ssize_t n = ::write(fd, p.data() + off, p.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// A pipe (or a stream socket) whose buffer is full: fd[1] is the end that
// takes no more, fd[0] the end that nobody reads.
void make_full(bool socket, int fd[2]) {
    if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) : ::pipe2(fd, O_CLOEXEC)) std::abort();
    int flags = ::fcntl(fd[1], F_GETFL);
    ::fcntl(fd[1], F_SETFL, flags | O_NONBLOCK);
    // Whole blocks, then single bytes into the last bit of room.
    const std::string block(4096, 'e');
    for (std::size_t size : {block.size(), std::size_t{1}})
        while (::write(fd[1], block.data(), size) > 0) {
        }
    ::fcntl(fd[1], F_SETFL, flags);  // a writer that waits, as a server's pipe is
}

}  // namespace

ChildResult run_child(const ChildPlan& plan) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2], full[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    if (plan.stdout_kind == Stdout::Pipe
            ? ::pipe2(out, O_CLOEXEC)
            : ::socketpair(AF_UNIX, (plan.stdout_kind == Stdout::Socket ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC,
                           0, out))
        std::abort();
    if (plan.stderr_kind == Stderr::FullPipe || plan.stderr_kind == Stderr::FullSocket)
        make_full(plan.stderr_kind == Stderr::FullSocket, full);
    const bool stdin_pipe = !plan.stdin_closed && plan.stdin_path.empty();
    // What the test process holds in its stdio buffers would otherwise go out
    // a second time, from the child's exit.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        if (!plan.stdin_path.empty()) {
            int fd = ::open(plan.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(126);
            move_to(fd, 0);
        } else {
            move_to(in[0], 0);
        }
        if (!plan.stdout_file.empty()) {
            int fd = ::open(plan.stdout_file.c_str(), O_RDWR | O_CREAT | (plan.stdout_append ? O_APPEND : 0), 0644);
            if (fd < 0 || ::lseek(fd, plan.stdout_offset, SEEK_SET) != plan.stdout_offset) ::_exit(126);
            move_to(fd, 1);
        } else if (!plan.stdout_path.empty()) {
            int fd = ::open(plan.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(126);
            move_to(fd, 1);
        } else {
            move_to(out[1], 1);
        }
        if (plan.stdout_closed) ::close(1);
        if (plan.stderr_kind == Stderr::Stdout)
            ::dup2(1, 2);
        else
            move_to(full[1] >= 0 ? full[1] : err[1], 2);
        if (plan.stdin_closed) ::close(0);
        ::signal(SIGPIPE, SIG_DFL);
        if (plan.address_space_limit > 0) {
            rlimit lim{plan.address_space_limit, plan.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
        }
        if (plan.xfsz_ignored) ::signal(SIGXFSZ, SIG_IGN);
        if (plan.file_size_limit > 0) {
            rlimit lim{plan.file_size_limit, plan.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
        }
        if (plan.core_unlimited) {
            rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_CORE, &lim) != 0) ::_exit(126);
        }
        if (plan.run_as >= 0) {
            auto id = static_cast<unsigned>(plan.run_as);
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
        }
        if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> envp;
        for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (plan.body) {
            // The child stands for a fresh process: what the test process did
            // in-process before (its own requests) is forgotten, as a new
            // process never held it (a CGI runs no forget of its own).
            cgi::lifecycle::begin_request();
            ::clearenv();
            for (const std::string& e : plan.env) ::putenv(const_cast<char*>(e.c_str()));
            // No handler of the test framework may catch what the body throws:
            // on a thread of its own, an exception that leaves the body finds
            // no handler at all, as in a program. The thread allocates from
            // the main arena, as a program's only thread does: a thread's own
            // arena makes glibc open a /proc file when it trims it, which the
            // sandbox refuses.
            (void)::mallopt(M_ARENA_MAX, 1);
            std::thread([&] { plan.body(); }).join();
            ::_exit(0);
        }
        std::vector<char*> argv;
        for (const std::string& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!plan.missing_calls.empty() && !hide_calls(plan.missing_calls, plan.missing_errno)) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (full[1] >= 0) ::close(full[1]);
    if (!stdin_pipe) {
        ::close(in[1]);
        in[1] = -1;
    }

    std::thread writer([&] {
        if (plan.while_running) plan.while_running(pid);
        if (in[1] < 0) return;
        bool open = true;
        for (std::size_t round = 0; open && round < plan.stdin_repeat; ++round) {
            for (std::size_t i = 0; open && i < plan.stdin_pieces.size(); ++i) {
                if ((round > 0 || i > 0) && plan.piece_gap.count() > 0) std::this_thread::sleep_for(plan.piece_gap);
                open = write_whole(in[1], plan.stdin_pieces[i]);
            }
        }
        if (!plan.stdin_open_forever) {
            ::close(in[1]);
            in[1] = -1;
        }
    });

    ChildResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    std::size_t out_seen = 0;
    auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(plan.timeout_ms));
    int open_fds = 2;
    std::vector<char> space(1 << 18);  // more than one write request of the library
    char* buf = space.data();
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::size_t want = space.size();
            if (i == 0 && plan.stdout_close_after) want = std::min(want, *plan.stdout_close_after - out_seen);
            ssize_t n = want == 0 ? 0 : ::read(fds[i].fd, buf, want);
            if (n > 0) {
                if (i == 0) {
                    out_seen += static_cast<std::size_t>(n);
                    r.out_reads.push_back(static_cast<std::size_t>(n));
                }
                if (i == 0 && plan.stdout_sink)
                    plan.stdout_sink(std::string_view(buf, static_cast<std::size_t>(n)));
                else
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                // The reader goes away once it has what it wanted.
                if (i == 0 && plan.stdout_close_after && out_seen >= *plan.stdout_close_after) n = 0;
            }
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // The bound holds past the pipes too: a child that closed both and goes
    // on running is killed at the same deadline (a pidfd says when it ends).
    int status = 0;
    rusage usage{};
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    while (!r.timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended{pidfd, POLLIN, 0};
        int rc = left.count() <= 0 ? 0 : pidfd >= 0 ? ::poll(&ended, 1, static_cast<int>(left.count())) : -1;
        if (rc > 0) break;
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {  // no pidfd: look every few milliseconds
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        r.timed_out = true;
        ::kill(pid, SIGKILL);
    }
    if (pidfd >= 0) ::close(pidfd);
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    writer.join();
    if (in[1] >= 0) ::close(in[1]);
    if (full[0] >= 0) ::close(full[0]);
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    r.exited = WIFEXITED(status);
    r.exit_code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.max_rss_kb = usage.ru_maxrss;
    if (!plan.stdout_file.empty()) r.out = read_file(plan.stdout_file);
    return r;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cgi-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make unreadable fixtures removable again before removing the tree.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace testing_support
