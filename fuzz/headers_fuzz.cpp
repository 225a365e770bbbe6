// Headers and cookies as sent: the input up to its first NUL is the Cookie
// header, each later NUL-separated segment a header name. COOKIES must equal
// the reference split (tests/support/fields_reference.h); each name, given a
// value under the variable the reference maps it to, must read that value
// through HEADER.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request/decode.h"
#include "cgi/request/fields.h"
#include "cgi/request/variables.h"
#include "env.h"
#include "property.h"
#include "support/fields_reference.h"

namespace fref = testing_support::fref;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::Environment env;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> segments = prop::split_nul(input);

    env.set("REQUEST_METHOD", "GET");
    env.set("HTTP_COOKIE", segments[0]);
    cgi::INITCGI("fuzz@example.org");
    std::vector<fref::CookieRef> got;
    for (const cgi::RequestCookie& c : cgi::COOKIES())
        got.push_back({std::string(c.name), std::string(c.raw), std::string(c.value)});
    prop::check(got == fref::cookies(segments[0]), "cookies differ from the reference", segments[0]);
    for (const fref::CookieRef& c : got) {
        std::optional<cgi::RequestCookie> f = cgi::FINDCOOKIE(c.name);
        prop::check(f && f->name == c.name, "FINDCOOKIE misses a cookie", c.name);
    }

    for (std::size_t i = 1; i < segments.size() && i < 8; ++i) {
        const std::string& name = segments[i];
        // Names holding "=" cannot be environment variables.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        std::string var = fref::header_variable(name);
        env.set(var, "v" + std::to_string(i));
        prop::check(cgi::HEADER(name) == "v" + std::to_string(i), "HEADER misses its variable", name);
        env.unset(var);
        prop::check(cgi::HEADER(name).empty(), "HEADER finds an unset variable", name);
    }
    return 0;
}
