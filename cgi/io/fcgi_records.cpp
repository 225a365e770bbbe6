/*
 * Turns received bytes into views of FastCGI records and name-value pairs, and appends finished
 * records to a caller's string. On the way in, parse_record cuts one record off the front of a
 * buffer, and its content then goes to parse_begin or, once a stream is collected, to parse_pairs.
 * What they return points into the input, so that buffer must stay unchanged while the results are
 * in use. On the way out, the appenders share put_header for the 8 header bytes.
 */
#include "cgi/io/fcgi_records.h"

#include "cgi/ground/bytes_internal.h"

namespace cgi::fcgi {
namespace {

// Goes through unsigned char because a plain char may be signed: 0x80 would turn negative and
// spoil the shifts and comparisons built on it.
inline unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// One length of a name-value pair at `*pos`: a byte below 128 is the length
// itself; a byte with the high bit starts four bytes, big-endian, whose 31 low
// bits are the length. False when the stream ends inside it.
inline bool read_length(std::string_view s, std::size_t* pos, std::size_t* length) {
    // Works on a copy, so that a failed read leaves `*pos` where it was.
    std::size_t p = *pos;
    if (p >= s.size()) return false;
    unsigned b0 = byte_at(s, p);
    if (b0 < 0x80) {
        *length = b0;
        *pos = p + 1;
        return true;
    }
    // The four bytes include b0. 80 00 01 2C reads as 300: the high bit is masked off, then 1 *
    // 256 + 44.
    if (s.size() - p < 4) return false;
    *length = (static_cast<std::size_t>(b0 & 0x7f) << 24) | (static_cast<std::size_t>(byte_at(s, p + 1)) << 16) |
              (static_cast<std::size_t>(byte_at(s, p + 2)) << 8) | byte_at(s, p + 3);
    *pos = p + 4;
    return true;
}

// The inverse of read_length: 127 takes one byte, 300 becomes 80 00 01 2C. `n` must be below 2^31,
// as the top bit marks the long form.
void append_length(std::string* out, std::size_t n) {
    if (n < 0x80) {
        out->push_back(static_cast<char>(n));
        return;
    }
    const char b[4] = {static_cast<char>(((n >> 24) & 0x7f) | 0x80), static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    out->append(b, 4);
}

// Appends the 8-byte header to `out` (no padding follows the records written here).
void append_header(std::string* out, unsigned char type, std::uint16_t id, std::size_t length) {
    unsigned char h[kHeaderSize];
    put_header(h, type, id, length);
    out->append(reinterpret_cast<const char*>(h), kHeaderSize);
}

}  // namespace

Parsed parse_record(std::string_view buffer) {
    Parsed p;
    if (buffer.size() < kHeaderSize) return p;
    const std::size_t length = (byte_at(buffer, 4) << 8) | byte_at(buffer, 5);
    // The padding counts towards the size but not the content: a length of 5 with 3 bytes of
    // padding gives 16, so the caller steps over the padding to the next header.
    const std::size_t whole = kHeaderSize + length + byte_at(buffer, 6);
    if (whole > buffer.size()) return p;
    p.record.version = static_cast<unsigned char>(buffer[0]);
    p.record.type = static_cast<unsigned char>(buffer[1]);
    p.record.id = static_cast<std::uint16_t>((byte_at(buffer, 2) << 8) | byte_at(buffer, 3));
    p.record.content = buffer.substr(kHeaderSize, length);
    p.size = whole;
    return p;
}

bool parse_begin(std::string_view content, Begin* out) {
    if (content.size() != 8) return false;
    out->role = static_cast<std::uint16_t>((byte_at(content, 0) << 8) | byte_at(content, 1));
    out->flags = static_cast<unsigned char>(content[2]);
    return true;
}

bool parse_pairs(std::string_view stream, std::vector<Pair>* out) {
    std::size_t pos = 0;
    // An empty stream is valid and adds no pair.
    while (pos < stream.size()) {
        std::size_t name_length = 0, value_length = 0;
        if (!read_length(stream, &pos, &name_length) || !read_length(stream, &pos, &value_length)) return false;
        // Compared with what is left, so that lengths near 2^31 cannot wrap.
        const std::size_t left = stream.size() - pos;
        // The first test keeps the subtraction in the second from wrapping. With 10 bytes left and
        // a name of 4, a value of 7 is refused because only 6 remain.
        if (name_length > left || value_length > left - name_length) return false;
        out->push_back({stream.substr(pos, name_length), stream.substr(pos + name_length, value_length)});
        pos += name_length + value_length;
    }
    return true;
}

// `at` needs room for 8 bytes. The length is stored high byte first, 300 as 01 2C; above 65535 the
// upper bits would be lost and the reader would look for the next header in the wrong place.
void put_header(unsigned char* at, unsigned char type, std::uint16_t id, std::size_t length, unsigned char padding) {
    at[0] = kVersion;
    at[1] = type;
    at[2] = static_cast<unsigned char>(id >> 8);
    at[3] = static_cast<unsigned char>(id & 0xff);
    at[4] = static_cast<unsigned char>((length >> 8) & 0xff);
    at[5] = static_cast<unsigned char>(length & 0xff);
    at[6] = padding;
    at[7] = 0;
}

void append_pair(std::string* out, std::string_view name, std::string_view value) {
    append_length(out, name.size());
    append_length(out, value.size());
    out->append(name);
    out->append(value);
}

void append_end_request(std::string* out, std::uint16_t id, std::uint32_t app_status, unsigned char protocol_status) {
    append_header(out, kEndRequest, id, 8);
    // The application status goes big-endian into the first four bytes, the protocol status into
    // the fifth; the last three are reserved and zero.
    const char body[8] = {static_cast<char>(app_status >> 24),
                          static_cast<char>((app_status >> 16) & 0xff),
                          static_cast<char>((app_status >> 8) & 0xff),
                          static_cast<char>(app_status & 0xff),
                          static_cast<char>(protocol_status),
                          0,
                          0,
                          0};
    out->append(body, 8);
}

void append_unknown_type(std::string* out, unsigned char type) {
    // Id 0 marks the answer as a management record, belonging to no request.
    append_header(out, kUnknownType, 0, 8);
    const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    out->append(body, 8);
}

void append_get_values_result(std::string* out, std::string_view get_values_content, std::size_t max_conns,
                              std::size_t max_reqs) {
    // Each known name is answered once, in the order first asked, so that the
    // answer stays far below kMaxContent however often a name repeats. The
    // pairs read before a broken length are answered.
    std::vector<Pair> asked;
    parse_pairs(get_values_content, &asked);
    // Room for the 20 digits of the largest 64-bit value.
    char conns_buf[24], reqs_buf[24];
    const std::string_view conns = bytes::decimal_into(conns_buf, max_conns);
    const std::string_view reqs = bytes::decimal_into(reqs_buf, max_reqs);
    // An offset, not a pointer, since the appends may move the string's storage. The header's
    // place is held with zeros and filled in at the end, when the length is known: FCGI_MPXS_CONNS
    // alone gives 1 + 1 + 15 + 1 = 18 bytes of content.
    const std::size_t start = out->size();
    out->append(kHeaderSize, '\0');
    bool said_conns = false, said_reqs = false, said_mpxs = false;
    for (const Pair& p : asked) {
        if (p.name == "FCGI_MAX_CONNS" && !said_conns) {
            append_pair(out, p.name, conns);
            said_conns = true;
        } else if (p.name == "FCGI_MAX_REQS" && !said_reqs) {
            append_pair(out, p.name, reqs);
            said_reqs = true;
        } else if (p.name == "FCGI_MPXS_CONNS" && !said_mpxs) {
            append_pair(out, p.name, "0");
            said_mpxs = true;
        }
    }
    put_header(reinterpret_cast<unsigned char*>(out->data() + start), kGetValuesResult, 0,
               out->size() - start - kHeaderSize);
}

}  // namespace cgi::fcgi
