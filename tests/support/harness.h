// A program run through the test harness as a CGI child, in a folder of its
// own that holds the file UNO when one is given.
#pragma once

#include <optional>
#include <string>

#include "cgi/harness/harness.h"
#include "support/child.h"
#include "support/program.h"

namespace testing_support {

// `request` answered by the program `bin`, SCRIPT_NAME being kScriptName.
inline cgi::harness::TestResponse run_cgi(const std::string& bin, cgi::harness::TestRequest request,
                                          const std::optional<std::string>& uno = std::nullopt) {
    TempDir dir;
    if (uno) dir.write("UNO", *uno);
    request.script_name = std::string(kScriptName);
    request.cwd = dir.path();
    return cgi::harness::RUNCGI(bin, request);
}

}  // namespace testing_support
