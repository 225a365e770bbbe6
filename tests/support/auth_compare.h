// The library's Authorization parse in the reference's terms, so a test and
// the fuzz target compare the two in one expression.
#pragma once

#include "cgi/request/auth.h"
#include "support/auth_reference.h"

namespace testing_support {

inline const char* auth_kind(cgi::AuthScheme s) {
    switch (s) {
        case cgi::AuthScheme::None:
            return "none";
        case cgi::AuthScheme::Basic:
            return "basic";
        case cgi::AuthScheme::Bearer:
            return "bearer";
        case cgi::AuthScheme::Other:
            return "other";
        case cgi::AuthScheme::Invalid:
            return "invalid";
    }
    return "?";
}

inline AuthReference as_reference(const cgi::Authorization& a) {
    return {auth_kind(a.scheme), a.name, a.user, a.password, a.token, a.text, a.problem};
}

}  // namespace testing_support
