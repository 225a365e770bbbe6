// The cookie report page: the program's request handler.
#pragma once

#include <string_view>

#include "cgi/ground/trace.h"

namespace page {
// One reported cookie: the name looked up and the label written before its value.
struct Row {
    std::string_view cookie;
    std::string_view label;
};
// The rows in the order they are written. The cookie named VISTAS is shown as
// "VISITAS: "; both session cookies share a label.
inline constexpr Row kRows[] = {
    {"CONTADOR", "CONTADOR: "},   {"VISTAS", "VISITAS: "}, {"fendur", "fendur: "},
    {"ASPSESSIONID", "SESION: "}, {"HPID", "SESION: "},
};
}  // namespace page

// Answers the request with the "uso de cookies" page and ends the process.
[[noreturn]] void MAIN(cgi::Site at = cgi::Site::current());
