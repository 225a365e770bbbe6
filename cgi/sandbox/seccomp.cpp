#include "cgi/sandbox/seccomp.h"

#if defined(__x86_64__) && !defined(__ILP32__)

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

#include "cgi/ground/os.h"
#include "cgi/sandbox/net.h"
#include "cgi/sandbox/preopened.h"

namespace cgi::seccomp {
namespace {

// A test of one argument of the call. Every argument tested here is an int,
// an unsigned int or flags that the kernel takes from the low 32 bits, so the
// filter looks at that word alone (little-endian: the first of the two).
struct Test {
    enum Kind : unsigned char { None, OneOf, NoBits, Between, InPage, Null, TwoRanges };
    Kind kind = None;
    unsigned char arg = 0;
    // OneOf: the value is a or b; NoBits: none of the bits of a is set;
    // Between: a <= value <= b (unsigned); InPage: the pointer lies in the
    // sealed page of TCP destinations, on a 64-byte step (both words tested);
    // Null: the pointer is null (both words tested); TwoRanges: a <= value
    // <= b or c <= value <= d (unsigned).
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
    constexpr bool operator==(const Test&) const = default;
};

// What a call must satisfy to be admitted: every test. `self` marks a OneOf
// whose value is this process's id, written into the filter at install time.
// `fails`: the call is not made but answers EPERM, for a library that copes
// with that answer (SQLite's fchown as root).
struct Check {
    Test first{}, second{}, third{};
    bool self = false;
    bool fails = false;
    constexpr bool operator==(const Check&) const = default;
};

constexpr Test one_of(unsigned char arg, std::uint32_t a, std::uint32_t b) { return {Test::OneOf, arg, a, b}; }
constexpr Test is(unsigned char arg, std::uint32_t v) { return one_of(arg, v, v); }
constexpr Test no_bits(unsigned char arg, std::uint32_t mask) { return {Test::NoBits, arg, mask, 0}; }
constexpr Test between(unsigned char arg, std::uint32_t lo, std::uint32_t hi) { return {Test::Between, arg, lo, hi}; }
constexpr Test null(unsigned char arg) { return {Test::Null, arg, 0, 0}; }
constexpr Test two_ranges(unsigned char arg, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return {Test::TwoRanges, arg, a, b, c, d};
}

// Written into the filter at install time: the lowest and highest preopened
// descriptor (cgi/sandbox/preopened.h). As built, the range holds nothing.
constexpr std::uint32_t kHeldLo = 0xFFFFFFF0u, kHeldHi = 0xFFFFFFF1u;
// Written at install time too: the page of TCP destinations (cgi/sandbox/net.h).
constexpr std::uint32_t kPageLo = 0xFFFFF000u, kPageHi = 0xFFFFFFF2u;
// And the page of openat2 settings (cgi/sandbox/preopened.h).
constexpr std::uint32_t kSettingsLo = 0xFFFFE000u, kSettingsHi = 0xFFFFFFF3u;
constexpr Test in_page(unsigned char arg, std::uint32_t lo, std::uint32_t hi) { return {Test::InPage, arg, lo, hi}; }

constexpr Check kAny{};
// The response and the error log: standard output and standard error.
constexpr Check kStdoutOrStderr{one_of(0, 1, 2), {}};
// Where the response is a regular file, the library finds its place and cuts
// back a partial page: standard output only.
constexpr Check kStdout{is(0, 1), {}};
// write_nowait's non-blocking send of the log line.
constexpr Check kStderr{is(0, 2), {}};
// Written into the filter at install time as well: the lowest and highest
// listening descriptor found at start-up (0, or systemd's 3 .. 3+n-1;
// set_listening). As built, the range holds nothing.
constexpr std::uint32_t kListenLo = 0xFFFFFFF4u, kListenHi = 0xFFFFFFF5u;
// accept4 on the listening sockets only.
constexpr Check kListening{between(0, kListenLo, kListenHi), {}};
// Only reading: no write access, no creating, truncating or anonymous file.
// O_TMPFILE is its own bit together with O_DIRECTORY (glibc's __O_TMPFILE may
// hold both); the bit alone is tested, so that a folder may still be opened.
constexpr std::uint32_t kTmpFileBit = __O_TMPFILE & ~O_DIRECTORY;
static_assert(kTmpFileBit != 0 && (kTmpFileBit & (kTmpFileBit - 1)) == 0);
constexpr Check kReadOnlyOpen{no_bits(2, O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit), {}};
// Memory that holds data, never code.
constexpr Check kNoExec{no_bits(2, PROT_EXEC), {}};
// Asking a descriptor's flags; F_SETOWN and the like (signals to others) are out.
constexpr Check kGetFlags{is(1, F_GETFL), {}};
// raise() and abort() signal the calling thread: tgkill(own pid, tid, sig).
// The crash paths (a fault's SIGSEGV, glibc's abort on a corrupt heap) then
// end by their own signal, and no other process can be signalled.
constexpr Check kThisProcess{is(0, 0), {}, {}, true};
// abort() sets SIGABRT back to its default; no other signal's action changes
// after the filter, so a program cannot take SIGSYS over and go on past a
// refused call.
constexpr Check kAbortSignal{is(0, SIGABRT), {}};
// A sleep for a while, never until a time (TIMER_ABSTIME).
constexpr Check kRelativeSleep{is(1, 0), {}};
// pread on the descriptors preopened since start-up, and no other.
constexpr Check kHeldFile{between(0, kHeldLo, kHeldHi), {}};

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
    {SYS_madvise, kAny},               // the prefault (MADV_POPULATE_WRITE); free() gives pages back
    {SYS_mprotect, kNoExec},           // malloc grows a thread's arena
    {SYS_futex, kAny},                 // libstdc++'s once-only initialisations, a thread's join
    {SYS_getrandom, kAny},             // malloc seeds its tcache key on first use
    {SYS_rt_sigprocmask, kAny},        // raise() and abort() block signals first
    {SYS_rt_sigaction, kAbortSignal},  // abort() resets SIGABRT to its default
    {SYS_getpid, kAny},
    {SYS_gettid, kAny},
    {SYS_tgkill, kThisProcess},
    {SYS_nanosleep, kAny},                  // a relative sleep: a retry's wait
    {SYS_clock_nanosleep, kRelativeSleep},  // usleep and nanosleep in glibc; SQLite's busy handler
    {SYS_rt_sigreturn, kAny},               // the end of a signal handler (SIGTERM's and SIGUSR1's flag)
    {SYS_restart_syscall, kAny},            // a call interrupted by a stop signal goes on
    {SYS_exit, kAny},                       // a thread's end
    {SYS_exit_group, kAny},
};

// Opening the named files as the requests come (glibc opens with openat,
// never open): FastCGI mode, where a replaced file is read anew.
constexpr Rule kOpenRules[] = {
    {SYS_openat, kReadOnlyOpen},
};

// FOPEN's own opening where the kernel has openat2: only with the sealed
// settings, which refuse magic links, so /proc/self/fd/N never reopens a
// descriptor. Comes before kOpenRules, whose openat it then replaces.
constexpr Check kSealedSettings{in_page(2, kSettingsLo, kSettingsHi), is(3, 24 /* sizeof(open_how) */)};
constexpr Rule kOpen2Rules[] = {
    {SYS_openat2, kSealedSettings},
};

// A CGI holds its named files open from before the filter and reads them
// with pread; when it names only files, it opens nothing.
constexpr Rule kHeldRules[] = {
    {SYS_pread64, kHeldFile},
};

// FastCGI (and SCGI) adds the connections (cgi/io/connections.cpp). The
// descriptor a connection gets varies, so write and writev go to any
// descriptor in this mode: after the filter no call can make a descriptor
// that writes anywhere else (openat only reads, socket, connect, dup and pipe
// are out, accept4 only takes connections from the listening sockets), and
// the descriptors inherited are the server's.
constexpr Rule kFastCgiRules[] = {
    {SYS_write, kAny},
    {SYS_writev, kAny},
    {SYS_accept4, kListening},
    {SYS_shutdown, kAny},  // the lingering close of a connection whose body was not read
};

// Writing beneath folders (Landlock checks each path): files opened in any
// mode but made executable, renamed, removed, cut, synced and locked.
// Modes are never executable; fchmod is on the program's own descriptors
// (3 and up: standard output and error, made write-only, stay so) and
// chmod by path is out, as a path may be a magic link to those pipes
// (preopened::close_stream_reopening).
constexpr Check kNoExecMode3{no_bits(3, 0111), {}};                           // openat's mode
constexpr Check kNoExecOwnFile{no_bits(1, 0111), between(0, 3, 0x7FFFFFFF)};  // fchmod's
// fcntl's flags, classic locks (F_GETFD .. F_SETLKW) and open file
// description locks (F_OFD_GETLK .. F_OFD_SETLKW): not F_SETOWN and the like
// (signals to others), nor F_DUPFD (every dup is refused).
constexpr Check kFcntlNoSignals{two_ranges(1, F_GETFD, F_SETLKW, F_OFD_GETLK, F_OFD_SETLKW), {}};
// SQLite, run as root, gives a journal the database's owner: refused with
// EPERM, which it takes in its stride (the journal stays root's).
constexpr Check kRefusedEperm{{}, {}, {}, false, true};
constexpr Rule kWriteRules[] = {
    {SYS_openat, kNoExecMode3},  {SYS_fchmod, kNoExecOwnFile}, {SYS_fcntl, kFcntlNoSignals},
    {SYS_write, kAny},  // the descriptors the program opened
    {SYS_writev, kAny},          {SYS_pwrite64, kAny},         {SYS_pread64, kAny},
    {SYS_lseek, kAny},           {SYS_ftruncate, kAny},        {SYS_fsync, kAny},
    {SYS_fdatasync, kAny},       {SYS_unlink, kAny},           {SYS_unlinkat, kAny},
    {SYS_mkdir, kAny},           {SYS_mkdirat, kAny},          {SYS_rmdir, kAny},
    {SYS_rename, kAny},          {SYS_renameat, kAny},         {SYS_renameat2, kAny},
    {SYS_getdents64, kAny},  // listing a folder it may read
    {SYS_flock, kAny},       // whole-file locks
    {SYS_getcwd, kAny},      // SQLite makes a relative database name whole
    {SYS_readlink, kAny},    // and follows a link to it (Landlock checks where it leads)
    {SYS_geteuid, kAny},     // SQLite asks whether it runs as root
    {SYS_access, kAny},      // SQLite looks for a journal (as newfstatat, which every mode admits)
    {SYS_fchown, kRefusedEperm},
};

// Talking to TCP destinations: a TCP stream socket (protocol 0 or
// IPPROTO_TCP; MPTCP's 262 and the like would pass Landlock's port rules),
// connected only through the sealed page that holds the permitted addresses
// (Landlock checks the port).
constexpr Check kStreamSocket{one_of(0, AF_INET, AF_INET6), one_of(1, SOCK_STREAM, SOCK_STREAM | SOCK_CLOEXEC),
                              one_of(2, 0, IPPROTO_TCP)};
constexpr Check kSealedDestination{in_page(1, kPageLo, kPageHi), one_of(2, sizeof(sockaddr_in), sizeof(sockaddr_in6))};
constexpr Rule kTcpRules[] = {
    {SYS_socket, kStreamSocket},
    {SYS_connect, kSealedDestination},
};

// Sockets (TCP, or unix sockets connected before the filter): sending and
// receiving on any descriptor the process holds. Sending never with
// MSG_FASTOPEN, which connects an unconnected TCP socket to the address it
// carries past connect (the sealed page) and Landlock; sendto never with an
// address. The filter cannot read sendmsg's msg_name, which a connected TCP
// socket ignores without MSG_FASTOPEN.
constexpr Check kSendNoAddress{no_bits(3, MSG_FASTOPEN), null(4)};
constexpr Check kSendmsgNoFastOpen{no_bits(2, MSG_FASTOPEN), {}};
constexpr Rule kSocketRules[] = {
    {SYS_write, kAny},
    {SYS_writev, kAny},
    {SYS_sendto, kSendNoAddress},
    {SYS_recvfrom, kAny},
    {SYS_sendmsg, kSendmsgNoFastOpen},
    {SYS_recvmsg, kAny},
    {SYS_shutdown, kAny},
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
constexpr std::size_t kCapacity = 255;
constexpr std::size_t kLeaf = 3;  // comparisons in a leaf of the search

struct Program {
    std::array<sock_filter, kCapacity> code{};
    unsigned size = 0;
    unsigned self_at = 0;  // the instruction that holds the process id (0: none)
};

constexpr unsigned test_length(const Test& t) {
    return t.kind == Test::None                   ? 0
           : t.kind == Test::InPage               ? 5
           : t.kind == Test::Null                 ? 4
           : t.kind == Test::TwoRanges            ? 5
           : t.kind == Test::Between              ? 3
           : t.kind == Test::NoBits || t.a == t.b ? 2
                                                  : 3;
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
template <std::size_t N1, std::size_t N2, std::size_t N3>
constexpr std::array<Rule, N1 + N2 + N3> join(const Rule (&first)[N1], const Rule (&second)[N2],
                                              const Rule (&then)[N3]) {
    std::array<Rule, N1 + N2 + N3> all{};
    for (std::size_t i = 0; i < N1 + N2 + N3; ++i)
        all[i] = i < N1 ? first[i] : i < N1 + N2 ? second[i - N1] : then[i - N1 - N2];
    return all;
}

template <std::size_t N>
struct Builder {
    Rule rules[N]{};  // by number, a number's first rule winning
    std::size_t count = 0;
    Check blocks[N]{};  // the distinct checks
    unsigned start[N]{};
    std::size_t nblocks = 0;
    unsigned allow = 0, kill = 0, trap = 0, eperm = 0, pc = 0;
    Program p;

    constexpr void put(std::uint16_t code, std::uint8_t jt, std::uint8_t jf, std::uint32_t k) {
        p.code[pc++] = sock_filter{code, jt, jf, k};
    }
    static constexpr unsigned tree_length(std::size_t n) {
        return n <= kLeaf ? static_cast<unsigned>(n) + 1 : 1 + tree_length(n / 2) + tree_length(n - n / 2);
    }
    constexpr unsigned target(const Rule& r) const {
        if (r.check.fails) return eperm;
        for (std::size_t b = 0; b < nblocks; ++b)
            if (!(r.check == kAny) && blocks[b] == r.check) return start[b];
        return allow;
    }
    // The search over rules[lo, hi): numbers at or above the middle one go right.
    constexpr void tree(std::size_t lo, std::size_t hi) {
        if (hi - lo <= kLeaf) {
            for (std::size_t i = lo; i < hi; ++i)
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, target(rules[i])), 0, static_cast<std::uint32_t>(rules[i].nr));
            put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_TRAP);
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
        const Test* tests[3] = {&c.first, &c.second, &c.third};
        for (int t = 0; t < 3; ++t) {
            const Test& test = *tests[t];
            if (test.kind == Test::None) continue;
            // Passing leads to the next test, or past the block: admitted.
            bool last = true;
            for (int u = t + 1; u < 3; ++u) last = last && tests[u]->kind == Test::None;
            unsigned pass = last ? allow : pc + test_length(test);
            if (test.kind == Test::TwoRanges) {
                put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg));
                put(BPF_JMP | BPF_JGE | BPF_K, 0, hop(pc, trap), test.a);
                put(BPF_JMP | BPF_JGT | BPF_K, 0, hop(pc, pass), test.b);
                put(BPF_JMP | BPF_JGE | BPF_K, 0, hop(pc, trap), test.c);
                put(BPF_JMP | BPF_JGT | BPF_K, hop(pc, trap), hop(pc, pass), test.d);
                continue;
            }
            if (test.kind == Test::Null) {
                put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg) + 4);
                put(BPF_JMP | BPF_JEQ | BPF_K, 0, hop(pc, trap), 0);
                put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg));
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, trap), 0);
                continue;
            }
            if (test.kind == Test::InPage) {
                put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg) + 4);
                put(BPF_JMP | BPF_JEQ | BPF_K, 0, hop(pc, trap), test.b);
                put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg));
                put(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0xFFFFF03Fu);
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, trap), test.a);
                continue;
            }
            put(BPF_LD | BPF_W | BPF_ABS, 0, 0, arg_low(test.arg));
            if (test.kind == Test::Between) {
                put(BPF_JMP | BPF_JGE | BPF_K, 0, hop(pc, trap), test.a);
                put(BPF_JMP | BPF_JGT | BPF_K, hop(pc, trap), hop(pc, pass), test.b);
            } else if (test.kind == Test::NoBits) {
                put(BPF_JMP | BPF_JSET | BPF_K, hop(pc, trap), hop(pc, pass), test.a);
            } else if (test.a == test.b) {
                if (c.self) p.self_at = pc;
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, trap), test.a);
            } else {
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), 0, test.a);
                put(BPF_JMP | BPF_JEQ | BPF_K, hop(pc, pass), hop(pc, trap), test.b);
            }
        }
    }

    constexpr Program build(const Rule* all, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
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
            if (rules[i].check == kAny || rules[i].check.fails) continue;
            bool known = false;
            for (std::size_t b = 0; b < nblocks; ++b) known = known || blocks[b] == rules[i].check;
            if (!known) blocks[nblocks++] = rules[i].check;
        }
        constexpr unsigned kHeader = 4;
        unsigned at = kHeader + tree_length(count);
        for (std::size_t b = 0; b < nblocks; ++b) {
            start[b] = at;
            at += test_length(blocks[b].first) + test_length(blocks[b].second) + test_length(blocks[b].third);
        }
        allow = at;
        trap = at + 1;
        kill = at + 2;
        eperm = at + 3;
        if (eperm + 1 > kCapacity) throw "filter too long";

        put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch));
        put(BPF_JMP | BPF_JEQ | BPF_K, 0, hop(pc, kill), AUDIT_ARCH_X86_64);
        put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr));
        put(BPF_JMP | BPF_JGE | BPF_K, hop(pc, kill), 0, __X32_SYSCALL_BIT);
        tree(0, count);
        for (std::size_t b = 0; b < nblocks; ++b) block(blocks[b]);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_TRAP);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS);
        put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EPERM);
        p.size = pc;
        return p;
    }
};

