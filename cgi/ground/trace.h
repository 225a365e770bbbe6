// Call trace: the chain of routine levels active at a moment, innermost first.
//
// Every application routine and every built-in operation of the library opens a
// Level for as long as it runs. A routine takes the caller's source position as
// its last parameter (`Site at = Site::current()`), so the caller's level learns
// the line of the statement it is executing from the source itself. Built-in
// levels always report line 0. Operators (see cgi::join) open no level; they only
// move the current line of the level that executes them.
#pragma once

#include <string_view>

namespace cgi {

// A position in the source: the line of a call. As a default argument,
// `Site::current()` takes the line of the caller's statement (g++ and clang
// both evaluate __builtin_LINE() at the call site).
class Site {
public:
    static constexpr Site current(unsigned line = __builtin_LINE()) noexcept { return Site(line); }
    constexpr unsigned line() const noexcept { return line_; }

private:
    constexpr explicit Site(unsigned line) noexcept : line_(line) {}
    unsigned line_;
};

enum class LevelKind { Routine, Builtin, Anonymous };

// One active level. Levels live on the machine stack and link to their caller,
// so opening one never allocates.
class Level {
public:
    // Opens a level named `name`; `at` is where the caller stands.
    Level(std::string_view name, LevelKind kind, const Site& at);
    // Opens an anonymous level whose line is fixed (where the routine was written).
    Level(std::string_view name, unsigned fixed_line);
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    std::string_view name() const { return name_; }
    unsigned line() const { return line_; }
    const Level* outer() const { return outer_; }

private:
    friend void MOVELINE(const Site& at);
    std::string_view name_;
    LevelKind kind_;
    unsigned line_ = 0;
    Level* outer_;
};

// Sets the current line of the innermost level to `at` (when it is an application
// routine): a routine marks a statement that calls no routine, such as a throw.
void MOVELINE(const Site& at);
// Name of level n counted from the innermost (0); empty beyond the outermost.
std::string_view PROCNAME(int n);
// Current line of level n counted from the innermost (0); 0 beyond the outermost.
unsigned PROCLINE(int n);

// The fixed name of an anonymous routine's level.
inline constexpr std::string_view kAnonymousName = "(BLOCK)";

}  // namespace cgi

// Opens the level of an application routine; `at` must be the routine's Site parameter.
#define CGI_ROUTINE(NAME, AT) ::cgi::Level cgi_level_(NAME, ::cgi::LevelKind::Routine, AT)