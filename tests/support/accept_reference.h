// The reference Accept chooser (RFC 9110 12.5.1): the plainest reading of the
// rules cgi/response/negotiate.h states, which the tests and the fuzz target
// hold the library against. Written for clarity, not speed: the field is cut
// into members, each member into pieces at its semicolons, and every piece
// checked on its own; each offer is weighed by listing every range that
// matches it and taking the most specific.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::accept_ref {

inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

inline bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

inline std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
}

inline std::string trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Cuts `s` at every `sep` outside quoted strings. A quote opens at any '"'
// and closes at the next '"'; inside one, '\' takes the byte after it along.
inline std::vector<std::string> cut(std::string_view s, char sep) {
    std::vector<std::string> parts(1);
    bool quoted = false, escaped = false;
    for (char c : s) {
        if (escaped) {
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == sep) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(c);
    }
    return parts;
}

// The text a well-formed quoted string stands for, or nothing when `s` is not exactly one.
inline std::optional<std::string> unquote(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    std::string out;
    auto allowed = [](unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e) || c >= 0x80; };
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 2 >= s.size()) return std::nullopt;  // the closing quote would be escaped
            c = static_cast<unsigned char>(s[++i]);
        }
        if (!allowed(c)) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// A qvalue's thousandths: "0", "1", or one of them, a dot and up to three digits (only zeros after "1.").
inline std::optional<unsigned> qvalue(std::string_view s) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
    std::string digits;
    if (s.size() > 1) {
        if (s[1] != '.') return std::nullopt;
        digits = std::string(s.substr(2));
    }
    if (digits.size() > 3) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    while (digits.size() < 3) digits.push_back('0');
    unsigned q = (s[0] == '1' ? 1000u : 0u) + static_cast<unsigned>(std::stoul(digits));
    if (q > 1000) return std::nullopt;
    return q;
}

using Params = std::vector<std::pair<std::string, std::string>>;  // names and values lower-cased, values unquoted

struct Range {
    std::string type, subtype;  // as written
    Params params;              // before the weight
    unsigned weight = 1000;
    bool weighted = false;  // a weight was written
};

// The parameters of ";"-separated pieces (empty ones skipped), or nothing when one is malformed.
// Given `weight`, the first parameter named q is the weight and the ones after it are left out.
inline std::optional<Params> parameters(const std::vector<std::string>& pieces, std::size_t from,
                                        std::optional<unsigned>* weight = nullptr) {
    Params out;
    bool seen_q = false;
    for (std::size_t k = from; k < pieces.size(); ++k) {
        std::string piece = trim(pieces[k]);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        if (eq == std::string::npos || !is_token(piece.substr(0, eq))) return std::nullopt;
        std::string name = piece.substr(0, eq), raw = piece.substr(eq + 1);
        std::optional<std::string> value = is_token(raw) ? std::optional<std::string>(raw) : unquote(raw);
        if (!value) return std::nullopt;
        if (weight && !seen_q && lower(name) == "q") {
            seen_q = true;
            *weight = is_token(raw) ? qvalue(raw) : std::nullopt;
            if (!*weight) return std::nullopt;
        } else if (!seen_q) {
            out.emplace_back(lower(name), lower(*value));
        }
    }
    return out;
}

// One member, or nothing when it is malformed.
inline std::optional<Range> parse_member(std::string_view member) {
    std::vector<std::string> pieces = cut(trim(member), ';');
    std::string head = trim(pieces[0]);
    std::size_t slash = head.find('/');
    if (slash == std::string::npos) return std::nullopt;
    Range r;
    r.type = head.substr(0, slash);
    r.subtype = head.substr(slash + 1);
    if (!is_token(r.type) || !is_token(r.subtype)) return std::nullopt;
    if (r.type == "*" && r.subtype != "*") return std::nullopt;
    std::optional<unsigned> weight;
    std::optional<Params> params = parameters(pieces, 1, &weight);
    if (!params) return std::nullopt;
    r.params = *params;
    r.weighted = weight.has_value();
    r.weight = weight.value_or(1000);
    return r;
}

// The parameters of a range's `params` view as the library gives it.
inline Params params_of(std::string_view view) { return parameters(cut(view, ';'), 0).value_or(Params{{"?", "?"}}); }

// The field's well-formed members in order.
inline std::vector<Range> parse(std::string_view field) {
    std::vector<Range> out;
    std::vector<std::string> members = cut(field, ',');
    // A field that ends in a comma has no member after it; an empty field none at all.
    for (const std::string& m : members)
        if (std::optional<Range> r = parse_member(m)) out.push_back(*r);
    return out;
}

// An offer: a member with no weight, no OWS around it, neither type nor subtype "*".
inline std::optional<Range> parse_offer(std::string_view offer) {
    if (offer.empty() || is_ows(offer.front()) || is_ows(offer.back())) return std::nullopt;
    if (cut(offer, ',').size() != 1) return std::nullopt;
    std::optional<Range> r = parse_member(offer);
    if (!r || r->weighted || r->type == "*" || r->subtype == "*") return std::nullopt;
    return r;
}

// The weight the field gives the offer.
inline unsigned weight(std::string_view field, std::string_view offer) {
    std::optional<Range> o = parse_offer(offer);
    if (!o) return 0;
    std::vector<Range> ranges = parse(field);
    if (ranges.empty()) return 1000;
    // Every matching range with its specificity: (level, parameters, position).
    struct Match {
        int level;
        std::size_t count, index;
    };
    std::vector<Match> found;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        int level;
        if (r.type == "*")
            level = 0;
        else if (lower(r.type) != lower(o->type))
            continue;
        else if (r.subtype == "*")
            level = 1;
        else if (lower(r.subtype) != lower(o->subtype))
            continue;
        else
            level = 2;
        bool all = true;
        for (const auto& p : r.params) {
            bool in_offer = false;
            for (const auto& q : o->params) in_offer = in_offer || p == q;
            all = all && in_offer;
        }
        if (all) found.push_back({level, r.params.size(), i});
    }
    if (found.empty()) return 0;
    Match best = found[0];
    for (const Match& m : found)
        if (m.level > best.level || (m.level == best.level && m.count > best.count)) best = m;
    return ranges[best.index].weight;
}

// Index of the offer of highest weight above 0, the first among equals; -1 when none.
inline int choose(std::string_view field, const std::vector<std::string_view>& offers) {
    int best = -1;
    unsigned best_weight = 0;
    for (std::size_t k = 0; k < offers.size(); ++k) {
        unsigned w = weight(field, offers[k]);
        if (w > best_weight) {
            best = static_cast<int>(k);
            best_weight = w;
        }
    }
    return best;
}

}  // namespace testing_support::accept_ref