template <std::size_t N>
constexpr Program build(const std::array<Rule, N>& all) {
    return Builder<N>{}.build(all.data(), N);
}

constexpr std::size_t kMaxRules = 128;
constexpr Program kCgi = build(join(kOpenRules, kHeldRules, kCgiRules));
constexpr Program kCgiHeld = build(join(kHeldRules, kCgiRules));
constexpr Program kFastCgi = build(join(kFastCgiRules, kOpenRules, kCgiRules));

constexpr Program kFastCgiHeld = build(join(kFastCgiRules, kHeldRules, kCgiRules));

const Program& program_of(Mode mode) {
    return mode == Mode::Cgi       ? kCgi
           : mode == Mode::CgiHeld ? kCgiHeld
           : mode == Mode::FastCgi ? kFastCgi
                                   : kFastCgiHeld;
}

// The filter for `mode` with what `grants` add, built when it is installed;
// a grant's rules come first, so that they win over the mode's own checks.
Program program_of(Mode mode, const Grants& grants) {
    if (!grants.writes && !grants.tcp && !grants.sockets && !grants.settings) return program_of(mode);
    Rule all[kMaxRules]{};
    std::size_t n = 0;
    auto add = [&](const Rule* rules, std::size_t count) {
        for (std::size_t i = 0; i < count && n < kMaxRules; ++i) all[n++] = rules[i];
    };
    auto add_all = [&](const auto& list) { add(list, sizeof list / sizeof list[0]); };
    if (grants.writes) add_all(kWriteRules);
    if (grants.tcp) add_all(kTcpRules);
    if (grants.tcp || grants.sockets) add_all(kSocketRules);
    if (mode == Mode::FastCgi || mode == Mode::FastCgiHeld) add_all(kFastCgiRules);
    // Named files may be preopened whatever else is granted.
    add_all(kHeldRules);
    if ((mode == Mode::Cgi || mode == Mode::FastCgi) && grants.settings)
        add_all(kOpen2Rules);
    else if (mode == Mode::Cgi || mode == Mode::FastCgi)
        add_all(kOpenRules);
    add_all(kCgiRules);
    return Builder<kMaxRules>{}.build(all, n);
}

