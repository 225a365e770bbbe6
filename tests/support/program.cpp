/*
 * Searches app/page.cpp at test time for the line numbers MAIN's trace should show, and builds the
 * fault variant's expected page and log line from them.
 */
#include "support/program.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/page.h"

namespace testing_support {

const std::string_view kContact = COOKIE_REPORT_CONTACT;

unsigned page_line(std::string_view marker) {
    std::ifstream src(CGI_SOURCE_DIR "/app/page.cpp");
    std::string line;
    for (unsigned n = 1; std::getline(src, line); ++n)
        if (line.find(marker) != std::string::npos) return n;
    ADD_FAILURE() << marker << " not found in app/page.cpp";
    return 0;
}

namespace {
constexpr std::string_view kOperatorMessage = "Argument error + BASE[1081]";

// MAIN's level at the fault point of `step`: the join it executes there fails.
std::string fault_level(int step) {
    // The closing parenthesis belongs to the marker: without it, a search for step 1 would also
    // match step 10.
    return "MAIN(" + std::to_string(page_line("FAULT_POINT(" + std::to_string(step) + ")")) + ")";
}
}  // namespace

std::vector<std::string> operator_fault(int step) { return {std::to_string(step), "operator"}; }

std::string operator_fault_page(int step) {
    // The message holds no markup bytes, so its escaped form is the same text the log takes.
    return error_page(kScriptName, kOperatorMessage, {fault_level(step)}, kContact);
}

std::string operator_fault_log(int step) {
    return log_line("cookie-report-fault", kOperatorMessage, fault_level(step));
}

}  // namespace testing_support
