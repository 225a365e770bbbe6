#include "cgi/sandbox/seccomp.h"

#if defined(__x86_64__) && !defined(__ILP32__)

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cgi::seccomp {
namespace {

// A test of one argument of the call. Every argument tested here is an int,
// an unsigned int or flags that the kernel takes from the low 32 bits, so the
// filter looks at that word alone (little-endian: the first of the two).
struct Test {
    enum Kind : unsigned char { None, OneOf, NoBits };
    Kind kind = None;
    unsigned char arg = 0;
    std::uint32_t a = 0, b = 0;  // OneOf: the value is a or b; NoBits: none of the bits of a is set
    constexpr bool operator==(const Test&) const = default;
};

// What a call must satisfy to be admitted: both tests. `self` marks a OneOf
// whose value is this process's id, written into the filter at install time.
struct Check {
    Test first, second;
    bool self = false;
    constexpr bool operator==(const Check&) const = default;
};

constexpr Test one_of(unsigned char arg, std::uint32_t a, std::uint32_t b) { return {Test::OneOf, arg, a, b}; }
constexpr Test is(unsigned char arg, std::uint32_t v) { return one_of(arg, v, v); }
constexpr Test no_bits(unsigned char arg, std::uint32_t mask) { return {Test::NoBits, arg, mask, 0}; }

constexpr Check kAny{};
// The response and the error log: standard output and standard error.
constexpr Check kStdoutOrStderr{one_of(0, 1, 2), {}};
// Where the response is a regular file, the library finds its place and cuts
// back a partial page: standard output only.
constexpr Check kStdout{is(0, 1), {}};
// write_nowait's non-blocking send of the log line.
constexpr Check kStderr{is(0, 2), {}};
// accept on the listening socket, descriptor 0.
constexpr Check kArg0Zero{is(0, 0), {}};
// Only reading: no write access, no creating, truncating or anonymous file.
// O_TMPFILE is its own bit together with O_DIRECTORY (glibc's __O_TMPFILE may
// hold both); the bit alone is tested, so that a folder may still be opened.
constexpr std::uint32_t kTmpFileBit = __O_TMPFILE & ~O_DIRECTORY;
static_assert(kTmpFileBit != 0 && (kTmpFileBit & (kTmpFileBit - 1)) == 0);
constexpr Check kReadOnlyOpen{no_bits(2, O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit), {}};
// Memory that holds data, never code.
constexpr Check kNoExec{no_bits(2, PROT_EXEC), {}};
// libfcgi turns Nagle off on each TCP connection; no other socket option.
constexpr Check kTcpNoDelay{is(1, IPPROTO_TCP), is(2, TCP_NODELAY)};
// Asking a descriptor's flags; F_SETOWN and the like (signals to others) are out.
constexpr Check kGetFlags{is(1, F_GETFL), {}};
// raise() and abort() signal the calling thread: tgkill(own pid, tid, sig).
// The crash paths (a fault's SIGSEGV, glibc's abort on a corrupt heap) then
// end by their own signal, and no other process can be signalled.
constexpr Check kThisProcess{is(0, 0), {}, true};

struct Rule {
    long nr;
    Check check;
};

// The calls each mode admits, measured with strace over the program's runs
// (scripts/syscalls re-derives them and compares them with these lists; it
// reads the names between a list's opening line and its closing "};").
// Calls that only some paths reach are kept with their reason.
constexpr Rule kCgiRules[] = {
    {SYS_writev, kStdoutOrStderr},
    {SYS_write, kStdoutOrStderr},
    {SYS_read, kAny},
    {SYS_openat, kReadOnlyOpen},  // UNO; glibc opens with openat, never open
    {SYS_close, kAny},
    {SYS_newfstatat, kAny},  // fstat of standard output and error
    {SYS_fcntl, kGetFlags},
    {SYS_lseek, kStdout},
    {SYS_ftruncate, kStdout},
    {SYS_poll, kAny},  // waiting on a non-blocking descriptor; write_nowait's look
    {SYS_sendto, kStderr},
    {SYS_mmap, kNoExec},
    {SYS_munmap, kAny},
    {SYS_mremap, kAny},
    {SYS_brk, kAny},
    {SYS_madvise, kAny},  // the prefault (MADV_POPULATE_WRITE); free() gives pages back
    {SYS_mprotect, kNoExec},  // malloc grows a thread's arena
    {SYS_futex, kAny},  // libstdc++'s once-only initialisations, a thread's join
    {SYS_getrandom, kAny},  // malloc seeds its tcache key on first use
    {SYS_rt_sigprocmask, kAny},  // raise() and abort() block signals first
    {SYS_rt_sigaction, kAny},  // abort() resets SIGABRT to its default
    {SYS_getpid, kAny},
    {SYS_gettid, kAny},
    {SYS_tgkill, kThisProcess},
    {SYS_rt_sigreturn, kAny},  // the end of a signal handler (libfcgi's SIGTERM, SIGPIPE)
    {SYS_restart_syscall, kAny},  // a call interrupted by a stop signal goes on
    {SYS_exit, kAny},  // a thread's end
    {SYS_exit_group, kAny},
};

// FastCGI adds the connections. The descriptor a connection gets varies, so
// write and writev go to any descriptor in this mode: after the filter no
// call can make a descriptor that writes anywhere else (openat only reads,
// socket, connect, dup and pipe are out, accept only takes connections from
// the listening socket), and the descriptors inherited are the server's.
constexpr Rule kFastCgiRules[] = {
    {SYS_write, kAny},
    {SYS_writev, kAny},
    {SYS_accept, kArg0Zero},
    {SYS_accept4, kArg0Zero},
    {SYS_setsockopt, kTcpNoDelay},
    {SYS_shutdown, kAny},  // libfcgi's lingering close
};

// The filter, built at compile time:
//   arch is x86_64, else kill; the number has no x32 bit, else kill;
//   a binary search on the number down to leaves of a few comparisons, each
//   match leading to allow or to its check's block, a leaf's end to kill;
//   the blocks (one per distinct check), then allow and kill.
// Attaching costs more than running it: since Linux 5.11 the kernel runs the
// filter once per system call number at attach time, to cache the numbers it
// admits whatever the arguments (those calls then skip the filter). A
// linear list walks its whole length for every number it does not hold, a
// few hundred times over; the search walks about log2 of it.
constexpr std::size_t kCapacity = 128;
constexpr std::size_t kLeaf = 3;  // comparisons in a leaf of the search

struct Program {
    std::array<sock_filter, kCapacity> code{};
    unsigned size = 0;
    unsigned self_at = 0;  // the instruction that holds the process id (0: none)
};

constexpr unsigned test_length(const Test& t) {
    return t.kind == Test::None ? 0 : t.kind == Test::NoBits || t.a == t.b ? 2 : 3;
}

constexpr std::uint32_t arg_low(unsigned char arg) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
}

constexpr std::uint8_t hop(unsigned from, unsigned to) {
    // A jump goes forward, at most 255 instructions past the next one.
    if (to <= from || to - from - 1 > 255) throw "jump out of reach";
    return static_cast<std::uint8_t>(to - from - 1);
}

template <std::size_t N1, std::size_t N2>
constexpr std::array<Rule, N1 + N2> join(const Rule (&first)[N1], const Rule (&then)[N2]) {
    std::array<Rule, N1 + N2> all{};
    for (std::size_t i = 0; i < N1 + N2; ++i) all[i] = i < N1 ? first[i] : then[i - N1];
    return all;
}

template <std::size_t N>
struct Builder {
    Rule rules[N]{};  // by number, a number's first rule winning
    std::size_t count = 0;
    Check blocks[N]{};  // the distinct checks
    unsigned start[N]{};
    std::size_t nblocks = 0;
    unsigned allow = 0, kill = 0, pc = 0;
    Program p;

    constexpr void put(std::uint16_t code, std::uint8_t jt, std::uint8_t jf, std::uint32_t k) {
        p.code[pc++] = sock_filter{code, jt, jf, k};
    }
    static constexpr unsigned tree_length(std::size_t n) {
        return n <= kLeaf ? static_cast<unsigned>(n) + 1 : 1 + tree_length(n / 2) + tree_length(n - n / 2);
    }
    constexpr unsigned target(const Rule& r) const {
        for (std::size_t b = 0; b < nblocks; ++b)
            if (!(r.check == kAny) && blocks[b] == r.check) return start[b];
        return allow;
    }
    // The search over rules[lo, hi): numbers at or above the middle one go right.
    constexpr void tree(std::size_t lo, std::size_t hi) {
        if (hi - lo <= kLeaf) {
            for (std::size_t i = lo; i < hi; ++i)
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, target(rules[i])), 0, static_cast<std::uint32_t>(rules[i].nr));
            put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS);
            return;
        }
        std::size_t mid = lo + (hi - lo) / 2;
        unsigned at = pc;
        unsigned right = at + 1 + tree_length(mid - lo);
        put(BPF_JMP | BPF_JGE | BPF_K, hop(at, right), 0, static_cast<std::uint32_t>(rules[mid].nr));
        tree(lo, mid);
        tree(mid, hi);
    }
    constexpr void block(const Check& c) {
        const Test* tests[2] = {&c.first, &c.second};
        for (int t = 0; t < 2; ++t) {
            const Test& test = *tests[t];
            if (test.kind == Test::None) continue;
            // Passing leads to the second test, or past the block: admitted.
            unsigned pass = (t == 0 && c.second.kind != Test::None) ? pc + test_length(test) : allow;
            put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg));
            if (test.kind == Test::NoBits) {
                put(BPF_JMP | BPF_JSET | BPF_K, hop(pc, kill), hop(pc, pass), test.a);
            } else if (test.a == test.b) {
                if (c.self) p.self_at = pc;
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, kill), test.a);
            } else {
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), 0, test.a);
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, kill), test.b);
            }
        }
    }

    constexpr Program build(const std::array<Rule, N>& all) {
        for (std::size_t i = 0; i < N; ++i) {
            bool seen = false;
            for (std::size_t j = 0; j < count; ++j) seen = seen || rules[j].nr == all[i].nr;
            if (!seen) rules[count++] = all[i];
        }
        for (std::size_t i = 1; i < count; ++i)  // sorted by number
            for (std::size_t j = i; j > 0 && rules[j - 1].nr > rules[j].nr; --j) {
                Rule r = rules[j];
                rules[j] = rules[j - 1];
                rules[j - 1] = r;
            }
        for (std::size_t i = 0; i < count; ++i) {
            if (rules[i].check == kAny) continue;
            bool known = false;
            for (std::size_t b = 0; b < nblocks; ++b) known = known || blocks[b] == rules[i].check;
            if (!known) blocks[nblocks++] = rules[i].check;
        }
        constexpr unsigned kHeader = 4;
        unsigned at = kHeader + tree_length(count);
        for (std::size_t b = 0; b < nblocks; ++b) {
            start[b] = at;
            at += test_length(blocks[b].first) + test_length(blocks[b].second);
        }
        allow = at;
        kill = at + 1;
        if (kill + 1 > kCapacity) throw "filter too long";

        put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch));
        put(BPF_JMP | BPF_JEQ | BPF_K, 0, hop(pc, kill), AUDIT_ARCH_X86_64);
        put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr));
        put(BPF_JMP | BPF_JGE | BPF_K, hop(pc, kill), 0, __X32_SYSCALL_BIT);
        tree(0, count);
        for (std::size_t b = 0; b < nblocks; ++b) block(blocks[b]);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS);
        p.size = pc;
        return p;
    }
};

