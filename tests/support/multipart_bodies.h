// Generated multipart/form-data bodies (RFC 7578) of an exact size, for the
// decoding benchmark: one file beside a text field, many text fields, and a
// file whose content is one near-boundary after another. The same size and
// kind always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace multipart_bodies {

struct Body {
    std::string content_type;    // CONTENT_TYPE, boundary included
    std::string text;            // the body, exactly the size asked for
    std::size_t fields = 0;      // parts without a file name
    std::size_t files = 0;       // parts with one
    std::size_t file_bytes = 0;  // the files' content, all together
};

// Deterministic bytes (xorshift64), the same on every machine.
class Bytes {
public:
    unsigned char next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<unsigned char>(state_ >> 24);
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

namespace detail {

inline Body start(std::string_view boundary) {
    Body b;
    b.content_type = "multipart/form-data; boundary=" + std::string(boundary);
    return b;
}

inline std::string field_head(std::string_view boundary, std::string_view name) {
    return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"\r\n\r\n";
}

inline std::string file_head(std::string_view boundary, std::string_view name, std::string_view filename,
                             std::string_view type) {
    return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
}

inline std::string close(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

// A file part whose content fills the body to `size` bytes with fill(n, out).
template <class Fill>
Body one_file_part(std::size_t size, std::string_view boundary, std::string prefix, std::string_view filename,
                   Fill fill) {
    Body b = start(boundary);
    std::string head = prefix + file_head(boundary, "file", filename, "application/octet-stream");
    std::string tail = close(boundary);
    std::size_t n = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    b.text.reserve(head.size() + n + tail.size());
    b.text = head;
    fill(n, b.text);
    b.text += tail;
    b.files = 1;
    b.file_bytes = n;
    return b;
}

}  // namespace detail

// A text field "note" and one file "file" (datos.bin): random bytes with a
// line break ("\r\n", "\r\n--" now and then) every few hundred bytes, as a
// binary upload has; a browser-like boundary.
inline Body one_file(std::size_t size) {
    constexpr std::string_view boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string prefix = detail::field_head(boundary, "note") + "hola\r\n";
    Body b = detail::one_file_part(size, boundary, prefix, "datos.bin", [](std::size_t n, std::string& out) {
        Bytes rng;
        std::size_t end = out.size() + n;
        while (out.size() < end) {
            unsigned char c = rng.next();
            if (c == '\r' && out.size() + 4 <= end && rng.next() < 16) {
                out += rng.next() < 128 ? "\r\n--" : "\r\n";
                continue;
            }
            out.push_back(static_cast<char>(c));
        }
        out.resize(end);
    });
    b.fields = 1;
    return b;
}

// `count` text fields f0, f1, ... of equal length (the last takes what is
// left), values of letters, blanks and an occasional line break.
inline Body many_fields(std::size_t size, std::size_t count = 1000) {
    constexpr std::string_view boundary = "------------------------d74496d66958873e";
    Body b = detail::start(boundary);
    std::string tail = detail::close(boundary);
    std::size_t framing = tail.size();
    for (std::size_t i = 0; i < count; ++i)
        framing += detail::field_head(boundary, "f" + std::to_string(i)).size() + (i ? 2 : 0);
    std::size_t room = size > framing ? size - framing : 0;
    Bytes rng;
    b.text.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) b.text += "\r\n";
        b.text += detail::field_head(boundary, "f" + std::to_string(i));
        std::size_t len = i + 1 < count ? room / count : room - (count - 1) * (room / count);
        for (std::size_t k = 0; k < len; ++k) {
            unsigned char c = rng.next();
            b.text.push_back(c < 8 && k + 1 < len ? '\r' : c < 40 ? ' ' : static_cast<char>('a' + c % 26));
            if (b.text.back() == '\r') b.text.push_back('\n'), ++k;
        }
    }
    b.text += tail;
    b.fields = count;
    return b;
}

// One file whose content is "\r\n--bounda" over and over: each repeat starts
// like the delimiter ("\r\n--boundary-4f1c2a9e") and turns away ten bytes in.
inline Body near_boundaries(std::size_t size) {
    constexpr std::string_view boundary = "boundary-4f1c2a9e";
    return detail::one_file_part(size, boundary, "", "casi.bin", [](std::size_t n, std::string& out) {
        constexpr std::string_view near = "\r\n--bounda";
        std::size_t end = out.size() + n;
        while (out.size() + near.size() <= end) out += near;
        out.append(near.substr(0, end - out.size()));
    });
}

}  // namespace multipart_bodies
