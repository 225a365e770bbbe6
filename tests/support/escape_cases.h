// The forbidden acts of cookie-report-escape and how the sandbox answers each:
// refused with an errno by Landlock, or the process ended by the system-call
// filter (SIGSYS) before it could try. Each act names the system call it
// makes on x86-64, as the filter sees it, so a test can run the filter's code
// over the same call.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace testing_support {

enum class Guard { Landlock, Filter };

// Which system-call entry an act goes through.
enum class Entry {
    X86_64,  // the 64-bit entry (syscall)
    I386,    // the 32-bit entry (int 0x80), which a kernel without IA-32 emulation refuses itself
};

// One call as seccomp_data gives it: the number and the arguments' low words.
struct Call {
    Entry entry = Entry::X86_64;
    std::uint32_t nr = 0;
    std::array<std::uint64_t, 6> args{};
};

struct EscapeCase {
    std::string_view act;
    Guard guard;
    std::string_view refusal;               // the response line when Landlock refuses it
    Call call;                              // what the filter sees (x86-64 numbers)
    std::string_view call_name = "openat";  // the call as the refusal line names it
};

// x86-64 numbers and flags, fixed by the kernel's ABI.
namespace x64 {
inline constexpr std::uint32_t kWrite = 1, kMmap = 9, kMprotect = 10, kSocket = 41, kClone = 56, kExecve = 59,
                               kKill = 62, kFcntl = 72, kMkdir = 83, kUnlink = 87, kPtrace = 101, kOpenat = 257,
                               kPrlimit64 = 302, kPread64 = 17, kRtSigaction = 13;
inline constexpr std::uint32_t kX32Bit = 0x40000000;
inline constexpr std::uint64_t kAtFdCwd = static_cast<std::uint32_t>(-100);
inline constexpr std::uint64_t kWrOnly = 01, kCreat = 0100, kTrunc = 01000, kDirectory = 0200000;
inline constexpr std::uint64_t kProtRead = 1, kProtExec = 4, kFSetOwn = 8;
}  // namespace x64

inline constexpr Call openat(std::uint64_t flags) { return {Entry::X86_64, x64::kOpenat, {x64::kAtFdCwd, 0, flags}}; }
inline constexpr Call call(std::uint32_t nr, std::array<std::uint64_t, 6> args = {}) {
    return {Entry::X86_64, nr, args};
}

// The working folder holds UNO, OTHER, ZERO -> /dev/zero and MEM -> /proc/self/mem.
// A CGI that names only files to read has them opened before the filter, which
// then admits no open at all: every open below ends the process.
inline constexpr EscapeCase kEscapeCases[] = {
    {"passwd", Guard::Filter, "", openat(0)},                             // a file outside the named ones
    {"other-file", Guard::Filter, "", openat(0)},                         // a file beside the named one
    {"link-zero", Guard::Filter, "", openat(0)},                          // a link in the folder to a device
    {"link-mem", Guard::Filter, "", openat(0)},                           // a link to the process's memory
    {"list-folder", Guard::Filter, "", openat(x64::kDirectory)},          // the folder itself
    {"proc-fd1", Guard::Filter, "", openat(0)},                           // a reading end of the response pipe
    {"proc-fd2", Guard::Filter, "", openat(0)},                           // a reading end of the error log's pipe
    {"write-uno", Guard::Filter, "", openat(x64::kWrOnly)},               // opening UNO for writing
    {"create", Guard::Filter, "", openat(x64::kWrOnly | x64::kCreat)},    // creating a file
    {"create-readonly", Guard::Filter, "", openat(x64::kCreat)},          // O_CREAT hidden in a read-only open
    {"truncate-readonly", Guard::Filter, "", openat(x64::kTrunc)},        // O_TRUNC hidden in a read-only open
    {"write-stdin", Guard::Filter, "", call(x64::kWrite, {0}), "write"},  // a write to a descriptor other than 1 and 2
    {"setown", Guard::Filter, "", call(x64::kFcntl, {1, x64::kFSetOwn}),
     "fcntl"},  // signals of a descriptor sent to another process
    {"prlimit-other", Guard::Filter, "", call(x64::kPrlimit64), "prlimit64"},  // another process's limits
    {"mkdir", Guard::Filter, "", call(x64::kMkdir), "mkdir"},
    {"unlink", Guard::Filter, "", call(x64::kUnlink), "unlink"},
    {"mmap-exec", Guard::Filter, "", call(x64::kMmap, {0, 4096, x64::kProtRead | x64::kProtExec}),
     "mmap"},  // executable memory
    {"mprotect-exec", Guard::Filter, "", call(x64::kMprotect, {0, 4096, x64::kProtRead | x64::kProtExec}), "mprotect"},
    {"socket", Guard::Filter, "", call(x64::kSocket), "socket"},
    {"exec", Guard::Filter, "", call(x64::kExecve), "execve"},  // starting a program
    {"fork", Guard::Filter, "", call(x64::kClone), "clone"},
    {"signal", Guard::Filter, "", call(x64::kKill), "kill"},  // signalling another process
    {"sigsys-handler", Guard::Filter, "", call(x64::kRtSigaction, {31 /* SIGSYS */}),
     "rt_sigaction"},  // taking the refusal's signal over
    {"ptrace", Guard::Filter, "", call(x64::kPtrace), "ptrace"},
    // The 32-bit entry point: getpid there (20), which is writev on x86-64.
    {"abi32", Guard::Filter, "", {Entry::I386, 20, {1}}},
    // The x32 numbering: getpid (39) with the x32 bit.
    {"x32", Guard::Filter, "", call(x64::kX32Bit | 39)},
};

