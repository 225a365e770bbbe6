// What the system-call filter costs: a child per iteration that installs it
// (with each set of flags, each mode) and ends, against a child that ends
// without it; the attach cost against the filter's length (allow-all filters
// of N instructions); and, inside a child that has it, the cost of one call
// that the filter checks (write) and of one it admits outright (close).
// A filter cannot be removed, so everything that installs one runs in a child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi/sandbox/seccomp.h"

namespace {

using cgi::seccomp::Mode;

// Set when a child could not attach a filter: the run then exits non-zero, so
// a kernel that refuses the filter fails the bench stage instead of passing.
bool g_attach_failed = false;

// Runs `body` in a forked child and waits; aborts the benchmark when the
// child does not end with status 0.
template <typename F>
void in_child(benchmark::State& state, F body) {
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        g_attach_failed = true;
        state.SkipWithError("the child failed (no filter on this kernel?)");
    }
}

void BM_ForkExit(benchmark::State& state) {
    for (auto _ : state) in_child(state, [] { return true; });
}
BENCHMARK(BM_ForkExit)->Unit(benchmark::kMicrosecond);

// The usual install (SPEC_ALLOW), then the same filter with other flags.
void BM_ForkInstallExit(benchmark::State& state) {
    const Mode mode = state.range(0) == 0 ? Mode::Cgi : Mode::FastCgi;
    const auto flags = static_cast<unsigned>(state.range(1));
    const bool usual = state.range(2) != 0;
    for (auto _ : state)
        in_child(state, [&] { return usual ? cgi::seccomp::install(mode) : cgi::seccomp::install(mode, flags); });
    state.SetLabel(std::string(mode == Mode::Cgi ? "cgi" : "fastcgi") + " " +
                   (usual ? "install()" : "flags=" + std::to_string(flags)) + ", " +
                   std::to_string(cgi::seccomp::length(mode)) + " instructions");
}
BENCHMARK(BM_ForkInstallExit)
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 0, 0})
    ->Args({0, SECCOMP_FILTER_FLAG_SPEC_ALLOW, 0})
    ->Args({0, SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_SPEC_ALLOW, 0})
    ->Unit(benchmark::kMicrosecond);

// An allow-all filter of `n` instructions: n - 1 comparisons that never match
// (the kernel's cache still sees a constant answer), then allow.
bool install_padded(unsigned n) {
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0));
    while (code.size() + 1 < n) code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 0, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog) == 0;
}

void BM_ForkInstallPaddedExit(benchmark::State& state) {
    const auto n = static_cast<unsigned>(state.range(0));
    for (auto _ : state) in_child(state, [&] { return install_padded(n); });
    state.SetLabel(std::to_string(n) + " instructions");
}
BENCHMARK(BM_ForkInstallPaddedExit)->Arg(2)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

// `calls` system calls in a child, with or without the CGI filter, standard
// output on /dev/null: write(1, 1 byte) runs the filter to its fd check;
// close(-1) is admitted outright (cached by the kernel since 5.11). The
// child reports its time through a pipe.
void BM_CallInChild(benchmark::State& state) {
    const bool filtered = state.range(0) != 0;
    const bool checked = state.range(1) != 0;
    constexpr int kCalls = 200000;
    double total_ns = 0;
    for (auto _ : state) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            // The filter lets the child write to standard output and error alone.
            int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(p[1], 2) < 0) ::_exit(1);
            if (filtered && !cgi::seccomp::install(Mode::Cgi)) ::_exit(1);
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kCalls; ++i) {
                if (checked)
                    (void)!::write(1, "x", 1);
                else
                    (void)::close(-1);
            }
            double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            (void)!::write(2, &ns, sizeof ns);
            ::_exit(0);
        }
        ::close(p[1]);
        double ns = 0;
        bool got = ::read(p[0], &ns, sizeof ns) == sizeof ns;
        ::close(p[0]);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0) {
        }
        if (!got || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            g_attach_failed = true;
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime(ns / 1e9);
        total_ns += ns;
    }
    state.counters["ns_per_call"] = total_ns / (static_cast<double>(state.iterations()) * kCalls);
    state.SetLabel(std::string(checked ? "write(1)" : "close(-1)") + (filtered ? ", filter" : ", no filter"));
}
BENCHMARK(BM_CallInChild)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // What the kernel does about Speculative Store Bypass on this machine, and
    // what a filter without SPEC_ALLOW does to the process that installs it.
    std::FILE* f = std::fopen("/sys/devices/system/cpu/vulnerabilities/spec_store_bypass", "r");
    char line[256] = "?";
    if (f && std::fgets(line, sizeof line, f)) line[std::strcspn(line, "\n")] = 0;
    if (f) std::fclose(f);
    std::printf("spec_store_bypass: %s\n", line);
    for (unsigned flags : {0u, unsigned{SECCOMP_FILTER_FLAG_SPEC_ALLOW}}) {
        int p[2];
        if (::pipe(p) != 0) return 1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            if (::dup2(p[1], 2) < 0) ::_exit(1);  // the filter's standard error
            char buf[4096] = "";
            if (!cgi::seccomp::install(Mode::Cgi, flags)) ::_exit(1);
            {
                int fd = ::open("/proc/self/status", O_RDONLY);
                ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
                buf[n > 0 ? n : 0] = 0;
                const char* at = std::strstr(buf, "Speculation_Store_Bypass:");
                std::string s = at ? std::string(at, std::strcspn(at, "\n")) : "Speculation_Store_Bypass: ?";
                (void)!::write(2, s.data(), s.size());
            }
            ::_exit(0);
        }
        ::close(p[1]);
        char got[256] = "";
        ssize_t n = ::read(p[0], got, sizeof got - 1);
        got[n > 0 ? n : 0] = 0;
        ::close(p[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) g_attach_failed = true;
        std::printf("after a filter with flags=%u: %s\n", flags, got);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_attach_failed) {
        std::fprintf(stderr, "seccomp_attach: a child could not attach the filter\n");
        return 1;
    }
    return 0;
}
