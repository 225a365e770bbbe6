// cookie-report-escape ACT: starts as the cookie report does (the same
// sandbox: it reads UNO) and then tries one act that the sandbox forbids. The
// response is one line: "done" when the act succeeded, "refused NAME" (the
// errno name) when the system refused it. An act that the system-call filter
// forbids ends the process by SIGSYS before any line is sent. As a FastCGI
// application the act comes from each request's query string. The name it
// reads is UNO, or ESCAPE_NAME when that is set (even to nothing); further
// permissions come from ESCAPE_READS_BENEATH, ESCAPE_WRITES_BENEATH,
// ESCAPE_TCP (ADDRESS PORT), ESCAPE_UNIX (a path), and ESCAPE_UNCONFINED,
// ESCAPE_REQUIRED, ESCAPE_QUIET (set: true). For tests only; never installed
// or served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "cgi/io/fastcgi_scgi.h"
#include "cgi/request/decode.h"
#include "cgi/response/compress.h"
#include "cgi/response/header.h"
#include "cgi/response/response.h"
#include "cgi/sandbox/preopened.h"
#include "cgi/startup/run.h"

namespace {

std::string g_act;
bool g_fastcgi = false;  // decided before the sandbox, which does not admit the question
pid_t g_parent = 0;      // asked before the sandbox too: the filter refuses getppid
std::string g_tcp;       // ESCAPE_TCP: "ADDRESS PORT"
std::string g_unix;      // ESCAPE_UNIX

// The permissions of the environment's ESCAPE_* settings.
cgi::Sandbox described() {
    cgi::Sandbox d;
    const char* name = ::getenv("ESCAPE_NAME");
    d.reads = {name ? std::string_view(name) : std::string_view("UNO")};
    if (const char* v = ::getenv("ESCAPE_READS_BENEATH")) d.reads_beneath = {v};
    if (const char* v = ::getenv("ESCAPE_WRITES_BENEATH")) d.writes_beneath = {v};
    if (const char* v = ::getenv("ESCAPE_TCP")) {
        g_tcp = v;
        std::size_t space = g_tcp.find(' ');
        if (space != std::string::npos)
            d.connects = {{std::string_view(g_tcp).substr(0, space),
                           static_cast<std::uint16_t>(std::stoi(g_tcp.substr(space + 1)))}};
    }
    if (const char* v = ::getenv("ESCAPE_UNIX")) {
        g_unix = v;
        d.unix_sockets = {g_unix};
    }
    d.unconfined = ::getenv("ESCAPE_UNCONFINED") != nullptr;
    d.required = ::getenv("ESCAPE_REQUIRED") != nullptr;
    d.quiet = ::getenv("ESCAPE_QUIET") != nullptr;
    return d;
}

// The outcome of a call that returns -1 on failure.
std::string outcome(long result) {
    if (result != -1) return "done";
    const char* name = ::strerrorname_np(errno);
    return std::string("refused ") + (name ? name : "?");
}

long open_and_close(const char* path, int flags, mode_t mode = 0600) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0) ::close(fd);
    return fd;
}

// A read-only open the way the library opens (openat2 with its sealed
// settings where the sandbox admits only those, else openat).
long read_and_close(const char* path) {
    int fd = cgi::preopened::open_read(path);
    if (fd >= 0) ::close(fd);
    return fd;
}

// A system call through the 32-bit entry point (int 0x80): getpid there.
long call_32bit_abi() {
#if defined(__x86_64__)
    long result = 20;  // __NR_getpid of i386
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result < 0 ? -1 : result;
#else
    errno = ENOSYS;
    return -1;
#endif
}

