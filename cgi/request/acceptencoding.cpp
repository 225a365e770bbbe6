/*
 * Parses an Accept-Encoding value into codings with weights and picks the offered coding the
 * client prefers. Weights are whole thousandths, so they compare exactly. A malformed member is
 * dropped alone and its neighbours still count.
 */
#include "cgi/request/acceptencoding.h"

#include "cgi/ground/http.h"

namespace cgi {
namespace {

// RFC 9110 12.4.2: qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ),
// in thousandths; -1 when `s` is none.
int qvalue(std::string_view s) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
    int whole = s[0] - '0';
    if (s.size() == 1) return whole * 1000;
    if (s[1] != '.' || s.size() > 5) return -1;
    int frac = 0, scale = 100;
    // "0.75" adds 7 * 100 and 5 * 10 for 750; after a leading 1 only zeros pass, so "1.001" is
    // refused.
    for (std::size_t i = 2; i < s.size(); ++i, scale /= 10) {
        if (s[i] < '0' || s[i] > '9' || (whole == 1 && s[i] != '0')) return -1;
        frac += (s[i] - '0') * scale;
    }
    return whole * 1000 + frac;
}

// One member between commas, OWS trimmed: a token, then at most one
// parameter, the weight (RFC 9110 12.5.3: OWS ";" OWS "q=" qvalue); false
// when it is malformed or empty.
bool member(std::string_view m, AcceptedCoding& out) {
    std::size_t i = http::token_end(m, 0);
    if (i == 0) return false;
    out.coding.clear();
    http::append_lower(out.coding, m.substr(0, i));
    out.weight = 1000;
    http::Parameter p;
    http::Step step = http::next_parameter(m, i, p);
    if (step == http::Step::End) return true;
    if (step != http::Step::Parameter || !http::equal_ci(p.name, "q")) return false;
    out.weight = qvalue(p.value);  // a quoted value is none
    return out.weight >= 0 && http::next_parameter(m, i, p) == http::Step::End;
}

}  // namespace

std::vector<AcceptedCoding> PARSEACCEPTENCODING(std::string_view value) {
    std::vector<AcceptedCoding> out;
    AcceptedCoding c;
    while (true) {
        std::size_t comma = value.find(',');
        if (member(http::trim_ows(value.substr(0, comma)), c)) out.push_back(c);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

// The first exact match wins over "*" wherever it stands: "*;q=0.5, gzip;q=0" gives gzip 0. Parsed
// names are lower case, so `coding` must be too.
int CODINGWEIGHT(const std::vector<AcceptedCoding>& accepted, std::string_view coding) {
    for (const AcceptedCoding& a : accepted)
        if (a.coding == coding || (coding == "gzip" && a.coding == "x-gzip")) return a.weight;
    for (const AcceptedCoding& a : accepted)
        if (a.coding == "*") return a.weight;
    return coding == "identity" ? 1000 : 0;
}

// The result views a string of `offered` or a literal, so the offered characters must outlive it.
std::string_view CHOOSECODING(std::string_view value, std::span<const std::string_view> offered) {
    std::vector<AcceptedCoding> accepted = PARSEACCEPTENCODING(value);
    std::string_view best = "identity";
    int best_weight = 0;
    for (std::string_view c : offered) {
        int w = CODINGWEIGHT(accepted, c);
        // Strictly greater: a tie keeps the earlier offer, and weight 0 is never chosen.
        if (w > best_weight) {
            best = c;
            best_weight = w;
        }
    }
    if (best_weight == 0) return "identity";
    bool identity_named = false;
    for (const AcceptedCoding& a : accepted)
        if (a.coding == "identity" || a.coding == "*") identity_named = true;
    // Identity's default of 1000 must not beat a listed coding: "gzip;q=0.5" alone picks gzip, but
    // adding "identity;q=0.8" picks identity.
    if (identity_named && CODINGWEIGHT(accepted, "identity") > best_weight) return "identity";
    return best;
}

}  // namespace cgi
