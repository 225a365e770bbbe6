// FastCGI records on any bytes. The input is read as a stream of records, one
// record at a time as a connection reads them: each record equals the plain
// reference's (tests/support/fcgi_reference.h), its content a view of the
// bytes after its header, and each content read as a params stream, as a
// begin-request body and as a get-values record agrees with the reference
// too. The whole input, read as one params stream, gives the reference's
// pairs, and those pairs written again with append_pair give the
// reference's bytes and read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/io/fcgi_records.h"
#include "property.h"
#include "support/fcgi_reference.h"
#include "support/framing.h"

namespace fcgiref = testing_support::fcgiref;
namespace framing = testing_support::framing;

namespace {

void check_pairs(std::string_view stream) {
    bool inside = true;
    fcgiref::PairsRead got = framing::pairs(stream, &inside);
    prop::check(inside, "a pair's view lies outside the stream, or the pairs before were lost", stream);
    prop::check(got == fcgiref::pairs(stream), "the pairs differ from the reference", stream);
    if (!got.ok || got.pairs.size() > 64) return;
    std::string again;
    for (const auto& [name, value] : got.pairs) cgi::fcgi::append_pair(&again, name, value);
    std::string want;
    for (const auto& [name, value] : got.pairs) want += fcgiref::pair_bytes(name, value);
    prop::check(again == want, "append_pair's bytes differ from the reference", stream);
    prop::check(fcgiref::pairs(again) == got, "the pairs written again read back otherwise", stream);
}

void check_content(std::string_view content) {
    check_pairs(content);
    prop::check(framing::begin(content) == fcgiref::begin(content), "parse_begin differs from the reference", content);
    for (std::size_t conns : {std::size_t{1}, std::size_t{SIZE_MAX}}) {
        std::string got;
        cgi::fcgi::append_get_values_result(&got, content, conns, 16);
        prop::check(got == fcgiref::get_values_result(content, conns, 16),
                    "the get-values answer differs from the reference", content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view rest = in;
    for (;;) {
        bool inside = true;
        std::optional<fcgiref::Record> got = framing::record(rest, &inside);
        prop::check(got == fcgiref::record(rest), "a record differs from the reference", rest);
        if (!got) break;
        prop::check(inside && got->size >= 8, "a record's content is no view of its bytes", rest);
        check_content(rest.substr(8, got->content.size()));
        rest.remove_prefix(got->size);
    }
    check_pairs(in);
    return 0;
}
