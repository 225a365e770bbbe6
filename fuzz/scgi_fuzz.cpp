// SCGI request headers on any bytes: parse_header under several limits
// (tests/support/scgi_cases.h) equals the plain reference's reading
// (tests/support/scgi_reference.h): the verdict, the header's size, the
// CONTENT_LENGTH value and every pair in order, each a view of the
// netstring. A whole header less its last byte is incomplete.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgi/io/scgi.h"
#include "property.h"
#include "support/framing.h"
#include "support/scgi_cases.h"
#include "support/scgi_reference.h"

namespace scgiref = testing_support::scgiref;
namespace framing = testing_support::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (std::size_t limit : testing_support::kScgiLimits) {
        bool inside = true;
        scgiref::Header got = framing::header(in, limit, &inside);
        scgiref::Header want = scgiref::header(in, limit);
        prop::check(inside, "a pair's view lies outside the netstring", in);
        if (!(got == want))
            prop::fail(
                "the header differs from the reference",
                "input " + testing_support::show(in) + " got " + scgiref::show(got) + " want " + scgiref::show(want));
        if (got.verdict != scgiref::Verdict::Done) continue;
        prop::check(cgi::scgi::parse_header(in.substr(0, got.size - 1), limit).status == cgi::scgi::Status::Incomplete,
                    "a whole header less its comma is not incomplete", in);
    }
    return 0;
}
