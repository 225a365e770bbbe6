// Accept-Encoding on any bytes: the members PARSEACCEPTENCODING reads, each
// coding's weight (CODINGWEIGHT) and the coding CHOOSECODING picks from every
// order of gzip, br and zstd must equal the reference reading's
// (tests/support/accept_encoding_reference.h); a weight is never outside 0..1000.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request/acceptencoding.h"
#include "property.h"
#include "support/accept_encoding_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<cgi::AcceptedCoding> got = cgi::PARSEACCEPTENCODING(in);
    ref::Codings want = ref::accept_encoding(in);
    prop::check(got.size() == want.size(), "a different number of members than the reference", in);
    for (std::size_t i = 0; i < got.size(); ++i) {
        prop::check(got[i].coding == want[i].first, "a member's coding differs from the reference", in);
        prop::check(got[i].weight == want[i].second, "a member's weight differs from the reference", in);
        prop::check(got[i].weight >= 0 && got[i].weight <= 1000, "a weight outside 0..1000", in);
    }
    for (const char* c : {"gzip", "br", "zstd", "identity", "x-gzip", "compress"})
        prop::check(cgi::CODINGWEIGHT(got, c) == ref::coding_weight(want, c), "CODINGWEIGHT differs", in);
    std::vector<std::string> order = {"br", "gzip", "zstd"};
    do {
        std::vector<std::string_view> offered(order.begin(), order.end());
        prop::check(cgi::CHOOSECODING(in, offered) == ref::choose_coding(want, order), "CHOOSECODING differs", in);
    } while (std::next_permutation(order.begin(), order.end()));
    return 0;
}
