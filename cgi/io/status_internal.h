// The connection layer's status page (as PHP-FPM's pm.status_path gives its
// users) and the counts behind it. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cgi::status {

// What the connection layer counted since the process started.
struct Counts {
    std::int64_t started_ms = 0;            // the monotonic clock at start-up
    std::uint64_t requests = 0;             // requests run (the status page's own included)
    std::uint64_t refused_cap = 0;          // connections closed at the connection cap
    std::uint64_t refused_budget = 0;       // requests answered 503 at the receive budget
    std::uint64_t timed_out_receiving = 0;  // requests answered 408 at the receive deadline
    std::uint64_t timed_out_sending = 0;    // answers cut at the send deadline
    std::uint64_t slow_requests = 0;        // requests that ran past the slow-request limit
    std::int64_t slowest_ms = 0;
    std::string slowest_path;
};

// The connections as they are now.
struct Census {
    std::size_t connections = 0, idle = 0, receiving = 0, ready = 0, sending = 0;
    std::size_t bytes_held = 0;      // the bytes the connections hold, buffers' room included
    std::size_t bytes_held_max = 0;  // the most one connection holds
};

// The page's body: one "name: value" line per count, or (`json`) one JSON
// object (RFC 8259) with the same names.
std::string page(const Counts& counts, const Census& census, std::int64_t now_ms, bool json);
// A request's path for the status page and the log: REQUEST_URI up to its
// "?", or SCRIPT_NAME and PATH_INFO when there is no REQUEST_URI.
std::string request_path(std::string_view request_uri, std::string_view script_name, std::string_view path_info);
// Does a query string ask for JSON ("json" as one of its &-separated parts)?
bool wants_json(std::string_view query);

}  // namespace cgi::status
