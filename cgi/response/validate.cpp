#include "cgi/response/validate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cgi/failure/failure.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"
#include "cgi/request/acceptencoding.h"
#include "cgi/response/header.h"
#include "cgi/response/header_internal.h"
#include "cgi/response/validate_internal.h"

namespace cgi {
namespace {

// The held response of the request's response.
struct State {
    bool on = false;  // the stage is set
    bool validate = false;
    bool compress = false;
    held::Settings settings;
    bool streaming = false;  // the block went out; the body follows as it comes
    bool head_request = false;
    bool uncoded = false;  // this response stays uncoded (UNCOMPRESSED)
    bool ranges = false;   // a GET's single range is answered (RANGES)
    std::string body;      // held, uncoded
    const held::Codec* codec = nullptr;
    void* coder = nullptr;
};
State g;

void close_coder() {
    if (g.coder) g.codec->close(g.coder);
    g.coder = nullptr;
}

State& state() { return g; }

// The held page's bytes are overwritten before their memory is let go: the
// page holds what the request showed (its query, its cookies).
void wipe_text(std::string& s) {
    os::wipe(s.data(), s.size());
    std::string().swap(s);  // an empty text assigned would keep the block
}

void forget_state() {
    close_coder();
    g = State{};
}

void wipe_state() {
    wipe_text(g.body);
    forget_state();
}

const bool g_state_enlisted = lifecycle::enlist({forget_state, wipe_state});

std::string_view env(std::string_view name) { return channel::current().env(name); }

void pass(std::string_view s) {
    if (s.empty()) return;
    const std::string_view parts[] = {s};
    out::pass(parts);
}

// Does the comma-separated list hold `token` (ASCII case ignored)?
bool list_has(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (http::equal_ci(http::trim_ows(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The codec this response is coded with, or null: compression on, a status
// with a body (a HEAD is chosen for as its GET, RFC 9110 9.3.2), no coding or no-transform of the program's own, a
// compressible type, at least min_size bytes (`size`; streaming: any), and a
// coding the client accepts.
const held::Codec* choose(std::size_t size) {
    int status = head::status();
    if (!g.compress || g.uncoded || status == 204 || status == 304) return nullptr;
    // Ranges are taken from the uncoded bytes: a request that asks for one is
    // answered uncoded.
    if (g.ranges && !env("HTTP_RANGE").empty()) return nullptr;
    if (head::find("Content-Encoding")) return nullptr;
    if (auto cc = head::find("Cache-Control"); cc && list_has(*cc, "no-transform")) return nullptr;
    if (!held::compressible(head::content_type(), g.settings.types)) return nullptr;
    if (size < g.settings.min_size) return nullptr;
    std::vector<std::string_view> names;
    for (const held::Codec* c : g.settings.codecs) names.push_back(c->name);
    std::string_view chosen = CHOOSECODING(env("HTTP_ACCEPT_ENCODING"), names);
    for (std::size_t i = 0; i < g.settings.codecs.size(); ++i)
        if (g.settings.codecs[i]->name == chosen) return g.settings.codecs[i];
    return nullptr;
}

int level_of(const held::Codec* c) {
    for (std::size_t i = 0; i < g.settings.codecs.size(); ++i)
        if (g.settings.codecs[i] == c) return g.settings.levels[i];
    return 0;
}

// Body bytes after the block went out: coded, or dropped for a HEAD.
void emit(std::string_view s, int mode) {
    if (g.head_request) return;
    if (!g.coder) {
        pass(s);
        return;
    }
    std::string coded;
    g.codec->put(g.coder, s, mode, coded);
    pass(coded);
    wipe_text(coded);  // the coded bytes are the page's too
}

// A content header: left out of a 304 (RFC 9110 15.4.5).
bool is_content_header(std::string_view name) {
    return name.size() > 8 && bytes::equal_upper(name.substr(0, 8), "Content-");
}

// The block's text with `status` and the `extra` lines after the program's;
// without `content`, no Content-Type and no other "Content-" line (a 304).
std::string block_text(int status, const std::vector<head::Field>& extra, bool content, bool no_last_modified = false) {
    std::string text = "Status: " + bytes::decimal(static_cast<unsigned long>(status)) + " ";
    text += STATUSPHRASE(status);
    text += "\r\n";
    auto line = [&](std::string_view name, std::string_view value) {
        if (!content && is_content_header(name)) return;
        if (no_last_modified && bytes::equal_upper(name, "Last-Modified")) return;
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    };
    if (std::string_view type = head::content_type(); content && !type.empty()) line("Content-Type", type);
    for (const head::Field& f : head::lines()) line(f.name, f.value);
    for (const head::Field& f : extra) line(f.name, f.value);
    text += "\r\n";
    return text;
}

void note_method() { g.head_request = env("REQUEST_METHOD") == "HEAD"; }

// The response passed the held size or is sent early: block now, body as it comes.
void start_stream() {
    g.streaming = true;
    note_method();
    g.codec = choose(static_cast<std::size_t>(-1));
    std::vector<head::Field> extra;
    if (g.codec) extra.push_back({"Content-Encoding", g.codec->name});
    if (g.compress) extra.push_back({"Vary", "Accept-Encoding"});
    pass(block_text(head::status(), extra, true));
    if (g.codec && !g.head_request) g.coder = g.codec->open(level_of(g.codec));
    std::string body = std::move(g.body);
    g.body.clear();
    emit(body, 0);
    wipe_text(body);
}

held::Conditions request_conditions() {
    return {env("REQUEST_METHOD"), env("HTTP_IF_MATCH"), env("HTTP_IF_UNMODIFIED_SINCE"), env("HTTP_IF_NONE_MATCH"),
            env("HTTP_IF_MODIFIED_SINCE")};
}

// The answer without its representation: a 304 or a 412. RFC 9110 15.4.5: a
// 304 carries the 200's fields but the content ones, and no Last-Modified
// beside its ETag; a 412 the same and an empty body.
void pass_without_content(int status, std::string_view etag) {
    std::vector<head::Field> extra;
    if (g.compress) extra.push_back({"Vary", "Accept-Encoding"});
    if (!etag.empty()) extra.push_back({"ETag", etag});
    std::string text = block_text(status, extra, false, !etag.empty());
    if (status == 412) text.insert(text.size() - 2, "Content-Length: 0\r\n");
    pass(text);
}

// RFC 9110 14.2, 13.2.2 step 5: the range a GET asks for, once its
// preconditions passed; a failed If-Range, or no Range, asks for none.
held::RangeAsked asked_range(std::size_t length, std::string_view etag) {
    std::string_view range = env("HTTP_RANGE");
    if (env("REQUEST_METHOD") != "GET" || range.empty()) return {};
    std::string_view if_range = env("HTTP_IF_RANGE");
    std::string_view lm = head::find("Last-Modified").value_or("");
    if (!if_range.empty() && !held::if_range_holds(if_range, etag, lm)) return {};
    return held::range_asked(range, length);
}

// The coded body of a held response.
std::string coded_body(const held::Codec* codec) {
    int level = level_of(codec);
    if (codec->whole) return codec->whole(g.body, level);
    std::string coded;
    void* coder = codec->open(level);
    codec->put(coder, g.body, 2, coded);
    codec->close(coder);
    return coded;
}

// The response is complete and was held whole. A HEAD is answered with its
// GET's fields, Content-Length and ETag of the coded body included.
void complete() {
    note_method();
    const held::Codec* codec = choose(g.body.size());
    int status = head::status();
    std::string etag;
    std::string if_range_tag;  // what If-Range compares when the answer carries no ETag
    if (g.ranges && !g.validate && !env("HTTP_IF_RANGE").empty()) if_range_tag = "\"" + held::digest(g.body) + "\"";
    if (g.validate && status == 200) {
        etag = "\"" + held::digest(g.body) + (codec ? "-" + std::string(codec->tag) : "") + "\"";
        std::string_view lm = head::find("Last-Modified").value_or("");
        switch (held::evaluate(request_conditions(), etag, lm)) {
            case held::Verdict::NotModified:
                pass_without_content(304, etag);
                return;
            case held::Verdict::Failed:
                pass_without_content(412, etag);
                return;
            case held::Verdict::Proceed:
                break;
        }
    }
    std::string coded;
    if (codec) coded = coded_body(codec);
    std::string_view body = codec ? std::string_view(coded) : std::string_view(g.body);
    std::vector<head::Field> extra;
    if (codec) extra.push_back({"Content-Encoding", codec->name});
    if (g.compress) extra.push_back({"Vary", "Accept-Encoding"});
    if (!etag.empty()) extra.push_back({"ETag", etag});
    std::string range_text;
    if (g.ranges && status == 200) {
        extra.push_back({"Accept-Ranges", "bytes"});
        held::RangeAsked asked = asked_range(body.size(), etag.empty() ? if_range_tag : etag);
        if (asked.kind == held::RangeAsked::One) {
            status = 206;
            range_text = "bytes " + bytes::decimal(asked.first) + "-" + bytes::decimal(asked.last) + "/" +
                         bytes::decimal(body.size());
            extra.push_back({"Content-Range", range_text});
            body = body.substr(asked.first, asked.last - asked.first + 1);
        } else if (asked.kind == held::RangeAsked::Unsatisfiable) {
            status = 416;
            range_text = "bytes */" + bytes::decimal(body.size());
            extra.push_back({"Content-Range", range_text});
            body = {};
        }
    }
    std::string length = bytes::decimal(static_cast<unsigned long>(body.size()));
    if (status != 204 && status != 304) extra.push_back({"Content-Length", length});
    pass(block_text(status, extra, true));
    if (!g.head_request) pass(body);
    wipe_text(coded);  // the coded bytes are the page's too
}

void stage_add(std::span<const std::string_view> parts) {
    if (g.streaming) {
        for (std::string_view p : parts) emit(p, 0);
        return;
    }
    std::size_t need = g.body.size();
    for (std::string_view p : parts) need += p.size();
    if (need > g.body.capacity()) {
        // Grown by hand: the smaller block is zeroed before it is let go.
        std::string bigger;
        bigger.reserve(std::max(need, 2 * g.body.capacity()));
        bigger = g.body;
        wipe_text(g.body);
        g.body = std::move(bigger);
    }
    for (std::string_view p : parts) g.body += p;
    if (g.body.size() > out::kHoldLimit) start_stream();
}

void stage_flush() {
    if (!g.streaming) start_stream();
    if (g.codec) emit({}, 1);
}

void stage_end() {
    if (!g.streaming) {
        complete();
    } else if (g.codec) {
        emit({}, 2);
    }
    close_coder();
    wipe_text(g.body);
}

void stage_drop() { g.body.clear(); }

void stage_restart(bool keep) {
    if (keep) return;  // the page follows what went out, through the same coder
    forget_state();
}

const out::Stage kStage = {stage_add, stage_flush, stage_end, stage_drop, stage_restart};

void turn_on(std::string_view operation) {
    head::begin_change(operation);
    State& s = state();
    if (!s.on) {
        s.on = true;
        head::hold();
        out::set_stage(&kStage);
    }
}

}  // namespace

void VALIDATE(Site at) {
    CGI_BUILTIN("VALIDATE", at);
    turn_on("VALIDATE");
    g.validate = true;
}

std::string ETAGOF(std::string_view body) { return "\"" + held::digest(body) + "\""; }

void UNCOMPRESSED(Site at) {
    CGI_BUILTIN("UNCOMPRESSED", at);
    head::begin_change("UNCOMPRESSED");
    g.uncoded = true;
}

void RANGES(Site at) {
    CGI_BUILTIN("RANGES", at);
    turn_on("RANGES");
    g.ranges = true;
}

void PRECONDITIONS(Arg etag, Arg last_modified, Site at) {
    CGI_BUILTIN("PRECONDITIONS", at);
    constexpr std::string_view kOp = "PRECONDITIONS";
    auto fail = [&](std::string_view why) {
        RAISE({.GenCode = kGenArgument, .SubCode = kSubPrecondition, .Description = why, .Operation = kOp});
    };
    if (!etag || !last_modified) fail("Missing tag or date");
    if (!etag->empty() && !held::is_entity_tag(*etag)) fail("Not an entity-tag");
    if (!last_modified->empty() && held::http_date(*last_modified) < 0) fail("Not an HTTP-date");
    head::begin_change(kOp);
    held::Verdict v = held::evaluate(request_conditions(), *etag, *last_modified);
    if (v == held::Verdict::Proceed) return;
    SETSTATUS(v == held::Verdict::NotModified ? 304 : 412);
    if (!etag->empty()) SETHEADER("ETag", *etag);
    QUIT();
}

namespace held {

void compress(Settings settings, std::string_view operation) {
    turn_on(operation);
    g.compress = true;
    g.settings = std::move(settings);
}

std::string digest(std::string_view body) {
    // Two lanes, eight bytes a step, each a multiply and a shift of the word
    // folded in (the last word zero-padded), the length in the seed; a final
    // mix per lane.
    std::uint64_t a = 0x9E3779B97F4A7C15ull ^ body.size(), b = 0xC2B2AE3D27D4EB4Full + body.size();
    auto fold = [&](std::uint64_t w) {
        a = (a ^ w) * 0xFF51AFD7ED558CCDull;
        a ^= a >> 29;
        b = (b ^ w) * 0xC4CEB9FE1A85EC53ull;
        b ^= b >> 31;
    };
    std::size_t i = 0;
    for (; i + 8 <= body.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, body.data() + i, 8);
        fold(w);
    }
    if (i < body.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, body.data() + i, body.size() - i);
        fold(w ^ (std::uint64_t{1} << 63));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    std::size_t at = 0;
    for (std::uint64_t h : {a, b}) {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        for (int k = 60; k >= 0; k -= 4) out[at++] = kHex[(h >> k) & 15];
    }
    return out;
}

bool tag_listed(std::string_view value, std::string_view etag, bool strong) {
    std::size_t i = http::skip_ows(value, 0);
    if (value.substr(i, 1) == "*" && http::skip_ows(value, i + 1) == value.size()) return !etag.empty();
    bool etag_weak = etag.starts_with("W/");
    std::string_view opaque_now = etag.substr(etag_weak ? 2 : 0);
    if (etag.empty() || (strong && etag_weak)) return false;
    // #entity-tag: empty members and OWS around them allowed (RFC 9110 5.6.1.2).
    while (true) {
        while (i < value.size() && (http::is_ows(value[i]) || value[i] == ',')) ++i;
        if (i == value.size()) return false;
        bool weak = value.substr(i, 2) == "W/";
        if (weak) i += 2;
        if (i == value.size() || value[i] != '"') return false;
        std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        std::string_view opaque = value.substr(i, close + 1 - i);
        for (char c : opaque.substr(1, opaque.size() - 2)) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x21 || u == 0x7F) return false;  // etagc: %x21 / %x23-7E / obs-text
        }
        i = close + 1;
        if (i < value.size() && !http::is_ows(value[i]) && value[i] != ',') return false;
        if (opaque == opaque_now && !(strong && weak)) return true;
    }
}

RangeAsked range_asked(std::string_view value, std::size_t length) {
    constexpr std::size_t kHuge = static_cast<std::size_t>(-1);
    if (value.size() < 6 || !http::equal_ci(value.substr(0, 6), "bytes=")) return {};
    std::size_t i = 6;
    // A decimal at i, saturating; false when there is no digit.
    auto number = [&](std::size_t& n) {
        std::size_t start = i;
        n = 0;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            n = n > (kHuge - 9) / 10 ? kHuge : n * 10 + static_cast<std::size_t>(value[i] - '0');
        return i > start;
    };
    RangeAsked one;
    int count = 0;
    bool satisfiable = false;
    while (true) {
        // A comma-separated list of ranges: empty members and OWS around them allowed.
        while (i < value.size() && (http::is_ows(value[i]) || value[i] == ',')) ++i;
        if (i == value.size()) break;
        std::size_t first = 0, last = kHuge;
        if (value[i] == '-') {
            ++i;
            std::size_t suffix;
            if (!number(suffix)) return {};
            if (suffix > 0 && length > 0) {
                first = suffix >= length ? 0 : length - suffix;
                last = length - 1;
                satisfiable = true;
            } else {
                first = kHuge;
            }
        } else {
            if (!number(first) || i == value.size() || value[i] != '-') return {};
            ++i;
            if (i < value.size() && value[i] >= '0' && value[i] <= '9') {
                number(last);
                if (last < first) return {};
            }
            if (first < length) {
                satisfiable = true;
                if (last >= length) last = length - 1;
            }
        }
        i = http::skip_ows(value, i);
        if (i < value.size() && value[i] != ',') return {};
        ++count;
        one.first = first;
        one.last = last;
    }
    if (count == 0) return {};
    if (count > 1) return {RangeAsked::Several};
    if (!satisfiable) return {RangeAsked::Unsatisfiable};
    one.kind = RangeAsked::One;
    return one;
}

bool if_range_holds(std::string_view value, std::string_view etag, std::string_view last_modified) {
    value = http::trim_ows(value);
    if (value.starts_with("W/") || value.starts_with("\"")) {
        // An entity-tag, compared strongly; a weak one never holds.
        return is_entity_tag(value) && !value.starts_with("W/") && !etag.empty() && value == etag;
    }
    long long date = http_date(value);
    return date >= 0 && !last_modified.empty() && http_date(last_modified) == date;
}

bool is_entity_tag(std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    for (char c : t.substr(1, t.size() - 2)) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7F || u == '"') return false;
    }
    return true;
}

Verdict evaluate(const Conditions& c, std::string_view etag, std::string_view last_modified) {
    bool safe = c.method == "GET" || c.method == "HEAD";
    long long modified = last_modified.empty() ? -1 : http_date(last_modified);
    if (!c.if_match.empty()) {
        if (!tag_listed(c.if_match, etag, true)) return Verdict::Failed;
    } else if (!c.if_unmodified_since.empty()) {
        long long since = http_date(c.if_unmodified_since);
        if (since >= 0 && modified >= 0 && modified > since) return Verdict::Failed;
    }
    if (!c.if_none_match.empty()) {
        if (tag_listed(c.if_none_match, etag, false)) return safe ? Verdict::NotModified : Verdict::Failed;
    } else if (safe && !c.if_modified_since.empty()) {
        long long since = http_date(c.if_modified_since);
        if (since >= 0 && modified >= 0 && modified <= since) return Verdict::NotModified;
    }
    return Verdict::Proceed;
}

namespace {

// The value of `n` digits at `at` (a blank first digit counts as 0 when
// `blank_first`); -1 when they are not digits.
long long digits(std::string_view t, std::size_t at, std::size_t n, bool blank_first = false) {
    long long v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
        if (blank_first && k == at && t[k] == ' ') continue;
        if (t[k] < '0' || t[k] > '9') return -1;
        v = v * 10 + (t[k] - '0');
    }
    return v;
}

int month_of(std::string_view m) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i + 1;
    return 0;
}

