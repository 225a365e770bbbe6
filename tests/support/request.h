// Sets the request's environment variables for the duration of a scope.
#pragma once

#include <cstdlib>

namespace testing_support {

// REQUEST_METHOD, CONTENT_LENGTH, QUERY_STRING and HTTP_COOKIE as given
// (nullptr: unset); all four unset again when the scope ends.
class Request {
public:
    Request(const char* method, const char* length, const char* query, const char* cookie) {
        const char* values[] = {method, length, query, cookie};
        for (int i = 0; i < 4; ++i) {
            if (values[i])
                ::setenv(kVars[i], values[i], 1);
            else
                ::unsetenv(kVars[i]);
        }
    }
    ~Request() {
        for (const char* v : kVars) ::unsetenv(v);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

private:
    static constexpr const char* kVars[] = {"REQUEST_METHOD", "CONTENT_LENGTH", "QUERY_STRING", "HTTP_COOKIE"};
};

}  // namespace testing_support
