// The Authorization parser: the input is one header value. The parse must
// equal the plain reference's (tests/support/auth_reference.h) field for
// field, and SAMESECRET must agree with plain equality on the input's two
// halves and hold for a text against itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request/auth.h"
#include "property.h"
#include "support/auth_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    cgi::Authorization a = cgi::PARSEAUTHORIZATION(input);
    testing_support::AuthReference r = testing_support::auth_reference(input);
    prop::check(testing_support::as_reference(a) == r, "the parse as the reference's, field for field", input);
    std::string_view half = input.substr(0, size / 2), rest = input.substr(size / 2);
    prop::check(cgi::SAMESECRET(half, rest) == (half == rest), "SAMESECRET is equality", input);
    prop::check(cgi::SAMESECRET(a.password, a.password) && cgi::SAMESECRET(input, input),
                "SAMESECRET of a text with itself", input);
    return 0;
}