bool is_day(std::string_view d, bool long_name) {
    static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i)
        if (d == (long_name ? kLong[i] : kShort[i])) return true;
    return false;
}

// Seconds since 1970 of a UTC date and "HH:MM:SS" at `at`; -1 when out of range.
long long seconds(long long year, int month, long long day, std::string_view t, std::size_t at) {
    if (t.size() < at + 8 || t[at + 2] != ':' || t[at + 5] != ':') return -1;
    long long hour = digits(t, at, 2), min = digits(t, at + 3, 2), sec = digits(t, at + 6, 2);
    if (month == 0 || day < 1 || day > 31 || year < 1970 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
        sec > 60)
        return -1;
    // Days from 1970-01-01 to the date (the civil calendar's count).
    long long y = year - (month <= 2);
    long long era = y / 400, yoe = y - era * 400;
    long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400 + hour * 3600 + min * 60 + sec;
}

}  // namespace

long long http_date(std::string_view t) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    if (t.size() == 29 && t.substr(3, 2) == ", " && t[7] == ' ' && t[11] == ' ' && t[16] == ' ' &&
        t.substr(25) == " GMT" && is_day(t.substr(0, 3), false))
        return seconds(digits(t, 12, 4), month_of(t.substr(8, 3)), digits(t, 5, 2), t, 17);
    // asctime: "Sun Nov  6 08:49:37 1994".
    if (t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[19] == ' ' && is_day(t.substr(0, 3), false))
        return seconds(digits(t, 20, 4), month_of(t.substr(4, 3)), digits(t, 8, 2, true), t, 11);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is 20YY.
    std::size_t comma = t.find(", ");
    if (comma != std::string_view::npos && is_day(t.substr(0, comma), true) && t.size() == comma + 24) {
        std::string_view d = t.substr(comma + 2);
        if (d[2] != '-' || d[6] != '-' || d[9] != ' ' || d.substr(18) != " GMT") return -1;
        long long yy = digits(d, 7, 2);
        if (yy < 0) return -1;
        return seconds(yy < 70 ? 2000 + yy : 1900 + yy, month_of(d.substr(3, 3)), digits(d, 0, 2), d, 10);
    }
    return -1;
}

bool compressible(std::string_view type, const std::vector<std::string>& types) {
    std::size_t end = type.find_first_of("; \t");
    std::string t = http::lowered(type.substr(0, end));
    if (t.starts_with("text/")) return true;
    for (std::string_view d : {"application/json", "application/javascript", "application/xml", "image/svg+xml"})
        if (t == d) return true;
    for (const std::string& extra : types)
        if (bytes::equal_upper(t, extra)) return true;
    return false;
}

}  // namespace held
}  // namespace cgi
