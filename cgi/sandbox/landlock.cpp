#include "cgi/sandbox/landlock.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cgi::landlock {
namespace {

// The kernel's interface (linux/landlock.h), spelled out here: the C library's
// headers may be older than the running kernel, and an access right this code
// knows of is asked for only when the kernel's ABI version has it.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1, kRuleNetPort = 2;

struct __attribute__((packed)) NetPortAttr {
    std::uint64_t allowed_access;
    std::uint64_t port;
};

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// File-system rights, by the ABI version that brought them.
constexpr std::uint64_t kExecute = 1u << 0, kWriteFile = 1u << 1, kReadFile = 1u << 2, kReadDir = 1u << 3,
                        kRemoveDir = 1u << 4, kRemoveFile = 1u << 5, kMakeChar = 1u << 6, kMakeDir = 1u << 7,
                        kMakeReg = 1u << 8, kMakeSock = 1u << 9, kMakeFifo = 1u << 10, kMakeBlock = 1u << 11,
                        kMakeSym = 1u << 12;
constexpr std::uint64_t kRefer = 1u << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1u << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1u << 15;  // ABI 5
constexpr std::uint64_t kAbi1Fs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar |
                                  kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
// Network rights (ABI 4) and scopes (ABI 6).
constexpr std::uint64_t kBindTcp = 1u << 0, kConnectTcp = 1u << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1u << 0, kScopeSignal = 1u << 1;

// Everything this code knows of that the kernel's version `abi` enforces.
RulesetAttr handled_by(long abi) {
    RulesetAttr attr{kAbi1Fs, 0, 0};
    if (abi >= 2) attr.handled_access_fs |= kRefer;
    if (abi >= 3) attr.handled_access_fs |= kTruncate;
    if (abi >= 4) attr.handled_access_net = kBindTcp | kConnectTcp;
    if (abi >= 5) attr.handled_access_fs |= kIoctlDev;
    if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    return attr;
}

bool same_as_root(int fd) {
    struct stat st, root;
    return ::fstat(fd, &st) == 0 && ::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino;
}

// Adds a rule giving `rights` on `name`: a regular file, or beneath a folder
// when `folder`. A name that does not open, is empty or is of the other kind
// grants nothing; nor does the root, which would grant every file.
void allow(int ruleset, std::string_view name, bool folder, std::uint64_t rights) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return;
    std::string path(name);
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    bool fits = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (fits && folder && same_as_root(fd)) fits = false;
    if (fits) {
        PathBeneathAttr rule{rights, fd};
        (void)::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    }
    ::close(fd);
}

}  // namespace

namespace {
// The kernel's answer, asked once: a CGI's start needs it twice (to plan the
// grants, then to build the ruleset), and it cannot change.
int g_abi = -1;
}  // namespace

int abi() {
    if (g_abi < 0) {
        long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
        g_abi = v < 1 ? 0 : static_cast<int>(v);
    }
    return g_abi;
}

bool is_root(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    std::string path(name);
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    bool root = same_as_root(fd);
    ::close(fd);
    return root;
}

bool restrict_to(std::span<const std::string_view> files, std::span<const std::string_view> folders) {
    return restrict({files, {}, folders, {}, {}});
}

bool restrict(const Grants& grants) {
    const int abi = landlock::abi();
    if (abi < 1) return false;  // no Landlock in this kernel, or it is turned off
    RulesetAttr attr = handled_by(abi);
    // Older kernels take the shorter structure they know; the fields they do
    // not know of are zero for them.
    std::size_t size = abi >= 6   ? sizeof attr
                       : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                  : sizeof attr.handled_access_fs;
    int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return false;
    for (std::string_view f : grants.files) allow(ruleset, f, false, kReadFile);
    for (std::string_view d : grants.files_beneath) allow(ruleset, d, true, kReadFile);
    for (std::string_view d : grants.reads_beneath) allow(ruleset, d, true, kReadFile | kReadDir);
    // Writing: files and folders made, written, renamed and removed, never
    // executed, nor devices, FIFOs, sockets or symbolic links made.
    std::uint64_t write = kReadFile | kReadDir | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg;
    if (abi >= 2) write |= kRefer;
    if (abi >= 3) write |= kTruncate;
    for (std::string_view d : grants.writes_beneath) allow(ruleset, d, true, write & attr.handled_access_fs);
    if (abi >= 4)
        for (std::uint16_t port : grants.tcp_ports) {
            NetPortAttr rule{kConnectTcp, port};
            (void)::syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0);
        }
    // Unprivileged processes may enter a domain only with no_new_privs set.
    bool enforced =
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return enforced;
}

}  // namespace cgi::landlock
