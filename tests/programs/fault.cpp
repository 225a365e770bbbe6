// cookie-report-fault [STEP KIND]: the cookie report page with one failure
// injected before step STEP (3 to 10) of MAIN. KIND is "operator" (a text join
// with a missing operand, executed by MAIN itself), "file" (step 7 only:
// SENDFILE is given no file name), "memory" (memory exhausted, an
// unrecoverable end) or "crash" (a segmentation fault). As a CGI the fault comes from the arguments; as a
// FastCGI application it comes from each request's query string, "STEP+KIND"
// (anything else: no fault), so that one process can fail a request and serve
// the next. For tests only; never installed or served.
#include "app/fault.h"

#include <charconv>
#include <csignal>
#include <optional>
#include <string>

#include <unistd.h>

#include "app/page.h"
#include "cgi/builtins/platform.h"
#include "cgi/builtins/text.h"
#include "cgi/io/fastcgi_scgi.h"
#include "cgi/startup/run.h"

namespace fault {
namespace {
int g_step = 0;
Kind g_kind = Kind::None;

struct Armed {
    int step;
    Kind kind;
};

// A valid STEP and KIND, or nothing.
std::optional<Armed> parse(std::string_view step_text, std::string_view kind_text) {
    int step = 0;
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    if (ec != std::errc() || end != step_text.data() + step_text.size() || step < 3 || step > 10) return std::nullopt;
    Kind kind = kind_text == "operator" ? Kind::Operator
                : kind_text == "file"   ? Kind::File
                : kind_text == "memory" ? Kind::Memory
                : kind_text == "crash"  ? Kind::Crash
                                        : Kind::None;
    if (kind == Kind::None || (kind == Kind::File && step != 7)) return std::nullopt;
    return Armed{step, kind};
}

// The fault of this request, from the query string "STEP+KIND".
void arm_from_query() {
    std::string_view q = cgi::GETENV("QUERY_STRING");
    std::size_t plus = q.find('+');
    std::optional<Armed> a =
        plus == std::string_view::npos ? std::nullopt : parse(q.substr(0, plus), q.substr(plus + 1));
    arm(a ? a->step : 0, a ? a->kind : Kind::None);
}
}  // namespace

void arm(int step, Kind kind) {
    g_step = step;
    g_kind = kind;
}

void before_step(int step, const cgi::Site& at) {
    if (step != g_step) return;
    if (g_kind == Kind::Operator) (void)cgi::join({std::nullopt, "UNO"}, at);
    if (g_kind == Kind::Crash) std::raise(SIGSEGV);
    if (g_kind == Kind::Memory) {
        cgi::MOVELINE(at);
        std::string huge(std::size_t{1} << 46, 'x');
        (void)huge;
    }
}

cgi::Arg file_name(int step, std::string_view name) {
    if (g_kind == Kind::File && step == g_step) return std::nullopt;
    return name;
}
}  // namespace fault

int main(int argc, char** argv) {
    constexpr std::string_view usage =
        "usage: cookie-report-fault STEP operator|file|memory|crash (STEP 3 to 10; file: 7)\n"
        "       as a FastCGI application: no arguments, each request's query string STEP+KIND\n";
    if (argc == 1 && cgi::fastcgi_scgi::listening())
        return cgi::RUN(
            [] {
                fault::arm_from_query();
                MAIN();
            },
            {"UNO"});
    std::optional<fault::Armed> a = argc == 3 ? fault::parse(argv[1], argv[2]) : std::nullopt;
    if (!a) {
        (void)!::write(2, usage.data(), usage.size());
        return 2;
    }
    fault::arm(a->step, a->kind);
    return cgi::RUN([] { MAIN(); }, {"UNO"});
}