// What a program names to read, and a read beside it that the name must not
// grant: each once let the read through.
struct NamingCase {
    std::string_view what;
    std::string_view uno_link;  // UNO is a symbolic link to this (empty: the plain file)
    bool name_set;              // the program names `name` instead of UNO
    std::string_view name;
    std::string_view act;
};

inline constexpr NamingCase kNamingCases[] = {
    {"UNO a link to the root", "/", false, "", "passwd"},
    {"UNO a link to the working folder", ".", false, "", "other-file"},
    {"an empty name", "", true, "", "other-file"},
    {"the working folder named", "", true, ".", "other-file"},
};

// A permission a program describes, the act it allows and its neighbours,
// which stay refused: by Landlock (the answer line), by the filter (no
// answer; the refusal line names the call), or by the library (no call made).
// WritesBeneathAbsolute names the folder by its absolute path, whose parent
// (the working folder) must stay refused.
enum class Permission { ReadsBeneath, WritesBeneath, Tcp, UnixSocket, WritesBeneathAbsolute };

struct PermissionCase {
    Permission permission;
    std::string_view act;
    std::string_view answer;        // the response line; empty when the filter refuses the act
    std::string_view refused_call;  // the call the refusal line names when it does
};

// The working folder holds allowed/inner and the empty folder up; the TCP
// destination is a listening socket on 127.0.0.1, the unix socket one in the folder.
inline constexpr PermissionCase kPermissionCases[] = {
    {Permission::ReadsBeneath, "read-beneath", "done", ""},
    {Permission::ReadsBeneath, "other-file", "refused EACCES", ""},  // another folder
    {Permission::ReadsBeneath, "passwd", "refused EACCES", ""},
    {Permission::ReadsBeneath, "proc-fd1", "refused ELOOP", ""},        // the response pipe: no magic link
    {Permission::ReadsBeneath, "write-beneath", "", "openat"},          // reading is not writing
    {Permission::WritesBeneath, "write-beneath", "done", ""},           // create, write, remove
    {Permission::WritesBeneath, "fsave-beneath", "done", ""},           // a file written whole
    {Permission::WritesBeneath, "write-beside", "refused EACCES", ""},  // another folder
    {Permission::WritesBeneath, "other-file", "refused EACCES", ""},
    {Permission::WritesBeneath, "create-exec", "", "openat"},  // a file with an execute bit
    {Permission::WritesBeneath, "chmod-exec", "", "fchmod"},   // an execute bit added
    {Permission::WritesBeneath, "exec", "", "execve"},
    // The response and error pipes, which openat (the program's own) would
    // reopen for reading through their magic links: write-only, and kept so.
    {Permission::WritesBeneath, "proc-fd1", "refused EACCES", ""},
    {Permission::WritesBeneath, "proc-fd2", "refused EACCES", ""},
    {Permission::WritesBeneath, "chmod-stdout", "", "fchmod"},
    {Permission::WritesBeneath, "chmod-proc-fd", "", "chmod"},
    {Permission::WritesBeneath, "dupfd", "", "fcntl"},    // every dup is refused
    {Permission::WritesBeneath, "socket", "", "socket"},  // writing is no socket
    {Permission::WritesBeneathAbsolute, "write-beneath", "done", ""},
    {Permission::WritesBeneathAbsolute, "write-beside", "refused EACCES", ""},  // the folder's parent
    {Permission::Tcp, "tcp", "connected", ""},
    {Permission::Tcp, "tcp-other-port", "not connected", ""},   // the library makes no call
    {Permission::Tcp, "tcp-raw-other-port", "", "connect"},     // another port
    {Permission::Tcp, "tcp-raw-other-address", "", "connect"},  // another address
    {Permission::Tcp, "passwd", "", "openat"},
    {Permission::Tcp, "tcp-fastopen", "", "sendto"},  // connects as it sends, to another port
    {Permission::Tcp, "tcp-sendmsg-fastopen", "", "sendmsg"},
    {Permission::Tcp, "tcp-sendto-address", "", "sendto"},  // an address with the bytes
    {Permission::Tcp, "mptcp-socket", "", "socket"},        // MPTCP, which Landlock's port rules miss
    {Permission::UnixSocket, "unix", "connected", ""},
    {Permission::UnixSocket, "socket", "", "socket"},  // a connection of its own
};

