// Sets the request's environment variables for the duration of a scope.
#pragma once

#include <cstdlib>

namespace testing_support {

// REQUEST_METHOD, CONTENT_LENGTH, QUERY_STRING, HTTP_COOKIE and CONTENT_TYPE
// as given (nullptr: unset; an inherited multipart type would change how a
// body decodes); all unset again when the scope ends.
class Request {
public:
    Request(const char* method, const char* length, const char* query, const char* cookie,
            const char* content_type = nullptr) {
        const char* values[] = {method, length, query, cookie, content_type};
        for (int i = 0; i < 5; ++i) {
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
    static constexpr const char* kVars[] = {"REQUEST_METHOD", "CONTENT_LENGTH", "QUERY_STRING", "HTTP_COOKIE",
                                            "CONTENT_TYPE"};
};

}  // namespace testing_support
