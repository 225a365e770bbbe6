// What cgi/io/fcgi_records and cgi/io/scgi return, in the terms of the plain
// references (fcgi_reference.h, scgi_reference.h), for the unit tests and the
// fuzz targets to compare. Each also says whether every view it was given
// lies inside the bytes read (`inside`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/io/fcgi_records.h"
#include "cgi/io/scgi.h"
#include "support/fcgi_reference.h"
#include "support/scgi_reference.h"

namespace testing_support::framing {

inline bool within(std::string_view v, std::string_view in) {
    return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size());
}

// parse_record; its content must be the bytes after the header.
inline std::optional<fcgiref::Record> record(std::string_view in, bool* inside) {
    cgi::fcgi::Parsed p = cgi::fcgi::parse_record(in);
    if (p.size == 0) return std::nullopt;
    *inside = p.record.content.data() == in.data() + 8 && p.size <= in.size();
    return fcgiref::Record{p.record.version, p.record.type, p.record.id, std::string(p.record.content), p.size};
}

// parse_pairs onto a list already holding one pair, which must stay first.
inline fcgiref::PairsRead pairs(std::string_view in, bool* inside) {
    std::vector<cgi::fcgi::Pair> got{{"kept", "before"}};
    fcgiref::PairsRead out;
    out.ok = cgi::fcgi::parse_pairs(in, &got);
    *inside = got.front().name == "kept" && got.front().value == "before";
    for (std::size_t i = 1; i < got.size(); ++i) {
        *inside = *inside && within(got[i].name, in) && within(got[i].value, in);
        out.pairs.emplace_back(got[i].name, got[i].value);
    }
    return out;
}

inline std::optional<fcgiref::Begin> begin(std::string_view content) {
    cgi::fcgi::Begin b;
    if (!cgi::fcgi::parse_begin(content, &b)) return std::nullopt;
    return fcgiref::Begin{b.role, b.flags};
}

// parse_header; every name and value must lie inside the netstring.
inline scgiref::Header header(std::string_view in, std::size_t max_length, bool* inside) {
    cgi::scgi::Header h = cgi::scgi::parse_header(in, max_length);
    scgiref::Header out;
    out.verdict = h.status == cgi::scgi::Status::Done  ? scgiref::Verdict::Done
                  : h.status == cgi::scgi::Status::Bad ? scgiref::Verdict::Bad
                                                       : scgiref::Verdict::Incomplete;
    out.size = h.size;
    out.content_length = h.content_length;
    *inside = h.size <= in.size();
    for (const cgi::fcgi::Pair& p : h.pairs) {
        *inside = *inside && within(p.name, in.substr(0, h.size)) && within(p.value, in.substr(0, h.size));
        out.pairs.emplace_back(p.name, p.value);
    }
    return out;
}

}  // namespace testing_support::framing
