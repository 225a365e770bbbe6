// Runs code or a program as a child process with a controlled environment,
// standard input and working directory, and collects what it wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// What standard output is when the test reads it back: a pipe, a stream
// socket, or a packet socket, which keeps each write request apart.
enum class Stdout { Pipe, Socket, Packets };
// What standard error is: a pipe the test reads, the descriptor of standard
// output itself, or a pipe or socket whose buffer is full and that nobody reads.
enum class Stderr { Pipe, Stdout, FullPipe, FullSocket };

// The child starts with SIGPIPE at its default action, as a web server starts
// a CGI program, whatever the test process itself does with the signal.
struct ChildPlan {
    std::vector<std::string> argv;           // program and arguments (exec), or
    std::function<void()> body;              // code run in the forked child
    std::vector<std::string> env;            // the whole environment, "NAME=value"
    std::vector<std::string> stdin_pieces;   // written to a pipe one by one
    std::chrono::milliseconds piece_gap{0};  // pause between pieces
    bool stdin_open_forever = false;         // keep the pipe open until the child ends
    std::string cwd;                         // working directory (empty: unchanged)
    std::string stdout_file;                 // standard output is this file, not a pipe
    off_t stdout_offset = 0;                 // where fd 1 starts in stdout_file (the bytes before it stay)
    bool stdout_append = false;              // stdout_file is opened for appending
    Stdout stdout_kind = Stdout::Pipe;       // when neither file nor path is given
    Stderr stderr_kind = Stderr::Pipe;
    int timeout_ms = 20000;  // bound on the whole run, pipes closed or not (scaled)
    // Called with the child's pid once it runs, before standard input gets a
    // byte: a test looks at a live request here (the bound still applies).
    std::function<void(pid_t)> while_running;

    // Optional faults of the surroundings; the defaults change nothing.
    std::size_t stdin_repeat = 1;                       // the pieces are written this many times over
    bool stdin_closed = false;                          // fd 0 is not open in the child
    std::string stdin_path;                             // fd 0 is this path opened read-only (no pipe)
    bool stdout_closed = false;                         // fd 1 is not open in the child
    std::string stdout_path;                            // fd 1 is this path opened write-only; not read back
    std::optional<std::size_t> stdout_close_after;      // the reader closes the pipe after this many bytes
    std::function<void(std::string_view)> stdout_sink;  // gets the pipe's bytes instead of `out`
    std::uint64_t address_space_limit = 0;              // RLIMIT_AS in bytes (0: unchanged)
    std::uint64_t file_size_limit = 0;                  // RLIMIT_FSIZE in bytes (0: unchanged)
    bool core_unlimited = false;                        // RLIMIT_CORE unlimited, as a host may set it
    bool xfsz_ignored = false;  // SIGXFSZ ignored, so that a write past file_size_limit fails with EFBIG
    int run_as = -1;            // user and group id to switch to (needs root; -1: stay)
    // System calls (x86-64 numbers) that fail with `missing_errno` in the child, as
    // on a kernel without them: a filter installed before the exec (x86-64 only).
    std::vector<unsigned> missing_calls;
    int missing_errno = 38;  // ENOSYS
};

struct ChildResult {
    std::string out;                     // standard output (the file's contents when stdout_file is set)
    std::string err;                     // standard error
    std::vector<std::size_t> out_reads;  // sizes of the reads of `out`: on Stdout::Packets, one per write request
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    long max_rss_kb = 0;  // peak resident set of the child (wait4), in KiB
};

// Starts the child, feeds its standard input, waits (bounded) and collects its output.
ChildResult run_child(const ChildPlan& plan);

// A fresh empty directory under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `data` to the file `name` inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& data) const;

private:
    std::string path_;
};

// Whole contents of a file.
std::string read_file(const std::string& path);

}  // namespace testing_support