// No SPEC_ALLOW: on kernels whose policy is "seccomp" it would also take away
// the Spectre-v2 user protection (IBPB, STIBP) that guards this process, which
// holds the visitor's cookies, against the machine's other processes.
constexpr unsigned kFlags = 0;

// The refusal: one line naming the call, then the process ends by SIGSYS
// as the kernel would have ended it. Only write(2) is used to tell.
CGI_START_STATE RefusalWriter g_writer = nullptr;
// The listening descriptors (set_listening); descriptor 0 unless told.
CGI_START_STATE int g_listen_lo = 0;
CGI_START_STATE int g_listen_hi = 0;

constexpr const char* kNames[] = {
#include "cgi/sandbox/syscall_names.inc"
};

void on_refusal(int, siginfo_t* info, void*) {
    char line[96];
    std::size_t n = 0;
    auto put = [&](const char* text) {
        while (*text != '\0' && n < sizeof line - 1) line[n++] = *text++;
    };
    put("sandbox: refused ");
    unsigned nr = static_cast<unsigned>(info->si_syscall);
    if (nr < sizeof kNames / sizeof kNames[0] && kNames[nr][0] != '\0') {
        put(kNames[nr]);
    } else {
        char digits[12];
        int d = 0;
        do digits[d++] = static_cast<char>('0' + nr % 10);
        while ((nr /= 10) != 0 && d < 11);
        put("syscall ");
        while (d > 0) line[n++] = digits[--d];
    }
    put("(2)\n");
    if (g_writer != nullptr)
        g_writer(line, n);
    else
        (void)!::write(2, line, n);
    // The handler is one-shot (SA_RESETHAND): SIGSYS has its default action
    // again, which ends the process once the signal is unblocked.
    sigset_t sys;
    sigemptyset(&sys);
    sigaddset(&sys, SIGSYS);
    (void)::sigprocmask(SIG_UNBLOCK, &sys, nullptr);
    (void)::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGSYS);
    ::_exit(159);  // not reached: SIGSYS ends the process
}

