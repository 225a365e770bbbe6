// Fault injection for the test-only program cookie-report-fault.
#pragma once

#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace fault {
enum class Kind { None, Operator, File, Memory, Crash };
// The step of MAIN before which the failure is raised, and its kind.
void arm(int step, Kind kind);
// Before step `step`: an operator failure executes a "+" with a missing operand
// at `at`; a memory failure asks for more memory than any machine has; a crash
// is a segmentation fault.
void before_step(int step, const cgi::Site& at);
// The file name for SENDFILE at step `step`: missing when a file failure is armed.
cgi::Arg file_name(int step, std::string_view name);
}  // namespace fault