template <std::size_t N>
constexpr Program build(const std::array<Rule, N>& all) {
    return Builder<N>{}.build(all);
}

constexpr Program kCgi = build(std::to_array(kCgiRules));
constexpr Program kFastCgi = build(join(kFastCgiRules, kCgiRules));

// SPEC_ALLOW: the filter leaves the Speculative Store Bypass mitigation to the
// system's policy. Without it a kernel whose policy is "seccomp" forces the
// mitigation on the filtered process, slowing every load that follows a
// store, against an attack that needs code running in the process's own
// address space, which this process does not host.
constexpr unsigned kFlags = SECCOMP_FILTER_FLAG_SPEC_ALLOW;

bool attach(const Program& p, unsigned flags, bool fall_back) {
    std::array<sock_filter, kCapacity> code = p.code;
    if (p.self_at != 0) code[p.self_at].k = static_cast<std::uint32_t>(::getpid());
    sock_fprog prog{static_cast<unsigned short>(p.size), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0) return true;
    // A kernel before 4.17 knows no SPEC_ALLOW; one before 3.17 has no seccomp().
    if (errno == EINVAL && fall_back && flags != 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0)
        return true;
    if (errno == ENOSYS) return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
    return false;
}

}  // namespace

bool install(Mode mode) { return attach(mode == Mode::Cgi ? kCgi : kFastCgi, kFlags, true); }
bool install(Mode mode, unsigned flags) { return attach(mode == Mode::Cgi ? kCgi : kFastCgi, flags, false); }
unsigned length(Mode mode) { return (mode == Mode::Cgi ? kCgi : kFastCgi).size; }
std::span<const sock_filter> program(Mode mode) {
    const Program& p = mode == Mode::Cgi ? kCgi : kFastCgi;
    return {p.code.data(), p.size};
}

}  // namespace cgi::seccomp

#else

// Other architectures: the list above is x86_64's own (numbers, legacy calls,
// what glibc uses there), measured on x86_64 only. Elsewhere the process runs
// without the filter rather than with an unmeasured one that might end it.
namespace cgi::seccomp {
bool install(Mode) { return false; }
bool install(Mode, unsigned) { return false; }
unsigned length(Mode) { return 0; }
std::span<const sock_filter> program(Mode) { return {}; }
}  // namespace cgi::seccomp

#endif
