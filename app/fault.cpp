// cookie-report-fault STEP KIND: the cookie report page with one failure
// injected before step STEP (3 to 10) of MAIN. KIND is "operator" (a text join
// with a missing operand, executed by MAIN itself) or "file" (step 7 only:
// SENDFILE is given no file name). For tests only; never installed or served.
#include "app/fault.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <unistd.h>

#include "app/page.h"
#include "cgi/failure.h"
#include "cgi/run.h"
#include "cgi/text.h"

namespace fault {
namespace {
int g_step = 0;
Kind g_kind = Kind::None;
}  // namespace

void arm(int step, Kind kind) {
    g_step = step;
    g_kind = kind;
}

void before_step(int step, const cgi::Site& at) {
    if (g_kind == Kind::Operator && step == g_step) (void)cgi::join({std::nullopt, "UNO"}, at);
}

cgi::Arg file_name(int step, std::string_view name) {
    if (g_kind == Kind::File && step == g_step) return std::nullopt;
    return name;
}
}  // namespace fault

int main(int argc, char** argv) {
    constexpr std::string_view usage = "usage: cookie-report-fault STEP operator|file (STEP 3 to 10; file: 7)\n";
    if (argc != 3) {
        (void)!::write(2, usage.data(), usage.size());
        return 2;
    }
    int step = std::atoi(argv[1]);
    fault::Kind kind = std::strcmp(argv[2], "operator") == 0 ? fault::Kind::Operator
                       : std::strcmp(argv[2], "file") == 0   ? fault::Kind::File
                                                             : fault::Kind::None;
    if (step < 3 || step > 10 || kind == fault::Kind::None || (kind == fault::Kind::File && step != 7)) {
        (void)!::write(2, usage.data(), usage.size());
        return 2;
    }
    fault::arm(step, kind);
    return cgi::RUN([] { MAIN(); });
}
