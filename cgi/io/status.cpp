/*
 * Builds the status page's body from the counts and census passed in, as text lines or one JSON
 * object, and holds the string helpers that cut a request's path and read the format from a query.
 * Nothing is kept between calls. Within page() a local flag passes through the put_number calls,
 * so the first one opens the JSON object and later ones lead with a comma; page() itself closes
 * the object after the path.
 */
#include "cgi/io/status_internal.h"

#include <cstdio>

namespace cgi::status {
namespace {

// Appends `name` unescaped, so it must need no JSON escaping.
void put_number(std::string* out, std::string_view name, std::uint64_t value, bool json, bool& first) {
    if (json) {
        out->append(first ? "{" : ",");
        out->push_back('"');
        out->append(name);
        out->append("\":");
    } else {
        out->append(name);
        out->append(": ");
    }
    out->append(std::to_string(value));
    if (!json) out->push_back('\n');
    first = false;
}

// A JSON string's content: quote, backslash and every byte outside printable
// ASCII escaped, so that any path (not UTF-8 among them) stays valid JSON.
void put_json_text(std::string* out, std::string_view text) {
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out->append(hex);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

std::string page(const Counts& counts, const Census& census, std::int64_t now_ms, bool json) {
    std::string out;
    bool first = true;
    // A clock not past the start gives 0, so the cast below never wraps; 2999 ms gives 2.
    const std::int64_t up = now_ms > counts.started_ms ? (now_ms - counts.started_ms) / 1000 : 0;
    put_number(&out, "uptime_s", static_cast<std::uint64_t>(up), json, first);
    put_number(&out, "requests", counts.requests, json, first);
    put_number(&out, "connections", census.connections, json, first);
    put_number(&out, "idle", census.idle, json, first);
    put_number(&out, "receiving", census.receiving, json, first);
    put_number(&out, "ready", census.ready, json, first);
    put_number(&out, "sending", census.sending, json, first);
    put_number(&out, "bytes_held", census.bytes_held, json, first);
    put_number(&out, "bytes_held_max_per_connection", census.bytes_held_max, json, first);
    put_number(&out, "refused_cap", counts.refused_cap, json, first);
    put_number(&out, "refused_budget", counts.refused_budget, json, first);
    put_number(&out, "timed_out_receiving", counts.timed_out_receiving, json, first);
    put_number(&out, "timed_out_sending", counts.timed_out_sending, json, first);
    put_number(&out, "slow_requests", counts.slow_requests, json, first);
    put_number(&out, "slowest_ms", static_cast<std::uint64_t>(counts.slowest_ms), json, first);
    if (json) {
        out.append(",\"slowest_path\":\"");
        put_json_text(&out, counts.slowest_path);
        out.append("\"}\n");
    } else {
        // The path as received, less what would end its line.
        out.append("slowest_path: ");
        for (char c : counts.slowest_path) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
        out.push_back('\n');
    }
    return out;
}

std::string request_path(std::string_view request_uri, std::string_view script_name, std::string_view path_info) {
    // Without a "?" find returns npos and substr keeps the whole string.
    if (!request_uri.empty()) return std::string(request_uri.substr(0, request_uri.find('?')));
    std::string path(script_name);
    path.append(path_info);
    return path;
}

bool wants_json(std::string_view query) {
    while (true) {
        std::size_t amp = query.find('&');
        // The value after "json=" is not looked at, so "json=0" also asks for JSON, while "jsonp"
        // does not.
        if (query.substr(0, amp) == "json" || query.substr(0, amp).starts_with("json=")) return true;
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace cgi::status
