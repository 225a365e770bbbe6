#include "cgi/io/output.h"

#include <algorithm>
#include <cstring>

#include "cgi/ground/os.h"
#include "cgi/io/channel.h"

namespace cgi::out {
namespace {

// Static, so that holding a page costs no allocation; pages of it that are
// never written are never touched.
char g_held[kHoldLimit];
std::size_t g_len = 0;
bool g_begun = false;
bool g_sent = false;
bool g_failed = false;
off_t g_start = -1;              // where the response begins in a regular file; -1 otherwise
bool g_written = false;          // a byte was added since the response began
void (*g_head)() = nullptr;      // writes the header block before the first byte
const Stage* g_stage = nullptr;  // between the writers and the channel

// Zeroes what is held (a page holds cookie values, form text), then holds nothing.
void forget_held() {
    os::wipe(g_held, g_len);
    g_len = 0;
}

// The header block goes first: its routine is taken out of the slot before it
// runs, so that its own writes add its bytes.
void write_head() {
    if (void (*head)() = g_head) {
        g_head = nullptr;
        head();
    }
}

void ensure_begun() {
    if (!g_begun) begin();
}

// Sends what is held followed by `parts`, gathered.
void send(std::span<const std::string_view> parts) {
    constexpr std::size_t kMostParts = 15;
    bool ok;
    std::string_view held(g_held, g_len);
    if (parts.size() <= kMostParts) {
        std::string_view all[kMostParts + 1];
        all[0] = held;
        std::copy(parts.begin(), parts.end(), all + 1);
        ok = channel::current().write(std::span(all, parts.size() + 1));
    } else {
        ok = channel::current().write(std::span(&held, 1)) && channel::current().write(parts);
    }
    forget_held();
    g_sent = true;
    g_failed = !ok;
}

// A program that ends without QUIT (returning from main, or calling exit)
// still sends its response; the unrecoverable ends use _exit and skip this.
struct SendAtExit {
    ~SendAtExit() { end(); }
} g_send_at_exit;

}  // namespace

void begin() {
    g_begun = true;
    forget_held();
    g_sent = false;
    g_failed = false;
    g_start = channel::current().position();
    g_written = false;
    g_head = nullptr;
    g_stage = nullptr;
}

void write(std::span<const std::string_view> parts) {
    ensure_begun();
    write_head();
    if (g_failed) return;
    if (g_stage) {
        for (std::string_view p : parts)
            if (!p.empty()) g_written = true;
        g_stage->add(parts);
        return;
    }
    pass(parts);
}

void pass(std::span<const std::string_view> parts) {
    if (g_failed) return;
    std::size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    if (total > 0) g_written = true;
    if (total > kHoldLimit - g_len) {
        send(parts);
        return;
    }
    for (std::string_view p : parts) {
        if (p.empty()) continue;  // an empty view may have no storage
        std::memcpy(g_held + g_len, p.data(), p.size());
        g_len += p.size();
    }
}

void flush() {
    ensure_begun();
    write_head();
    if (g_stage) g_stage->flush();
    if (g_failed || g_len == 0) return;
    send({});
}

void end() {
    ensure_begun();
    write_head();
    if (const Stage* s = g_stage) {
        g_stage = nullptr;
        s->end();
    }
    flush();
}

void drop() {
    if (g_stage) {
        g_stage->drop();
        if (!g_sent) g_stage = nullptr;
    }
    forget_held();
    g_head = nullptr;
    g_written = g_sent;
}

void restart() {
    ensure_begun();
    g_head = nullptr;
    if (g_stage) {
        bool keep = g_start < 0 && g_sent;
        g_stage->restart(keep);
        if (!keep) g_stage = nullptr;
    }
    if (g_start >= 0) {
        // A file keeps what it held before this response, and nothing of it.
        forget_held();
        channel::current().cut_back(g_start);
        g_sent = false;
        g_failed = false;
    } else if (!g_sent) {
        forget_held();
    } else {
        flush();
    }
    g_written = g_sent;
}

bool sent() { return g_sent; }
bool failed() { return g_failed; }
bool written() { return g_written; }
void set_head(void (*head)()) {
    ensure_begun();
    g_head = head;
}
void set_stage(const Stage* stage) {
    ensure_begun();
    g_stage = stage;
}

}  // namespace cgi::out
