/*
 * Binds the channel operations to the process's own environment and standard descriptors, and
 * keeps the one pointer that current() follows and use() redirects.
 */
#include "cgi/io/channel.h"

#include "cgi/ground/os.h"

extern char** environ;

namespace cgi::channel {
namespace {

constexpr int kStdin = 0, kStdout = 1, kStderr = 2;

// Reads environ afresh on each call, so a lookup still works after setenv has moved the array.
std::string_view process_env(std::string_view name) { return os::env_lookup(environ, name); }
std::string process_read(std::size_t limit) { return os::read_upto(kStdin, limit); }
bool process_write(std::span<const std::string_view> parts) { return os::write_all(kStdout, parts); }
off_t process_position() { return os::write_position(kStdout); }
void process_cut_back(off_t at) { os::cut_back(kStdout, at); }
void process_log(std::string_view line) {
    // Where standard error is standard output, the line would land inside
    // the response: it is left out.
    if (!os::same_file(kStdout, kStderr)) os::write_nowait(kStderr, line);
}
// Empty because process_write keeps no buffer here that would need sending.
void process_finish() {}
void process_discard(std::size_t limit) { os::discard_upto(kStdin, limit); }

// A constant address, set before any dynamic initialiser runs, so current() is valid even that
// early.
const Channel* g_current = &kProcess;

}  // namespace

const Channel kProcess = {process_env,      process_read, process_write,  process_position,
                          process_cut_back, process_log,  process_finish, process_discard};

const Channel& current() { return *g_current; }
void use(const Channel& c) { g_current = &c; }

}  // namespace cgi::channel
