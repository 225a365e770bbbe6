/*
 * Reads the factor from the environment once, on first use, and multiplies time bounds by it.
 */
#include "support/time_scale.h"

#include <cstdlib>
#include <string_view>

namespace testing_support {

int time_scale() {
    static const int factor = [] {
        const char* v = std::getenv("CGI_TEST_TIME_SCALE");
        if (v == nullptr || *v == '\0') return 1;
        int n = 0;
        for (char c : std::string_view(v)) {
            // Tested before the digit is added, so 10009 is the largest factor; 10010 falls back
            // to 1.
            if (c < '0' || c > '9' || n > 1000) return 1;
            n = n * 10 + (c - '0');
        }
        return n >= 1 ? n : 1;
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) { return bound * time_scale(); }

}  // namespace testing_support