bool attach(const Program& p, unsigned flags, bool fall_back) {
    std::array<sock_filter, kCapacity> code = p.code;
    if (p.self_at != 0) code[p.self_at].k = static_cast<std::uint32_t>(::getpid());
    preopened::Range r = preopened::range();
    int listen_lo = g_listen_lo, listen_hi = g_listen_hi;
    std::uintptr_t page = net::page(), settings = preopened::open_settings_page();
    for (unsigned i = 0; i < p.size; ++i) {
        if (BPF_CLASS(code[i].code) != BPF_JMP) continue;
        // An empty range (lo above hi) admits no descriptor; no page, no pointer.
        if (code[i].k == kHeldLo) code[i].k = r.lo < 0 ? 1 : static_cast<std::uint32_t>(r.lo);
        if (code[i].k == kHeldHi) code[i].k = r.lo < 0 ? 0 : static_cast<std::uint32_t>(r.hi);
        if (code[i].k == kListenLo) code[i].k = listen_lo > listen_hi ? 1 : static_cast<std::uint32_t>(listen_lo);
        if (code[i].k == kListenHi) code[i].k = listen_lo > listen_hi ? 0 : static_cast<std::uint32_t>(listen_hi);
        if (code[i].k == kPageLo) code[i].k = page == 0 ? 1 : static_cast<std::uint32_t>(page);
        if (code[i].k == kPageHi) code[i].k = page == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(page >> 32);
        if (code[i].k == kSettingsLo) code[i].k = settings == 0 ? 1 : static_cast<std::uint32_t>(settings);
        if (code[i].k == kSettingsHi)
            code[i].k = settings == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(settings >> 32);
    }
    struct sigaction act {};
    act.sa_sigaction = on_refusal;
    act.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGSYS, &act, nullptr) != 0) return false;
    sock_fprog prog{static_cast<unsigned short>(p.size), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0) return true;
    // A kernel before 4.17 knows no SPEC_ALLOW; one before 3.17 has no seccomp().
    if (errno == EINVAL && fall_back && flags != 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0)
        return true;
    if (errno == ENOSYS) return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
    return false;
}

