// The reference reading and writing of FastCGI 1.0 records (sections 3.3,
// 3.4, 4.1, 5.1, 5.5) that the tests and the fuzz target hold
// cgi/io/fcgi_records against: one byte at a time, every field a new string,
// no shared code with the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace testing_support::fcgiref {

// The byte at `i` as 0..255, or -1 past the end.
inline long at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }

struct Record {
    int version = 0, type = 0;
    long id = 0;
    std::string content;
    std::size_t size = 0;  // header + content + padding
    bool operator==(const Record&) const = default;
};

// The first record, or nothing while any of its bytes is missing.
inline std::optional<Record> record(std::string_view s) {
    if (s.size() < 8) return std::nullopt;
    Record r;
    r.version = static_cast<int>(at(s, 0));
    r.type = static_cast<int>(at(s, 1));
    r.id = at(s, 2) * 256 + at(s, 3);
    long content_length = at(s, 4) * 256 + at(s, 5);
    long padding = at(s, 6);
    // The record's last byte first, so that a long record's prefixes cost nothing.
    if (content_length + padding > 0 && at(s, static_cast<std::size_t>(8 + content_length + padding - 1)) < 0)
        return std::nullopt;
    for (long i = 0; i < content_length; ++i)
        r.content.push_back(static_cast<char>(at(s, 8 + static_cast<std::size_t>(i))));
    r.size = static_cast<std::size_t>(8 + content_length + padding);
    return r;
}

// The 8 bytes of a record header.
inline std::string header(int type, long id, long length, int padding = 0) {
    std::string h;
    for (long b :
         {1L, static_cast<long>(type), id / 256, id % 256, length / 256, length % 256, static_cast<long>(padding), 0L})
        h.push_back(static_cast<char>(b));
    return h;
}

// A whole record: header, content, `padding` zero bytes.
inline std::string record_bytes(int type, long id, std::string_view content, int padding = 0) {
    return header(type, id, static_cast<long>(content.size()), padding) + std::string(content) +
           std::string(static_cast<std::size_t>(padding), '\0');
}

struct PairsRead {
    bool ok = true;  // false: a length ran past the end
    Pairs pairs;     // those read before
    bool operator==(const PairsRead&) const = default;
};

// One length at `*i`: a first byte below 128 is the length; otherwise it and
// the next three bytes, high bit cleared, read big-endian. -1 past the end.
inline long long read_length(std::string_view s, std::size_t* i) {
    long b0 = at(s, *i);
    if (b0 < 0) return -1;
    if (b0 < 128) {
        *i += 1;
        return b0;
    }
    long long n = b0 - 128;
    for (std::size_t k = 1; k < 4; ++k) {
        long b = at(s, *i + k);
        if (b < 0) return -1;
        n = n * 256 + b;
    }
    *i += 4;
    return n;
}

inline PairsRead pairs(std::string_view s) {
    PairsRead out;
    std::size_t i = 0;
    while (i < s.size()) {
        long long name_length = read_length(s, &i);
        long long value_length = name_length < 0 ? -1 : read_length(s, &i);
        if (value_length < 0) {
            out.ok = false;
            return out;
        }
        std::string name, value;
        for (long long k = 0; k < name_length; ++k, ++i) {
            if (i >= s.size()) {
                out.ok = false;
                return out;
            }
            name.push_back(s[i]);
        }
        for (long long k = 0; k < value_length; ++k, ++i) {
            if (i >= s.size()) {
                out.ok = false;
                return out;
            }
            value.push_back(s[i]);
        }
        out.pairs.emplace_back(name, value);
    }
    return out;
}

// A length: one byte below 128, else four with the high bit set.
inline std::string length_bytes(std::size_t n) {
    if (n < 128) return std::string(1, static_cast<char>(n));
    std::string out;
    out.push_back(static_cast<char>(128 + (n >> 24) % 128));
    out.push_back(static_cast<char>((n >> 16) % 256));
    out.push_back(static_cast<char>((n >> 8) % 256));
    out.push_back(static_cast<char>(n % 256));
    return out;
}

inline std::string pair_bytes(std::string_view name, std::string_view value) {
    return length_bytes(name.size()) + length_bytes(value.size()) + std::string(name) + std::string(value);
}

// The begin-request body's role and flags, or nothing unless 8 bytes.
struct Begin {
    long role = 0;
    int flags = 0;
    bool operator==(const Begin&) const = default;
};
inline std::optional<Begin> begin(std::string_view content) {
    if (content.size() != 8) return std::nullopt;
    return Begin{at(content, 0) * 256 + at(content, 1), static_cast<int>(at(content, 2))};
}

// The whole answer to a get-values record's content: the known names, each
// once, where first asked, with their values; the pairs before a broken
// length count.
inline std::string get_values_result(std::string_view asked, std::size_t max_conns, std::size_t max_reqs) {
    std::string content;
    std::vector<std::string> said;
    for (const auto& [name, value] : pairs(asked).pairs) {
        std::string answer;
        if (name == "FCGI_MAX_CONNS")
            answer = std::to_string(max_conns);
        else if (name == "FCGI_MAX_REQS")
            answer = std::to_string(max_reqs);
        else if (name == "FCGI_MPXS_CONNS")
            answer = "0";
        else
            continue;
        bool again = false;
        for (const std::string& n : said) again = again || n == name;
        if (again) continue;
        said.push_back(name);
        content += pair_bytes(name, answer);
    }
    return record_bytes(10, 0, content);
}

inline std::string end_request(long id, std::uint32_t app_status, int protocol_status) {
    std::string body;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((app_status >> shift) % 256));
    body.push_back(static_cast<char>(protocol_status));
    body += std::string(3, '\0');
    return record_bytes(3, id, body);
}

inline std::string unknown_type(int type) {
    return record_bytes(11, 0, std::string(1, static_cast<char>(type)) + std::string(7, '\0'));
}

}  // namespace testing_support::fcgiref
