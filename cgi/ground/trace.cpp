/*
 * Keeps the open levels as a list linked through the stack: constructing a Level makes it the
 * innermost, destroying it puts its outer level back, so levels must close in the reverse order of
 * their opening. PROCNAME and PROCLINE walk that list outward.
 */
#include "cgi/ground/trace.h"

#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"

namespace cgi {
namespace {
CGI_START_STATE Level* g_innermost = nullptr;

const Level* level_at(int n) {
    const Level* lv = g_innermost;
    for (; lv != nullptr && n > 0; --n) lv = lv->outer();
    return n < 0 ? nullptr : lv;
}
}  // namespace

Level::Level(std::string_view name, LevelKind kind, const Site& at) : name_(name), kind_(kind), outer_(g_innermost) {
    // The caller is now executing the statement at `at`.
    MOVELINE(at);
    // Comes after MOVELINE, which must still find the caller's level innermost; otherwise the
    // caller's line would stay unchanged.
    g_innermost = this;
}

Level::Level(std::string_view name, unsigned fixed_line)
    : name_(name), kind_(LevelKind::Anonymous), line_(fixed_line), outer_(g_innermost) {
    g_innermost = this;
}

Level::~Level() { g_innermost = outer_; }

void MOVELINE(const Site& at) {
    if (g_innermost != nullptr && g_innermost->kind_ == LevelKind::Routine) g_innermost->line_ = at.line();
}

std::string_view PROCNAME(int n) {
    const Level* lv = level_at(n);
    return lv ? lv->name() : std::string_view{};
}

unsigned PROCLINE(int n) {
    const Level* lv = level_at(n);
    return lv ? lv->line() : 0;
}

const Level* INNERMOST() { return g_innermost; }

// A new request starts with no level open.
const bool g_trace_enlisted = lifecycle::enlist({[] { g_innermost = nullptr; }});

}  // namespace cgi