// What a test checks, in words; the argument by its number (arg0 first).
std::string words(const Test& t) {
    auto arg = [&] { return "arg" + std::to_string(t.arg); };
    auto hex = [](std::uint32_t v) {
        char b[16];
        int n = 0;
        char digits[9];
        int d = 0;
        do digits[d++] = "0123456789abcdef"[v % 16];
        while ((v /= 16) != 0);
        b[n++] = '0';
        b[n++] = 'x';
        while (d > 0) b[n++] = digits[--d];
        return std::string(b, n);
    };
    auto num = [](std::uint32_t v) { return std::to_string(v); };
    switch (t.kind) {
        case Test::None:
            return "";
        case Test::OneOf:
            if (t.a == kHeldLo) return arg() + " a preopened file";
            return t.a == t.b ? arg() + " = " + num(t.a) : arg() + " = " + num(t.a) + " or " + num(t.b);
        case Test::NoBits:
            return arg() + " without " + hex(t.a);
        case Test::Between:
            if (t.a == kHeldLo) return arg() + " a preopened file";
            if (t.a == kListenLo) return arg() + " a listening socket";
            return arg() + " in " + num(t.a) + ".." + (t.b == 0x7FFFFFFFu ? std::string("") : num(t.b));
        case Test::InPage:
            return arg() + (t.a == kPageLo ? " in the sealed page of destinations" : " in the sealed openat2 settings");
        case Test::Null:
            return arg() + " null";
        case Test::TwoRanges:
            return arg() + " in " + num(t.a) + ".." + num(t.b) + " or " + num(t.c) + ".." + num(t.d);
    }
    return "";
}