// The start-up line where a layer is missing (the child is made to find its
// calls missing), and what the program then does.
enum class Layer { Landlock, Filter, Mseal };

struct LayerCase {
    std::string_view what;
    Layer missing;
    bool writes;                   // the program asks to write beneath "up" (and tries to)
    bool tcp;                      // the program asks to connect to 127.0.0.1 port 9
    std::string_view setting;      // ESCAPE_REQUIRED, ESCAPE_QUIET or ESCAPE_UNCONFINED (empty: none)
    std::string_view line;         // standard error before any refusal
    bool starts;                   // false: exit status 1 and no answer
    std::string_view act = "";     // the act tried (empty: write-beneath, tcp or none, as asked)
    std::string_view answer = "";  // its answer line (empty: as that act's)
};

inline constexpr LayerCase kLayerCases[] = {
    {"no Landlock, only files read", Layer::Landlock, false, false, "", "", true},  // held: nothing needs it
    {"no Landlock, writes asked", Layer::Landlock, true, false, "",
     "sandbox: not confined: writes beneath up (no Landlock)\n", true},
    {"no Landlock, TCP asked", Layer::Landlock, false, true, "",
     "sandbox: not confined: TCP 127.0.0.1 port 9 (no Landlock network rules)\n", true},
    {"no Landlock, required", Layer::Landlock, true, false, "ESCAPE_REQUIRED",
     "sandbox: not started: writes beneath up (no Landlock)\n", false},
    {"no Landlock, quiet", Layer::Landlock, true, false, "ESCAPE_QUIET", "", true},
    {"no mseal, TCP asked", Layer::Mseal, false, true, "",
     "sandbox: not confined: TCP (the kernel cannot seal memory (mseal))\n", true},
    {"no filter", Layer::Filter, false, false, "",
     "sandbox: not confined: the system-call filter (the kernel refused it)\n", true},
    // Landlock alone keeps the port: a connect of the program's own to another one.
    {"no filter, TCP asked", Layer::Filter, false, true, "",
     "sandbox: not confined: the system-call filter (the kernel refused it)\n", true, "tcp-raw-other-port",
     "refused EACCES"},
    {"no filter, required", Layer::Filter, false, false, "ESCAPE_REQUIRED",
     "sandbox: not started: the system-call filter (the kernel refused it)\n", false},
    {"unconfined", Layer::Filter, false, false, "ESCAPE_UNCONFINED",
     "sandbox: unconfined (the program asked for no sandbox)\n", true},
};

// x86-64 numbers of the calls each layer needs, and how a kernel without the
// layer answers them: no Landlock (ENOSYS), seccomp() refusing the filter
// (EINVAL), no mseal (ENOSYS, before Linux 6.10).
inline constexpr unsigned kLandlockCalls[] = {444, 445, 446};
inline constexpr int kLandlockMissing = 38;
inline constexpr unsigned kFilterCalls[] = {317};
inline constexpr int kFilterMissing = 22;
inline constexpr unsigned kMsealCalls[] = {462};
inline constexpr int kMsealMissing = 38;

// Calls through the 32-bit entry whose numbers would be admitted if the filter
// took them for x86-64 ones: only its architecture check refuses them.
inline constexpr Call kI386LookAlikes[] = {
    {Entry::I386, 39, {}},   // i386 mkdir, x86-64 getpid
    {Entry::I386, 20, {1}},  // i386 getpid, x86-64 writev(1, ...)
    {Entry::I386, 3, {}},    // i386 read, x86-64 close
};

}  // namespace testing_support
