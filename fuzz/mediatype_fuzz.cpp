// Content-Type: any bytes as a media type. PARSEMEDIATYPE must equal the
// plain reference (tests/support/fields_reference.h), which cuts the text at
// ";" outside quoted strings first; a valid result's essence is lower-case
// "type/subtype" of tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request/variables.h"
#include "property.h"
#include "support/fields_reference.h"

namespace fref = testing_support::fref;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    cgi::MediaType got = cgi::PARSEMEDIATYPE(input);
    fref::MediaRef want = fref::media_type(input);
    prop::check(got.valid == want.valid, "validity differs", input);
    prop::check(got.essence == want.essence, "essence differs", input);
    prop::check(got.charset == want.charset, "charset differs", input);
    prop::check(got.boundary == want.boundary, "boundary differs", input);
    fref::Pairs params(got.parameters.begin(), got.parameters.end());
    prop::check(params == want.parameters, "parameters differ",
                "got " + prop::show(params) + " want " + prop::show(want.parameters));
    prop::check(got.essence == fref::lower(got.essence), "essence not lower-cased", got.essence);
    return 0;
}