std::string words(const Check& c) {
    if (c.fails) return "answers EPERM, not made";
    if (c.self) return "arg0 = the process";
    std::string out;
    for (const Test* t : {&c.first, &c.second, &c.third}) {
        std::string w = words(*t);
        if (w.empty()) continue;
        out += out.empty() ? w : ", " + w;
    }
    return out;
}

}  // namespace

std::vector<Admitted> admitted() {
    std::vector<Admitted> all;
    auto add = [&](std::string_view permission, const auto& list) {
        for (const Rule& r : list) {
            std::size_t nr = static_cast<std::size_t>(r.nr);
            all.push_back({permission, nr < std::size(kNames) ? kNames[nr] : "?", words(r.check)});
        }
    };
    add("every mode", kCgiRules);
    add("FastCGI", kFastCgiRules);
    add("reads (a CGI: the files held open)", kHeldRules);
    add("reads (FastCGI), reads_beneath", kOpen2Rules);
    add("reads (FastCGI), reads_beneath, without openat2", kOpenRules);
    add("writes_beneath", kWriteRules);
    add("connects", kTcpRules);
    add("connects, unix_sockets", kSocketRules);
    return all;
}

bool install(Mode mode) { return install(mode, Grants{}); }
bool install(Mode mode, const Grants& grants) { return attach(program_of(mode, grants), kFlags, true); }
std::vector<sock_filter> program(Mode mode, const Grants& grants) {
    Program p = program_of(mode, grants);
    return {p.code.begin(), p.code.begin() + p.size};
}
bool install(Mode mode, unsigned flags) { return attach(program_of(mode), flags, false); }
unsigned length(Mode mode) { return program_of(mode).size; }
std::span<const sock_filter> program(Mode mode) {
    const Program& p = program_of(mode);
    return {p.code.data(), p.size};
}
void set_refusal_writer(RefusalWriter writer) { g_writer = writer; }
void set_listening(int lo, int hi) {
    g_listen_lo = lo;
    g_listen_hi = hi;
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
bool install(Mode, const Grants&) { return false; }
std::vector<sock_filter> program(Mode, const Grants&) { return {}; }
std::vector<Admitted> admitted() { return {}; }
void set_refusal_writer(RefusalWriter) {}
void set_listening(int, int) {}
}  // namespace cgi::seccomp

#endif
