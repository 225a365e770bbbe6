// The program as the tests know it: where MAIN's statements stand in
// app/page.cpp, the contact address it was built with, and what the fault
// variant (cookie-report-fault) answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// SCRIPT_NAME of the program's runs, as a web server sets it.
inline constexpr std::string_view kScriptName = "/cgi-bin/cookie-report";
// The contact address the error page shows (the build's setting).
extern const std::string_view kContact;

// The line of app/page.cpp that holds `marker` (its first line that does);
// the call trace names it. A marker that is not there fails the test.
unsigned page_line(std::string_view marker);

// The fault variant's arguments for an operator failure before MAIN's step
// `step` (3 to 10), and what it answers then: the error page (SCRIPT_NAME
// being kScriptName), and the line for the server's error log.
std::vector<std::string> operator_fault(int step);
std::string operator_fault_page(int step);
std::string operator_fault_log(int step);

}  // namespace testing_support
