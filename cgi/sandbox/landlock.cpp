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
constexpr int kRulePathBeneath = 1;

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
constexpr std::uint64_t kAbi1Fs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                                  kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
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

// Adds a rule for reading `name`: a regular file, or the files beneath a
// folder when `folder` (never the folder's listing). A name that does not
// open, is empty or is of the other kind grants nothing; nor does the root,
// which would grant every file.
void allow_reading(int ruleset, std::string_view name, bool folder) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return;
    std::string path(name);
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st, root;
    bool fits = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (fits && folder && ::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) fits = false;
    if (fits) {
        PathBeneathAttr rule{kReadFile, fd};
        (void)::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    }
    ::close(fd);
}

}  // namespace

bool restrict_to(std::span<const std::string_view> files, std::span<const std::string_view> folders) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    if (abi < 1) return false;  // no Landlock in this kernel, or it is turned off
    RulesetAttr attr = handled_by(abi);
    // Older kernels take the shorter structure they know; the fields they do
    // not know of are zero for them.
    std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped) : sizeof attr.handled_access_fs;
    int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return false;
    for (std::string_view f : files) allow_reading(ruleset, f, false);
    for (std::string_view d : folders) allow_reading(ruleset, d, true);
    // Unprivileged processes may enter a domain only with no_new_privs set.
    bool enforced = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return enforced;
}

}  // namespace cgi::landlock
