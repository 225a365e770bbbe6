// The factor every time bound of the tests is multiplied by, so that a bound
// follows the work a step does and a slow or busy machine can widen it:
// CGI_TEST_TIME_SCALE, a whole number of at least 1 (default 1; suite.cmake
// scales ctest's own limits by the same factor). A scaled bound is a hang
// check, never a speed goal: speed lives in bench/.
#pragma once

#include <chrono>

namespace testing_support {

// The factor from CGI_TEST_TIME_SCALE (1 when unset or not a whole number >= 1).
int time_scale();
// `bound` times the factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

}  // namespace testing_support
