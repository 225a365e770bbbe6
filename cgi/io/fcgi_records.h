// FastCGI 1.0 records, read from and written into byte buffers: no
// descriptors, no state. The connection layer (cgi/io/fastcgi_scgi.h) frames
// every request and response with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cgi::fcgi {

// Record types (FastCGI 1.0, 8).
enum Type : unsigned char {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};
inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxContent = 65535;
inline constexpr std::uint16_t kResponder = 1;  // the only role served
inline constexpr unsigned char kKeepConn = 1;   // FCGI_KEEP_CONN in a begin record's flags
// protocolStatus of an end-request record (FastCGI 1.0, 5.5).
inline constexpr unsigned char kRequestComplete = 0, kCantMpxConn = 1, kOverloaded = 2, kUnknownRole = 3;

struct Record {
    unsigned char version = 0;
    unsigned char type = 0;
    std::uint16_t id = 0;      // 0: a management record
    std::string_view content;  // padding left out; a view into the buffer
};

// The first record of `buffer` (FastCGI 1.0, 3.3): `size` is its whole length
// (header, content and padding), 0 while the buffer holds only part of it.
// Any version byte is returned as read: the caller decides.
struct Parsed {
    Record record;
    std::size_t size = 0;
};
Parsed parse_record(std::string_view buffer);

// A begin-request body (FastCGI 1.0, 5.1); false unless it is 8 bytes.
struct Begin {
    std::uint16_t role = 0;
    unsigned char flags = 0;
};
bool parse_begin(std::string_view content, Begin* out);

// The name-value pairs of a params or get-values stream (FastCGI 1.0, 3.4),
// appended to `out` as views into `stream`; false when a length runs past
// the end (what came before it stays appended).
struct Pair {
    std::string_view name, value;
};
bool parse_pairs(std::string_view stream, std::vector<Pair>* out);

// Writes the 8-byte header of a record of `type` for request `id` with
// `length` bytes of content (at most kMaxContent) and `padding` bytes after them.
void put_header(unsigned char* at, unsigned char type, std::uint16_t id, std::size_t length, unsigned char padding = 0);
// Appends one name-value pair, lengths in the 1- or 4-byte form (FastCGI 1.0, 3.4).
void append_pair(std::string* out, std::string_view name, std::string_view value);
// Appends a whole end-request record (FastCGI 1.0, 5.5).
void append_end_request(std::string* out, std::uint16_t id, std::uint32_t app_status, unsigned char protocol_status);
// Appends the unknown-type record that answers a management record of `type` (FastCGI 1.0, 4.2).
void append_unknown_type(std::string* out, unsigned char type);
// Appends the get-values-result record answering the pairs of a get-values
// record (FastCGI 1.0, 4.1): FCGI_MAX_CONNS, FCGI_MAX_REQS and
// FCGI_MPXS_CONNS ("0") get their values, other names are left out.
void append_get_values_result(std::string* out, std::string_view get_values_content, std::size_t max_conns,
                              std::size_t max_reqs);

}  // namespace cgi::fcgi
