// The reference multipart/form-data splitter: the plainest form of the rules
// in cgi/request/multipart.h, that the tests and the fuzz target hold the library
// against. Slow on purpose: every position of the body is tried for a
// delimiter, and every value is built as a new string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/reference.h"

namespace testing_support::mpref {

using testing_support::ref::upper;

struct Part {
    std::string name;
    std::string filename;
    bool has_filename = false;
    std::string content_type;
    std::string content;
};

// One file of FORMFILES, as strings.
struct File {
    std::string field, filename, content_type, content;
    bool operator==(const File&) const = default;
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool same_upper(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

inline std::string trim_ws(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_ws(s[a])) ++a;
    while (b > a && is_ws(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// A parameter as found: attribute, value (quoted strings with escapes still
// in) and whether it was quoted.
struct Param {
    std::string attr, value;
    bool quoted = false;
};

// The leading word (up to ';' or white space, after leading white space) and
// the parameters after it.
inline std::pair<std::string, std::vector<Param>> parse_field(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && is_ws(v[i])) ++i;
    std::string word;
    while (i < v.size() && v[i] != ';' && !is_ws(v[i])) word += v[i++];
    std::vector<Param> params;
    while (i < v.size()) {
        if (is_ws(v[i])) {
            ++i;
            continue;
        }
        if (v[i] != ';') {  // junk up to the next ';'
            ++i;
            continue;
        }
        ++i;
        while (i < v.size() && is_ws(v[i])) ++i;
        Param p;
        while (i < v.size() && v[i] != '=' && v[i] != ';' && !is_ws(v[i])) p.attr += v[i++];
        while (i < v.size() && is_ws(v[i])) ++i;
        if (i == v.size() || v[i] != '=') continue;
        ++i;
        while (i < v.size() && is_ws(v[i])) ++i;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                if (v[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (v[i] == '\\') {
                    if (i + 1 >= v.size()) break;
                    p.value += v[i++];
                }
                p.value += v[i++];
            }
            if (!closed) break;  // an unclosed quote ends the parameters
            p.quoted = true;
        } else {
            while (i < v.size() && v[i] != ';' && !is_ws(v[i])) p.value += v[i++];
        }
        params.push_back(p);
    }
    return {word, params};
}

// The first parameter named `attr` (any case).
inline const Param* find_param(const std::vector<Param>& params, std::string_view attr) {
    for (const Param& p : params)
        if (same_upper(p.attr, attr)) return &p;
    return nullptr;
}

// "\"" and "\\" stand for the byte escaped; other backslashes stay.
inline std::string unquote(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
        out += raw[i];
    }
    return out;
}

inline bool is_form_data(std::string_view content_type) {
    return same_upper(parse_field(content_type).first, "multipart/form-data");
}

inline std::optional<std::string> boundary_of(std::string_view content_type) {
    const std::vector<Param> params = parse_field(content_type).second;
    const Param* p = find_param(params, "boundary");
    if (!p || p->value.empty() || p->value.size() > 70 || p->value.back() == ' ') return std::nullopt;
    const std::string bchars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=? ";
    for (char c : p->value)
        if (bchars.find(c) == std::string::npos) return std::nullopt;
    return p->value;
}

inline constexpr std::size_t kNoDelimiter = std::string::npos;
inline constexpr std::size_t kClose = std::string::npos - 1;

// Is there a dash-boundary at `j` that ends a delimiter? Gives where the next
// part starts, kClose for the close delimiter, kNoDelimiter for none.
inline std::size_t delimiter_at(std::string_view body, std::size_t j, std::string_view boundary) {
    std::string dash = "--" + std::string(boundary);
    std::string_view rest = body.substr(j);
    if (rest.starts_with(dash + "--")) return kClose;
    if (!rest.starts_with(dash)) return kNoDelimiter;
    std::size_t k = j + dash.size();
    while (k < body.size() && (body[k] == ' ' || body[k] == '\t')) ++k;
    if (body.substr(k).starts_with("\r\n")) return k + 2;
    return kNoDelimiter;
}

// The named parts of a complete form-data part's bytes, or nothing.
inline std::optional<Part> read_part(std::string_view whole) {
    std::string headers, content;
    if (whole.starts_with("\r\n")) {
        content = whole.substr(2);
    } else {
        std::size_t blank = whole.find("\r\n\r\n");
        if (blank == std::string_view::npos) return std::nullopt;
        headers = whole.substr(0, blank + 2);
        content = whole.substr(blank + 4);
    }
    // Lines, then fields: a line starting with a blank or a tab joins the one before.
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < headers.size()) {
        std::size_t e = headers.find("\r\n", i);
        std::string line = headers.substr(i, e - i);
        if (!fields.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            fields.back() += "\r\n" + line;
        else
            fields.push_back(line);
        i = e + 2;
    }
    std::optional<std::string> disposition, type;
    for (const std::string& f : fields) {
        std::size_t colon = f.find(':');
        if (colon == std::string::npos) continue;
        std::string name = f.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (!disposition && same_upper(name, "content-disposition"))
            disposition = f.substr(colon + 1);
        else if (!type && same_upper(name, "content-type"))
            type = f.substr(colon + 1);
    }
    if (!disposition) return std::nullopt;
    auto [word, params] = parse_field(*disposition);
    if (!same_upper(word, "form-data")) return std::nullopt;
    const Param* name = find_param(params, "name");
    if (!name) return std::nullopt;
    Part part;
    part.name = name->quoted ? unquote(name->value) : name->value;
    if (const Param* file = find_param(params, "filename")) {
        part.has_filename = true;
        part.filename = file->quoted ? unquote(file->value) : file->value;
    }
    part.content_type = type ? trim_ws(*type) : std::string();
    part.content = content;
    return part;
}

// The complete named parts of `body`, in order.
inline std::vector<Part> split(std::string_view body, std::string_view boundary) {
    std::vector<Part> out;
    if (boundary.empty()) return out;
    // The first delimiter: at the start, or after any CRLF.
    std::size_t next = delimiter_at(body, 0, boundary);
    for (std::size_t i = 0; next == kNoDelimiter && i + 2 <= body.size(); ++i)
        if (body.substr(i).starts_with("\r\n")) next = delimiter_at(body, i + 2, boundary);
    while (next != kNoDelimiter && next != kClose) {
        std::size_t start = next;
        next = kNoDelimiter;
        for (std::size_t i = start; i + 2 <= body.size(); ++i) {
            if (!body.substr(i).starts_with("\r\n")) continue;
            next = delimiter_at(body, i + 2, boundary);
            if (next == kNoDelimiter) continue;
            if (std::optional<Part> p = read_part(body.substr(start, i - start))) out.push_back(*p);
            break;
        }
    }
    return out;
}

// The form table the parts make: names without trailing blanks, the first of
// a name (ignoring ASCII case) kept.
inline testing_support::ref::Pairs form_of(const std::vector<Part>& parts) {
    testing_support::ref::Pairs out;
    for (const Part& p : parts) {
        std::string name = testing_support::ref::rtrim(p.name);
        bool seen = false;
        for (const auto& [n, v] : out) seen = seen || same_upper(n, name);
        if (!seen) out.emplace_back(name, p.content);
    }
    return out;
}

// The files the parts make: every part with a filename, in order.
inline std::vector<File> files_of(const std::vector<Part>& parts) {
    std::vector<File> out;
    for (const Part& p : parts)
        if (p.has_filename) out.push_back({p.name, p.filename, p.content_type, p.content});
    return out;
}

}  // namespace testing_support::mpref
