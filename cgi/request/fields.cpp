/*
 * Turns the current request into tables of pairs and a list of cookies, each decoded the first
 * time it is asked for and kept in g_kept with a flag that it is built. Lookups reach the pairs
 * through query_table, body_table and form_table, which pass through kept(), where everything is
 * dropped while there is no request. The form table is layered on the other two, and the typed
 * readers take the first value of a name from it and hand the text to PARSEINT or PARSEDECIMAL.
 * The parsers report bad text through a Reason beside the fallback; bounds in the wrong order
 * raise instead.
 */
#include "cgi/request/fields.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/scan.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"
#include "cgi/request/fields_internal.h"
#include "cgi/request/pairs.h"
#include "cgi/request/table.h"

namespace cgi {

namespace {

// What this unit decoded of the current request; built piece by piece as
// asked for, dropped when INITCGI decodes another request.
struct Kept {
    Table query, body, form;
    // Separate flags, because an empty table is a valid result: without them a request with no
    // pairs would be decoded again at every call.
    bool query_built = false, body_built = false, form_built = false;
    // The views in `cookies` point into this string, so a Kept that holds cookies must not be
    // copied or moved elsewhere, and the string must not reallocate.
    std::string cookie_bytes;  // the header, then the decoded values
    std::vector<RequestCookie> cookies;
    bool cookies_built = false;
};

Kept g_kept;

Kept& kept() {
    // Before INITCGI, and after forget_request, there is no request.
    if (!CONTACTADDRESS()) g_kept = Kept();
    return g_kept;
}

bool has_body() { return CONTACTADDRESS() && form_from_body(); }

const Table& query_table() {
    Kept& k = kept();
    if (!k.query_built) {
        // Without a body the kept form text is the query string.
        std::string_view query;
        // With a body the kept form text is the body's, so the query has to come from the
        // environment, with its line ends stripped here.
        if (CONTACTADDRESS())
            query = form_from_body() ? bytes::strip_line_ends(GETENV("QUERY_STRING")) : kept_form_text();
        decode_urlencoded(k.query, query);
        k.query_built = true;
    }
    return k.query;
}

const Table& body_table() {
    Kept& k = kept();
    if (!k.body_built) {
        if (kept_multipart()) {
            std::span<const Entry> parts = kept_parts();
            // No room for bytes is asked for: names and values are added as views, with nothing
            // decoded into the table.
            k.body.prepare(0, parts.size(), Table::Keep::All);
            for (const Entry& e : parts) k.body.add_view(e.name, e.value);
            k.body.finish();
        } else if (has_body()) {
            decode_urlencoded(k.body, kept_form_text());
        }
        k.body_built = true;
    }
    return k.body;
}

// Picks the cheapest table that gives the right pairs: the query's without a body, the body's
// without a query, else a joined one. Body pairs go in first, so body "a=1" with query "a=2&b=3"
// gives a=1, a=2, b=3, and first_value("a") is "1".
const Table& form_table() {
    if (!has_body()) return query_table();
    const Table& body = body_table();
    const Table& query = query_table();
    // Without a query the form is the body.
    if (query.list().empty()) return body;
    Kept& k = kept();
    if (!k.form_built) {
        k.form.prepare(0, body.list().size() + query.list().size(), Table::Keep::All);
        for (const Entry& e : body.list()) k.form.add_view(e.name, e.value);
        for (const Entry& e : query.list()) k.form.add_view(e.name, e.value);
        k.form.finish();
        k.form_built = true;
    }
    return k.form;
}

std::vector<std::string_view> values_of(const Table& t, std::string_view name, Match match) {
    std::vector<std::string_view> out;
    t.each_value(name, match == Match::IgnoreCase, [&](std::string_view v) { out.push_back(v); });
    return out;
}

// An empty value still counts as found. The callback runs for later values too, so the test on
// `out` is what keeps the first.
std::optional<std::string_view> first_value(std::string_view name) {
    std::optional<std::string_view> out;
    form_table().each_value(name, false, [&](std::string_view v) {
        if (!out) out = v;
    });
    return out;
}

// Header "a=%41; b=2" takes bytes 0 to 9 of cookie_bytes; the decoded "A" goes to byte 10 and "2"
// to byte 11, within the 20 reserved. The raw values are separate stretches of the header, so
// together they cannot outgrow the second half.
void build_cookies(Kept& k) {
    std::string_view header = CONTACTADDRESS() ? GETENV("HTTP_COOKIE") : std::string_view();
    // The decoded values follow the copy of the header and are never longer
    // than it: the string never moves once reserved.
    k.cookie_bytes.reserve(2 * header.size());
    k.cookie_bytes.assign(header);
    const char* base = k.cookie_bytes.data();
    std::string_view rest(base, header.size());
    while (!rest.empty()) {
        std::size_t semi = rest.find(';');
        std::string_view piece = http::trim_ows(rest.substr(0, semi));
        // substr(semi + 1) would wrap round to 0 for npos and start over, so the last piece is
        // told apart and leaves `rest` empty, which ends the loop.
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (piece.empty()) continue;
        RequestCookie c;
        // Only the first "=" splits: "a=b=c" is the name "a" with the raw value "b=c".
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            c.raw = piece;
        } else {
            c.name = http::trim_ows(piece.substr(0, eq));
            c.raw = http::trim_ows(piece.substr(eq + 1));
        }
        std::size_t start = k.cookie_bytes.size();
        // Grows by the raw length, the most the decoding can write, then is cut back to what was
        // written, so the next value follows directly.
        k.cookie_bytes.resize(start + c.raw.size());
        char* value = k.cookie_bytes.data() + start;
        char* value_end =
            http::decode_percent<http::Percent::Whatwg, false>(value, c.raw.data(), c.raw.data() + c.raw.size());
        k.cookie_bytes.resize(static_cast<std::size_t>(value_end - k.cookie_bytes.data()));
        c.value = std::string_view(value, static_cast<std::size_t>(value_end - value));
        k.cookies.push_back(c);
    }
    k.cookies_built = true;
}

// The text of a number less the blanks and tabs around it; absent for no
// text or an empty one.
std::optional<std::string_view> number_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = http::trim_ows(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// WHATWG URL Standard, application/x-www-form-urlencoded parsing, on bytes.
char* decode_form_bytes(char* out, const char* p, const char* end) {
    return http::decode_percent<http::Percent::Whatwg, true>(out, p, end);
}

// For "a=1&&b" the count is 2: "a" follows the assumed "&" at the start and "b" follows a real
// one. It equals the number of pairs decode_urlencoded adds, which sizes the table with it.
std::size_t count_pieces(std::string_view text) {
    // A piece starts at a byte other than "&" that follows an "&" or the start.
    std::size_t n = 0;
    char prev = '&';
    for (char c : text) {
        n += (c != '&') & (prev == '&');
        prev = c;
    }
    return n;
}

// Name and value are written back to back at t.fill(), and their lengths are then passed to add.
// "a%20b=c+d&x" gives "a b" with "c d", then "x" with an empty value. Decoding does not lengthen
// text, so text.size() bytes are enough for all pairs.
void decode_urlencoded(Table& t, std::string_view text) {
    t.prepare(text.size(), count_pieces(text), Table::Keep::All);
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* amp = scan::find_byte(p, end, '&');
        if (amp == nullptr) amp = end;
        if (amp != p) {
            const char* eq = scan::find_byte(p, amp, '=');
            char* name = t.fill();
            char* value = decode_form_bytes(name, p, eq ? eq : amp);
            char* value_end = eq ? decode_form_bytes(value, eq + 1, amp) : value;
            t.add(static_cast<std::size_t>(value - name), static_cast<std::size_t>(value_end - value));
        }
        if (amp == end) break;
        p = amp + 1;
    }
    t.finish();
}

void forget_fields() { g_kept = Kept(); }

// The overwriting has to come before forget_fields, which replaces the tables and the string and
// so loses the way to their bytes.
void wipe_fields() {
    g_kept.query.wipe();
    g_kept.body.wipe();
    g_kept.form.wipe();
    os::wipe(g_kept.cookie_bytes.data(), g_kept.cookie_bytes.size());
    forget_fields();
}

// Derived from the decoded request: forgotten when INITCGI decodes anew too.
const bool g_fields_enlisted = lifecycle::enlist({forget_fields, wipe_fields, true});

std::span<const Entry> QUERYPAIRS() { return query_table().list(); }
std::span<const Entry> BODYPAIRS() { return body_table().list(); }
std::span<const Entry> FORMPAIRS() { return form_table().list(); }
std::vector<std::string_view> FORMVALUES(std::string_view name, Match match) {
    return values_of(form_table(), name, match);
}
std::vector<std::string_view> QUERYVALUES(std::string_view name, Match match) {
    return values_of(query_table(), name, match);
}
std::vector<std::string_view> BODYVALUES(std::string_view name, Match match) {
    return values_of(body_table(), name, match);
}

std::span<const RequestCookie> COOKIES() {
    Kept& k = kept();
    if (!k.cookies_built) build_cookies(k);
    return k.cookies;
}

// The cookie is returned by value, but its views still point into the kept cookie text and end
// with it.
std::optional<RequestCookie> FINDCOOKIE(std::string_view name) {
    for (const RequestCookie& c : COOKIES())
        if (c.name == name) return c;
    return std::nullopt;
}

IntValue PARSEINT(std::optional<std::string_view> text, long long min, long long max, long long fallback, Site at) {
    CGI_BUILTIN("PARSEINT", at);
    // Checked before the text, so wrong bounds raise even when the field is absent. The fallback
    // itself is not held to the bounds.
    if (min > max) RAISE({.GenCode = kGenArgument, .SubCode = kSubBounds, .Operation = "PARSEINT"});
    std::optional<std::string_view> t = number_text(text);
    if (!t) return {fallback, Reason::Absent};
    std::string_view s = *t;
    bool negative = s.front() == '-';
    // One sign is dropped at most: "-" leaves nothing and "+-5" leaves "-5", and both end as
    // NotANumber.
    if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return {fallback, Reason::NotANumber};
    // All characters are checked before any arithmetic, so a long run of digits ending in a letter
    // is NotANumber and not out of range.
    for (char c : s)
        if (!is_digit(c)) return {fallback, Reason::NotANumber};
    // Accumulated as a negative number, whose range holds every long long.
    long long v = 0;
    constexpr long long kLow = std::numeric_limits<long long>::min();
    for (char c : s) {
        int d = c - '0';
        // Tests whether v * 10 - d would fall below kLow before computing it. Division truncates
        // toward zero, which rounds a negative limit up: with v at -922337203685477580, d = 8
        // passes and gives exactly kLow, while d = 9 makes the limit -922337203685477579 and is
        // refused.
        if (v < (kLow + d) / 10) return {fallback, negative ? Reason::BelowMin : Reason::AboveMax};
        v = v * 10 - d;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign accumulates to kLow, which has no positive
        // counterpart; negating it would overflow.
        if (v == kLow) return {fallback, Reason::AboveMax};
        v = -v;
    }
    if (v < min) return {fallback, Reason::BelowMin};
    if (v > max) return {fallback, Reason::AboveMax};
    return {v, Reason::Given};
}

DecimalValue PARSEDECIMAL(std::optional<std::string_view> text, double min, double max, double fallback, Site at) {
    CGI_BUILTIN("PARSEDECIMAL", at);
    // Written as a negation so that a NaN bound raises too; min > max would be false for it.
    if (!(min <= max)) RAISE({.GenCode = kGenArgument, .SubCode = kSubBounds, .Operation = "PARSEDECIMAL"});
    std::optional<std::string_view> t = number_text(text);
    if (!t) return {fallback, Reason::Absent};
    std::string_view s = *t;
    bool negative = s.front() == '-';
    // from_chars takes no leading "+", so the sign is removed here and a minus is applied after
    // the conversion.
    if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
    // digits [. digits] or . digits, then [eE [sign] digits]
    std::size_t i = 0, whole = 0, frac = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++whole;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac;
    }
    // "5." and ".5" pass; ".", "e5" and a lone sign have no digit and stop here.
    if (whole + frac == 0) return {fallback, Reason::NotANumber};
    std::size_t mantissa_end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
        if (digits == 0) return {fallback, Reason::NotANumber};
    }
    // The shape is checked by hand because from_chars would accept "inf" and "nan" and would stop
    // quietly at trailing text such as the "x" of "1x".
    if (i != s.size()) return {fallback, Reason::NotANumber};
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which, by the position of the
        // first significant digit against the exponent.
        long long exponent = 0;
        // After the checks above, anything past the mantissa is an exponent with at least one
        // digit, so e.front() has a character to read.
        if (mantissa_end < s.size()) {
            std::string_view e = s.substr(mantissa_end + 1);
            bool eneg = e.front() == '-';
            if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
            // Capped at every step, so an exponent of any length cannot overflow the long long.
            for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000);
            if (eneg) exponent = -exponent;
        }
        long long lead = 0;  // digits before the point, less leading zeros
        std::size_t k = 0;
        while (k < whole && s[k] == '0') ++k;
        lead = static_cast<long long>(whole - k);
        v = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return {fallback, Reason::NotANumber};
    }
    if (negative) v = -v;
    if (v < min) return {fallback, Reason::BelowMin};
    if (v > max) return {fallback, Reason::AboveMax};
    // Turns negative zero, as from "-0", into plain 0.0.
    return {v == 0 ? 0.0 : v, Reason::Given};
}

// Only the first value counts: "n=&n=5" gives the fallback with Absent, since the first one is
// empty. Wrong bounds raise from within PARSEINT and carry its name as the operation.
IntValue INTVALUE(std::string_view name, long long min, long long max, long long fallback, Site at) {
    CGI_BUILTIN("INTVALUE", at);
    return PARSEINT(first_value(name), min, max, fallback);
}

DecimalValue DECIMALVALUE(std::string_view name, double min, double max, double fallback, Site at) {
    CGI_BUILTIN("DECIMALVALUE", at);
    return PARSEDECIMAL(first_value(name), min, max, fallback);
}

// Presence alone decides, so "c=" is checked here, though INTVALUE would report the same field as
// Absent.
BoolValue CHECKBOX(std::string_view name) {
    if (first_value(name)) return {true, Reason::Given};
    return {false, Reason::Absent};
}

}  // namespace cgi
