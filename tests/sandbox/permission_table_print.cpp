// Prints the README's permission table (tests/support/permission_table.h),
// between its markers, for scripts/permission-table.
#include <cstdio>

#include "support/permission_table.h"

int main() {
    std::string text = std::string(testing_support::kPermissionTableBegin) + testing_support::permission_table() +
                       std::string(testing_support::kPermissionTableEnd);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
