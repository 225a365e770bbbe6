// Runs code or a program as a child process with a controlled environment,
// standard input and working directory, and collects what it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildSpec {
    std::vector<std::string> argv;          // program and arguments (exec), or
    std::function<void()> body;             // code run in the forked child
    std::vector<std::string> env;           // the whole environment, "NAME=value"
    std::vector<std::string> stdin_pieces;  // written to a pipe one by one
    std::chrono::milliseconds piece_gap{0}; // pause between pieces
    bool stdin_open_forever = false;        // keep the pipe open until the child ends
    std::string cwd;                        // working directory (empty: unchanged)
    std::string stdout_file;                // standard output is this file, not a pipe
    int timeout_ms = 20000;
};

struct ChildResult {
    std::string out;   // standard output (the file's contents when stdout_file is set)
    std::string err;   // standard error
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
};

// Starts the child, feeds its standard input, waits (bounded) and collects its output.
ChildResult run_child(const ChildSpec& spec);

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
