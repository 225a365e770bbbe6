// multipart/form-data splitter: the input is a media type, a NUL byte, then
// a body (without a NUL byte the media type is multipart/form-data with the
// boundary "b" and the whole input is the body). The media type's verdict and
// boundary must equal the reference's (tests/support/multipart_reference.h);
// the splitter's parts must be the reference's, one for one, each content
// the body's own bytes at its own place; and the same request through
// INITCGI, as a POST body on standard input, must give the reference's form
// table, lookups and files (or, for another media type, the & text table).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cgi/request/decode.h"
#include "cgi/request/multipart.h"
#include "env.h"
#include "property.h"
#include "support/multipart_reference.h"

namespace mpref = testing_support::mpref;

namespace {

void check_split(std::string_view body, const std::string& boundary, const std::vector<mpref::Part>& want) {
    std::string copy(body);
    const char* base = copy.data();
    std::size_t n = 0;
    cgi::multipart::split(std::span<char>(copy.data(), copy.size()), boundary, [&](const cgi::multipart::Part& p) {
        if (n >= want.size()) prop::fail("more parts than the reference", p.content);
        const mpref::Part& w = want[n++];
        prop::check(p.name == w.name, "part name differs from the reference", p.name);
        prop::check(p.has_filename == w.has_filename && p.filename == w.filename,
                    "file name differs from the reference", p.filename);
        prop::check(p.content_type == w.content_type, "part Content-Type differs from the reference", p.content_type);
        prop::check(p.content == w.content, "part content differs from the reference", p.content);
        // The content is a view of the body, its bytes untouched where they lie.
        prop::check(p.content.data() >= base && p.content.data() + p.content.size() <= base + copy.size(),
                    "part content is no view of the body");
        std::size_t at = static_cast<std::size_t>(p.content.data() - base);
        prop::check(body.substr(at, p.content.size()) == p.content, "part content changed in place", p.content);
    });
    prop::check(n == want.size(), "fewer parts than the reference", body);
}

void check_request(std::string_view body, bool form_data, const std::vector<mpref::Part>& parts) {
    ref::Pairs want = form_data ? mpref::form_of(parts) : ref::form_table(body);
    std::vector<mpref::File> want_files = form_data ? mpref::files_of(parts) : std::vector<mpref::File>{};
    // Lookups first, then the whole table.
    for (const auto& [name, value] : want) {
        prop::check(cgi::GETCGIVALUE(name) == value, "lookup of a form name", name);
        prop::check(cgi::GETCGIVALUE(ref::upper(name) + " ") == value, "lookup of an upper-cased name", name);
    }
    ref::Pairs have;
    for (const cgi::Entry& e : cgi::FORMTABLE()) have.emplace_back(std::string(e.name), std::string(e.value));
    if (have != want)
        prop::fail("form table differs from the reference", "got " + prop::show(have) + " want " + prop::show(want));
    std::vector<mpref::File> files;
    for (const cgi::FormFile& f : cgi::FORMFILES())
        files.push_back(
            {std::string(f.field), std::string(f.filename), std::string(f.content_type), std::string(f.content)});
    prop::check(files == want_files, "FORMFILES differs from the reference", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::MemFile stdin_file("multipart-body");
    static fuzzenv::Environment env;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view type = "multipart/form-data; boundary=b";
    std::string_view body = input;
    if (std::size_t z = input.find('\0'); z != std::string_view::npos) {
        type = input.substr(0, z);
        body = input.substr(z + 1);
    }

    bool form_data = cgi::multipart::is_form_data(type);
    prop::check(form_data == mpref::is_form_data(type), "multipart/form-data verdict differs from the reference", type);
    std::optional<std::string_view> boundary = cgi::multipart::boundary_of(type);
    std::optional<std::string> want_boundary = mpref::boundary_of(type);
    prop::check(boundary.has_value() == want_boundary.has_value() && (!boundary || *boundary == *want_boundary),
                "boundary differs from the reference", type);

    std::vector<mpref::Part> parts;
    if (want_boundary) {
        parts = mpref::split(body, *want_boundary);
        check_split(body, *want_boundary, parts);
    }

    stdin_file.fill(body);
    ::dup2(stdin_file.fd(), 0);  // shares the offset that fill() rewound
    env.set("REQUEST_METHOD", "POST");
    env.set("CONTENT_LENGTH", std::to_string(body.size()));
    env.set("CONTENT_TYPE", type);
    cgi::INITCGI("fuzz@example.org");
    check_request(body, form_data, form_data && want_boundary ? parts : std::vector<mpref::Part>{});
    return 0;
}
