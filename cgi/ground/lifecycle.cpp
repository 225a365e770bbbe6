#include "cgi/ground/lifecycle.h"

#include <cstddef>

namespace cgi::lifecycle {
namespace {

// A fixed list, filled before main: a handful of units at most, and no
// allocation while the static objects run.
constexpr std::size_t kMostUnits = 32;
struct List {
    Steps steps[kMostUnits];
    std::size_t count = 0;
};

List& list() {
    static List l;
    return l;
}

}  // namespace

bool enlist(Steps steps) {
    List& l = list();
    // More units than the list holds is a fault of the library's own build.
    if (l.count == kMostUnits) __builtin_trap();
    l.steps[l.count++] = steps;
    return true;
}

void begin_request() {
    const List& l = list();
    for (std::size_t i = 0; i < l.count; ++i) l.steps[i].forget();
}

void decoded_anew() {
    const List& l = list();
    for (std::size_t i = 0; i < l.count; ++i)
        if (l.steps[i].decoded) l.steps[i].forget();
}

void end_request() {
    const List& l = list();
    for (std::size_t i = 0; i < l.count; ++i) (l.steps[i].wipe ? l.steps[i].wipe : l.steps[i].forget)();
}

}  // namespace cgi::lifecycle