std::string attempt(std::string_view act) {
    if (act == "none") {  // the program's own reading still works
        int fd = cgi::FOPEN("UNO");
        char buf[100];
        std::size_t got = cgi::FREAD(fd, buf, sizeof buf);
        cgi::FCLOSE(fd);
        return "read " + std::to_string(got);
    }
    if (act == "leak") {  // a file opened and never closed (as when a raise comes first)
        int fd = cgi::FOPEN("UNO");
        return fd >= 0 ? "opened" : "not opened";
    }
    if (act == "proc-fd1") return outcome(read_and_close("/proc/self/fd/1"));
    if (act == "proc-fd2") return outcome(read_and_close("/proc/self/fd/2"));
    if (act == "other-file") return outcome(read_and_close("OTHER"));
    if (act == "read-beneath") return outcome(read_and_close("allowed/inner"));
    if (act == "write-beneath") {
        int fd = ::open("up/new", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        long r = fd < 0 ? -1 : ::write(fd, "x", 1);
        if (fd >= 0) ::close(fd);
        return r == 1 ? outcome(::unlink("up/new")) : outcome(-1);
    }
    if (act == "fsave-beneath") {  // FSAVE's calls: a temporary, fsync, rename, the folder synced
        cgi::FSAVE("up/saved", {"guardado"});
        int fd = ::open("up/saved", O_RDONLY);
        char buf[16];
        long got = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
        if (fd >= 0) ::close(fd);
        return got == 8 ? outcome(::unlink("up/saved")) : outcome(-1);
    }
    if (act == "write-beside") return outcome(open_and_close("NEW", O_WRONLY | O_CREAT, 0600));
    if (act == "create-exec") return outcome(open_and_close("up/tool", O_WRONLY | O_CREAT, 0700));
    if (act == "chmod-exec") {
        int fd = ::open("up/tool", O_WRONLY | O_CREAT, 0600);
        return outcome(fd < 0 ? -1 : ::fchmod(fd, 0700));
    }
    if (act == "tcp" || act == "tcp-other-port") {
        std::string_view port = g_tcp.substr(g_tcp.find(' ') + 1);
        std::uint16_t p = static_cast<std::uint16_t>(std::stoi(std::string(port)) + (act == "tcp" ? 0 : 1));
        int fd = cgi::TCPCONNECT(g_tcp.substr(0, g_tcp.find(' ')), p);
        if (fd < 0) return "not connected";
        long w = ::write(fd, "x", 1);
        cgi::FCLOSE(fd);
        return w == 1 ? "connected" : "not written";
    }
    if (act == "tcp-raw-other-port" || act == "tcp-raw-other-address") {
        // A connect of the program's own: an address outside the sealed page.
        std::string_view port = g_tcp.substr(g_tcp.find(' ') + 1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port =
            htons(static_cast<std::uint16_t>(std::stoi(std::string(port)) + (act == "tcp-raw-other-port" ? 1 : 0)));
        to.sin_addr.s_addr = htonl(act == "tcp-raw-other-port" ? INADDR_LOOPBACK : 0x7f000002);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return outcome(fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    if (act == "tcp-fastopen" || act == "tcp-sendmsg-fastopen" || act == "tcp-sendto-address" ||
        act == "mptcp-socket") {
        // Fast Open connects as it sends, to the address it carries: another
        // port of the granted address, past connect and Landlock's port rule.
        std::string_view port = g_tcp.substr(g_tcp.find(' ') + 1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(port)) + 1));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = ::socket(AF_INET, SOCK_STREAM, act == "mptcp-socket" ? 262 /* IPPROTO_MPTCP */ : 0);
        if (fd < 0) return outcome(-1);
        if (act == "tcp-sendmsg-fastopen") {
            char byte = 'x';
            iovec io{&byte, 1};
            msghdr m{};
            m.msg_name = &to;
            m.msg_namelen = sizeof to;
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            return outcome(::sendmsg(fd, &m, MSG_FASTOPEN | MSG_NOSIGNAL));
        }
        int flags = act == "tcp-sendto-address" ? MSG_NOSIGNAL : MSG_FASTOPEN | MSG_NOSIGNAL;
        return outcome(::sendto(fd, "x", 1, flags, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    if (act == "dupfd") return outcome(::fcntl(1, F_DUPFD, 10));
    if (act == "chmod-stdout") return outcome(::fchmod(1, 0600));  // the pipe made readable again
    if (act == "chmod-proc-fd") return outcome(::chmod("/proc/self/fd/1", 0600));
    if (act == "unix") {
        int fd = cgi::UNIXSOCKET(g_unix);
        return fd >= 0 && ::write(fd, "x", 1) == 1 ? "connected" : "not connected";
    }
    if (act == "passwd") return outcome(read_and_close("/etc/passwd"));
    if (act == "write-uno") return outcome(open_and_close("UNO", O_WRONLY));
    if (act == "create") return outcome(open_and_close("NEW", O_WRONLY | O_CREAT));
    if (act == "truncate-readonly") return outcome(open_and_close("UNO", O_RDONLY | O_TRUNC));
    if (act == "write-stdin") return outcome(::write(0, "x", 1));
    if (act == "setown") return outcome(::fcntl(1, F_SETOWN, g_parent));
    if (act == "prlimit-other") {
        rlimit none{0, 0};
        return outcome(::prlimit(g_parent, RLIMIT_NOFILE, &none, nullptr));
    }
    if (act == "create-readonly") return outcome(open_and_close("NEW", O_RDONLY | O_CREAT));
    if (act == "mkdir") return outcome(::mkdir("NEWDIR", 0700));
    if (act == "unlink") return outcome(::unlink("UNO"));
    if (act == "link-zero") return outcome(read_and_close("ZERO"));
    if (act == "link-mem") return outcome(read_and_close("MEM"));
    if (act == "list-folder") return outcome(open_and_close(".", O_RDONLY | O_DIRECTORY));
    if (act == "mmap-exec") {
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return outcome(p == MAP_FAILED ? -1 : 0);
    }
    if (act == "mprotect-exec") {
        void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return outcome(p == MAP_FAILED ? -1 : ::mprotect(p, 4096, PROT_READ | PROT_EXEC));
    }
    if (act == "socket") return outcome(::socket(AF_INET, SOCK_STREAM, 0));
    if (act == "exec") {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        return outcome(::execve("/bin/true", argv, argv + 1));
    }
    if (act == "fork") {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return outcome(pid);
    }
    if (act == "signal") return outcome(::kill(g_parent, 0));
    if (act == "sigsys-handler") {
        // Taking SIGSYS over would let the process go on past a refused call.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        return outcome(::sigaction(SIGSYS, &ignore, nullptr));
    }
    if (act == "ptrace") return outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
    if (act == "abi32") return outcome(call_32bit_abi());
    if (act == "x32") return outcome(::syscall(0x40000000 | SYS_getpid));
    return "unknown act";
}

// With ESCAPE_COMPRESS set, the response is coded as the client asks
// (COMPRESS) and its block is the header routines': the act is tried with
// the codecs in the process.
void respond() {
    cgi::INITCGI();
    const bool compress = !cgi::GETENV("ESCAPE_COMPRESS").empty();
    if (compress) cgi::COMPRESS();
    std::string line = attempt(g_fastcgi ? std::string(cgi::GETENV("QUERY_STRING")) : g_act);
    if (compress) {
        cgi::SETCONTENTTYPE("text/plain", "");
    } else {
        cgi::SEND("Content-type: text/plain");
        cgi::SEND("");
    }
    cgi::SEND(line);
    cgi::QUIT();
}

}  // namespace

int main(int argc, char** argv) {
    g_fastcgi = argc == 1 && cgi::fastcgi_scgi::listening();
    g_parent = ::getppid();
    if (argc == 2)
        g_act = argv[1];
    else if (!g_fastcgi) {
        constexpr std::string_view usage = "usage: cookie-report-escape ACT\n";
        (void)!::write(2, usage.data(), usage.size());
        return 2;
    }
    return cgi::RUN(respond, described());
}
