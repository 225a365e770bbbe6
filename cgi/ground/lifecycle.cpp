#include "cgi/ground/lifecycle.h"

#include <cstddef>

namespace cgi::lifecycle {
namespace {

// A fixed list, filled before main: a handful of units at most, and no
// allocation while the static objects run. Constant-initialized (no guard to
// take at the first enlist) and, with a count of free places that starts
// above zero, in the initialized data: on the pages the C library's own start
// writes anyway, not on a zero page of its own that the first enlist would
// fault in twice (a read, then a write).
constexpr std::size_t kMostUnits = 32;
struct List {
    Steps steps[kMostUnits];
    std::size_t free = kMostUnits;
    std::size_t count() const { return kMostUnits - free; }
};
constinit List g_list{};

}  // namespace

bool enlist(Steps steps) {
    // More units than the list holds is a fault of the library's own build.
    if (g_list.free == 0) __builtin_trap();
    g_list.steps[kMostUnits - g_list.free--] = steps;
    return true;
}

void begin_request() {
    const List& l = g_list;
    for (std::size_t i = 0; i < l.count(); ++i) l.steps[i].forget();
}

void decoded_anew() {
    const List& l = g_list;
    for (std::size_t i = 0; i < l.count(); ++i)
        if (l.steps[i].decoded) l.steps[i].forget();
}

void end_request() {
    const List& l = g_list;
    for (std::size_t i = 0; i < l.count(); ++i) (l.steps[i].wipe ? l.steps[i].wipe : l.steps[i].forget)();
}

}  // namespace cgi::lifecycle
