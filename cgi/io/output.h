// The response as it leaves the process, held: standard output, or the
// FastCGI request's output stream (cgi/io/channel.h).
//
// Everything written is held in the process and goes out in one write request
// when the response is complete, so that a failure can still replace it with
// the error page. When what is held would pass kHoldLimit, it goes out with
// the new bytes and holding starts again: a large page streams in 64 KiB
// steps. What was held is zeroed once it went out or was dropped: a process
// that serves many keeps nothing of one page while it waits for the next.
// After a write fails (the client went away) nothing more goes out.
// What is still held when the process exits normally is sent then.
// No call-trace level, no failure: the layers above decide what to write.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace cgi::out {

inline constexpr std::size_t kHoldLimit = 65536;

// Notes where this response begins (for a regular file: the offset it has now,
// or its size when opened for appending) and starts with nothing held.
void begin();
// Adds the parts, in order, to the response.
void write(std::span<const std::string_view> parts);
// Sends what is held, in one write request.
void flush();
// Forgets what is held: none of it goes out.
void drop();
// Clears the way for a page that replaces this response: a regular file is cut
// back to where the response began; elsewhere what is held is dropped when
// nothing went out yet, and sent when something did (the page follows it).
void restart();
// Has any byte of this response gone out?
bool sent();
// Has a write of this response failed?
bool failed();
// Has any byte been added to this response since it began (held or sent)?
// Dropping what is held, or a restart that leaves nothing out, clears it.
bool written();
// Sets the routine that writes the response's header block: it runs, once,
// just before the next bytes are added or the response is sent, and writes
// the block through write(). begin(), drop() and restart() forget it; so
// does set_head(nullptr). (The response layer's header routines use it.)
void set_head(void (*head)());
// A stage between the writers and the channel (the response layer's held
// response, cgi/response/validate.h): while one is set, the bytes write() is given
// go to add(), flush() and end() call its flush() and end() first, drop()
// its drop(), and restart() its restart(keep), `keep` saying whether what went
// out stays (the page follows it) or all of it went away. The stage writes
// what it makes through pass(). begin() forgets it, and so do a drop() and a
// restart() that leave nothing out: what follows them is written plainly.
struct Stage {
    void (*add)(std::span<const std::string_view> parts);
    void (*flush)();
    void (*end)();
    void (*drop)();
    void (*restart)(bool keep);
};
void set_stage(const Stage* stage);
// The stage's bytes: held and sent as write() does without a stage.
void pass(std::span<const std::string_view> parts);
// The response is complete: the stage ends it, and what is held is sent.
// (QUIT and the end of the process call it.)
void end();

}  // namespace cgi::out
