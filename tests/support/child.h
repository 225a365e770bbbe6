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

namespace testing_support {

// The child starts with SIGPIPE at its default action, as a web server starts
// a CGI program, whatever the test process itself does with the signal.
struct ChildPlan {
    std::vector<std::string> argv;          // program and arguments (exec), or
    std::function<void()> body;             // code run in the forked child
    std::vector<std::string> env;           // the whole environment, "NAME=value"
    std::vector<std::string> stdin_pieces;  // written to a pipe one by one
    std::chrono::milliseconds piece_gap{0}; // pause between pieces
    bool stdin_open_forever = false;        // keep the pipe open until the child ends
    std::string cwd;                        // working directory (empty: unchanged)
    std::string stdout_file;                // standard output is this file, not a pipe
    int timeout_ms = 20000;

    // Optional faults of the surroundings; the defaults change nothing.
    std::size_t stdin_repeat = 1;           // the pieces are written this many times over
    bool stdin_closed = false;              // fd 0 is not open in the child
    std::string stdin_path;                 // fd 0 is this path opened read-only (no pipe)
    bool stdout_closed = false;             // fd 1 is not open in the child
    std::string stdout_path;                // fd 1 is this path opened write-only; not read back
    std::optional<std::size_t> stdout_close_after;      // the reader closes the pipe after this many bytes
    std::function<void(std::string_view)> stdout_sink;  // gets the pipe's bytes instead of `out`
    std::uint64_t address_space_limit = 0;  // RLIMIT_AS in bytes (0: unchanged)
    int run_as = -1;                        // user and group id to switch to (needs root; -1: stay)
};

struct ChildResult {
    std::string out;   // standard output (the file's contents when stdout_file is set)
    std::string err;   // standard error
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
