#include "cgi/response/negotiate.h"

#include <cstddef>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/response/header.h"

namespace cgi {

namespace {

// The grammar (RFC 9110 5.6, 8.3.1, 12.4.2, 12.5.1), as this parser reads it:
//
//   Accept      = #( media-range [ weight ] )   members split at commas
//   media-range = ( "*/*" / type "/" "*" / type "/" subtype ) parameters
//   parameters  = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
//   weight      = OWS ";" OWS "q=" qvalue       the first parameter named q, any case
//   qvalue      = "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3"0" ]
//
// Members are split at the commas outside quoted strings; a quote opens at
// any '"' and closes at the next '"' not escaped by '\', so a member with an
// unclosed quote runs to the end of the field. Parameters after the weight
// are the extensions of RFC 7231: they must be well-formed and are ignored.
// Type, subtype and parameter names compare ignoring ASCII case; parameter
// values compare once unquoted, ignoring ASCII case too (charset, the usual
// one, is case-insensitive).

// The member that starts at `pos`; `pos` moves past the comma that ends it.
std::string_view next_member(std::string_view field, std::size_t& pos) {
    std::size_t start = pos, i = http::find_unquoted(field, pos, ',');
    pos = i < field.size() ? i + 1 : i;
    return field.substr(start, i - start);
}

// The thousandths of a qvalue, or -1 when `v` is none.
int qvalue(std::string_view v) {
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    if (v.size() == 1) return (v[0] - '0') * 1000;
    if (v[1] != '.' || v.size() > 5) return -1;
    int q = (v[0] - '0') * 1000, scale = 100;
    for (std::size_t i = 2; i < v.size(); ++i, scale /= 10) {
        if (v[i] < '0' || v[i] > '9') return -1;
        q += (v[i] - '0') * scale;
    }
    return q <= 1000 ? q : -1;
}

// Parses one member (or an offer), OWS around it allowed; false when malformed.
// `weighted` tells whether a weight was written.
bool parse_range(std::string_view m, MediaRange& r, bool& weighted) {
    std::size_t i = http::skip_ows(m, 0);
    std::size_t e = http::token_end(m, i);
    if (e == i || e == m.size() || m[e] != '/') return false;
    r.type = m.substr(i, e - i);
    i = e + 1;
    e = http::token_end(m, i);
    if (e == i) return false;
    r.subtype = m.substr(i, e - i);
    if (r.type == "*" && r.subtype != "*") return false;
    const std::size_t params_start = e;
    std::size_t params_end = e;
    r.count = 0;
    r.weight = 1000;
    weighted = false;
    i = e;
    http::Parameter p;
    for (http::Step step; (step = http::next_parameter(m, i, p)) != http::Step::End;) {
        if (step == http::Step::Empty) continue;
        if (step == http::Step::Malformed) return false;
        bool quoted = p.value.front() == '"';
        // qdtext and the bytes a quoted-pair may escape: no control byte but HTAB.
        if (quoted && !http::is_field_text(p.value)) return false;
        if (!weighted && http::equal_ci(p.name, "q")) {
            int q = quoted ? -1 : qvalue(p.value);
            if (q < 0) return false;
            r.weight = static_cast<unsigned>(q);
            weighted = true;
        } else if (!weighted) {
            ++r.count;
            params_end = static_cast<std::size_t>(p.value.data() + p.value.size() - m.data());
        }
    }
    r.params = m.substr(params_start, params_end - params_start);
    return true;
}

// The next parameter of a well-formed `params` text from `i`; false at its end.
bool next_param(std::string_view params, std::size_t& i, http::Parameter& p) {
    for (http::Step step; (step = http::next_parameter(params, i, p)) != http::Step::End;)
        if (step == http::Step::Parameter) return true;
    return false;
}

// Are two well-formed parameter values equal once unquoted, ignoring ASCII case?
bool same_value(std::string_view a, std::string_view b) {
    auto unquote = [](std::string_view v) {
        if (v.front() != '"') return std::string(v);
        std::string out;
        http::append_unquoted(out, v);
        return out;
    };
    return http::equal_ci(unquote(a), unquote(b));
}

// Does every parameter of the range stand in the offer with an equal value?
bool params_match(std::string_view range_params, std::string_view offer_params) {
    std::size_t i = 0;
    http::Parameter want;
    while (next_param(range_params, i, want)) {
        bool found = false;
        std::size_t k = 0;
        http::Parameter have;
        while (!found && next_param(offer_params, k, have))
            found = http::equal_ci(want.name, have.name) && same_value(want.value, have.value);
        if (!found) return false;
    }
    return true;
}

// How specific a range is: its level (0 */*, 1 type/*, 2 type/subtype), then its parameters.
struct Rank {
    unsigned level = 0, count = 0;
    bool above(const Rank& o) const { return level != o.level ? level > o.level : count > o.count; }
};

// Does range `r` match the offer `o`? Sets its rank when it does.
bool matches(const MediaRange& r, const MediaRange& o, Rank& rank) {
    if (r.type == "*") {
        rank.level = 0;
    } else {
        if (!http::equal_ci(r.type, o.type)) return false;
        if (r.subtype == "*") {
            rank.level = 1;
        } else {
            if (!http::equal_ci(r.subtype, o.subtype)) return false;
            rank.level = 2;
        }
    }
    rank.count = r.count;
    return r.count == 0 || params_match(r.params, o.params);
}

// An offer is a media type: a type and subtype, neither "*", with parameters and no weight.
bool parse_offer(std::string_view text, MediaRange& o) {
    bool weighted = false;
    if (text.empty() || http::is_ows(text.front()) || http::is_ows(text.back())) return false;
    return parse_range(text, o, weighted) && !weighted && o.type != "*" && o.subtype != "*";
}

struct OfferState {
    MediaRange type;
    bool valid = false;
    bool matched = false;
    Rank rank;
    unsigned weight = 0;
};

// Weighs every offer against the field's members in one pass over the field.
void weigh(std::string_view field, std::span<OfferState> offers) {
    bool any_member = false;
    std::size_t pos = 0;
    while (pos < field.size()) {
        std::string_view m = next_member(field, pos);
        MediaRange r;
        bool weighted;
        if (!parse_range(m, r, weighted)) continue;
        any_member = true;
        for (OfferState& o : offers) {
            Rank rank;
            if (!o.valid || !matches(r, o.type, rank)) continue;
            if (!o.matched || rank.above(o.rank)) {
                o.matched = true;
                o.rank = rank;
                o.weight = r.weight;
            }
        }
    }
    for (OfferState& o : offers)
        if (!any_member) o.weight = o.valid ? 1000 : 0;
}

}  // namespace

std::vector<MediaRange> PARSEACCEPT(std::string_view field) {
    std::vector<MediaRange> out;
    std::size_t pos = 0;
    while (pos < field.size()) {
        std::string_view m = next_member(field, pos);
        MediaRange r;
        bool weighted;
        if (parse_range(m, r, weighted)) out.push_back(r);
    }
    return out;
}

unsigned ACCEPTWEIGHT(std::string_view field, std::string_view offer) {
    OfferState o;
    o.valid = parse_offer(offer, o.type);
    weigh(field, std::span<OfferState>(&o, 1));
    return o.weight;
}

int CHOOSETYPE(std::string_view field, std::span<const std::string_view> offers) {
    std::vector<OfferState> state(offers.size());
    for (std::size_t k = 0; k < offers.size(); ++k) state[k].valid = parse_offer(offers[k], state[k].type);
    weigh(field, state);
    int best = kNotAcceptable;
    unsigned best_weight = 0;
    for (std::size_t k = 0; k < state.size(); ++k) {
        if (state[k].weight > best_weight) {
            best = static_cast<int>(k);
            best_weight = state[k].weight;
        }
    }
    return best;
}

int ACCEPTEDTYPE(std::initializer_list<std::string_view> offers, Site at) {
    CGI_BUILTIN("ACCEPTEDTYPE", at);
    MediaRange o;
    for (std::string_view offer : offers)
        if (!parse_offer(offer, o))
            RAISE({.GenCode = kGenArgument, .SubCode = kSubAcceptOffer, .Operation = "ACCEPTEDTYPE"});
    return CHOOSETYPE(GETENV("HTTP_ACCEPT"), std::span<const std::string_view>(offers.begin(), offers.size()));
}

int NEGOTIATE(std::initializer_list<std::string_view> offers, Site at) {
    CGI_BUILTIN("NEGOTIATE", at);
    int chosen = ACCEPTEDTYPE(offers);
    ADDHEADER("Vary", "Accept");
    return chosen;
}

}  // namespace cgi
