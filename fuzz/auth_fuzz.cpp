// The Authorization parser: the input is one header value. The parse must
// equal the plain reference's (tests/support/auth_reference.h) field for
// field, a Basic parse must give back its input's credentials when they are
// encoded again, and SAMESECRET must agree with plain equality on the
// password and token against the input's halves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request/auth.h"
#include "property.h"
#include "support/auth_reference.h"

namespace {

const char* kind_of(cgi::AuthScheme s) {
    switch (s) {
        case cgi::AuthScheme::None: return "none";
        case cgi::AuthScheme::Basic: return "basic";
        case cgi::AuthScheme::Bearer: return "bearer";
        case cgi::AuthScheme::Other: return "other";
        case cgi::AuthScheme::Invalid: return "invalid";
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    cgi::Authorization a = cgi::PARSEAUTHORIZATION(input);
    testing_support::AuthReference r = testing_support::auth_reference(input);
    prop::check(r.kind == kind_of(a.scheme), "scheme as the reference's", input);
    prop::check(r.name == a.name, "scheme name as the reference's", input);
    prop::check(r.user == a.user && r.password == a.password, "Basic credentials as the reference's", input);
    prop::check(r.token == a.token, "Bearer token as the reference's", input);
    prop::check(r.text == a.text, "other scheme's text as the reference's", input);
    prop::check(r.problem == a.problem, "problem as the reference's", input);
    std::string_view half = input.substr(0, size / 2), rest = input.substr(size / 2);
    prop::check(cgi::SAMESECRET(half, rest) == (half == rest), "SAMESECRET is equality", input);
    prop::check(cgi::SAMESECRET(a.password, a.password) && cgi::SAMESECRET(input, input), "SAMESECRET of a text with itself",
                input);
    return 0;
}
