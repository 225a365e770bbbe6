#include "cgi/request/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cgi/builtins/platform.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/io/channel.h"
#include "cgi/request/body.h"
#include "cgi/request/decode_internal.h"
#include "cgi/request/limits.h"
#include "cgi/request/multipart.h"
#include "cgi/request/pairs.h"
#include "cgi/request/table.h"

#ifndef CGI_PLACEHOLDER_CONTACT
#error "CGI_PLACEHOLDER_CONTACT is a build setting: the build defines it"
#endif

namespace cgi {

const std::string_view kPlaceholderContact = CGI_PLACEHOLDER_CONTACT;
std::string CFIRSTCHAR;

namespace {

using pairs::Kind;

// Overwrites every byte `s` holds room for with zeros, then frees it.
// Assigning an empty text keeps the block it held (libstdc++ copies a short
// text into it): swapping with a fresh one lets the block go.
void release(std::string& s) { std::string().swap(s); }

void wipe_string(std::string& s) {
    s.resize(s.capacity());
    os::wipe(s.data(), s.size());
    release(s);
}

// Refuses a form text (query string or urlencoded body, line ends already
// dropped) with more fields, or a longer field, than the program allows;
// walks the text only when one of those limits is set.
void check_form(std::string_view text, const RequestLimits& limits) {
    if (!limits.fields && !limits.field_size) return;
    std::size_t fields = 0, longest = 0;
    pairs::for_each_pair(text, '&', [&](std::string_view raw_name, std::string_view raw_value) {
        ++fields;
        longest = std::max(longest, static_cast<std::size_t>(raw_value.data() + raw_value.size() - raw_name.data()));
        return true;
    });
    if (limits.fields && fields > *limits.fields)
        refuse_request(Refusal::TooLarge, "fields", fields, *limits.fields, 0);
    if (limits.field_size && longest > *limits.field_size)
        refuse_request(Refusal::TooLarge, "field bytes", longest, *limits.field_size, 0);
}

// The decoded pairs of one request text (form data or cookie header).
//
// INITCGI keeps a copy of the text; the pairs are decoded as they are asked
// for. A lookup walks the raw text to the first pair of its name, which is the
// pair the table keeps, and decodes that value alone: a request that asks for
// a few names of a large text never pays for a table of all of them. Once a
// lookup could take the walks past four times the text, or the whole list is
// asked for, the table is built once and answers from then on.
class Decoded {
public:
    // A new request text, copied; trailing line ends are not part of it.
    void reset(std::string_view text, char sep, Kind kind) {
        std::string_view t = bytes::strip_line_ends(text);
        os::reserve_filled(text_, t.size());
        text_.assign(t);
        view_ = text_;
        start(sep, kind);
    }
    // As reset, viewing a text that stays as long as the request (the kept
    // body) instead of copying it.
    void reset_view(std::string_view text, char sep, Kind kind) {
        text_ = std::string();
        view_ = bytes::strip_line_ends(text);
        start(sep, kind);
        from_body_ = true;
    }
    // Overwrites the copied text and the decoded pairs with zeros, then
    // forgets them.
    void wipe() {
        wipe_string(text_);
        table_.wipe();
        *this = Decoded();
    }

    // Value of the first pair whose finished name equals `key` (trailing
    // blanks already removed) ignoring ASCII case; empty when there is none.
    std::string value(std::string_view key) {
        if (!exists_) return {};
        // A lookup that could take the walks past kWalks times the text builds
        // the table instead: a few lookups never pay for it, many pay once.
        if (!built_ && walked_ + view_.size() > kWalks * view_.size()) build();
        if (built_) return std::string(table_.find(key));
        std::string out;
        walked_ += pairs::for_each_pair(view_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
            if (!pairs::name_matches(raw_name, key, kind_)) return true;
            out.resize(raw_value.size());
            out.resize(static_cast<std::size_t>(
                pairs::decode(out.data(), raw_value.data(), raw_value.data() + raw_value.size()) - out.data()));
            return false;
        });
        return out;
    }

    std::span<const Entry> list() {
        if (!exists_) return {};
        if (!built_) build();
        return table_.list();
    }
    // The text as kept: trailing line ends dropped.
    std::string_view text() const { return view_; }
    // Was the text the POST body (not the query string)?
    bool from_body() const { return from_body_; }

private:
    static constexpr std::size_t kWalks = 4;  // full walks of the text before the table

    void start(char sep, Kind kind) {
        table_.clear();
        sep_ = sep;
        kind_ = kind;
        walked_ = 0;
        built_ = false;
        exists_ = true;
        from_body_ = false;
    }

    // Decodes every pair straight into the table's arena; nothing in the
    // decoding can fail, so it opens no level of its own.
    void build() {
        table_.prepare(view_.size(), pairs::max_pairs(view_, sep_));
        pairs::for_each_pair(view_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
            char* name = table_.fill();
            std::size_t name_len = pairs::finish_name(name, raw_name, kind_);
            char* v = name + name_len;
            std::size_t value_len =
                static_cast<std::size_t>(pairs::decode(v, raw_value.data(), raw_value.data() + raw_value.size()) - v);
            table_.add(name_len, value_len);
            return true;
        });
        table_.finish();
        built_ = true;
    }

    Table table_;
    std::string text_;       // the copied text, when reset copied it
    std::string_view view_;  // the text the pairs are decoded from: text_ or the kept body
    char sep_ = '&';
    Kind kind_ = Kind::Form;
    std::size_t walked_ = 0;  // bytes that lookups walked
    bool built_ = false;
    bool exists_ = false;
    bool from_body_ = false;
};

// The form of a multipart/form-data POST: the body is kept as read, and the
// pairs and files are views into it (names with their quoting undone in
// place), so the content is never copied. Names in the table lose their
// trailing blanks, as form names do, so that GETCGIVALUE (which drops the
// key's) finds them; FORMFILES and the list of every part keep each name as
// sent. The table (the Table's index, over views) is built from the list of
// parts when first asked for, as the every-pair table is.
class MultipartForm {
public:
    // Splits `body` (the kept body, which stays as it arrived) at
    // `boundary`; no boundary gives no parts. Splitting undoes quoting in
    // place, which only a backslash can start: a body without one is split
    // where it lies, any other is copied first. Parts past a limit the
    // program set are not kept, and over() names the first limit passed.
    void reset(std::string_view body, const std::optional<std::string>& boundary, const RequestLimits& limits) {
        *this = MultipartForm();
        active_ = true;
        if (!boundary) return;
        std::span<char> room(const_cast<char*>(body.data()), body.size());
        if (std::memchr(body.data(), '\\', body.size()) != nullptr) {
            body_.assign(body);
            room = std::span<char>(body_.data(), body_.size());
        }
        std::optional<std::size_t> most_parts = limits.parts;
        if (limits.fields && (!most_parts || *limits.fields < *most_parts)) most_parts = limits.fields;
        multipart::split(room, *boundary, [&](const multipart::Part& p) {
            if (over_.what != nullptr) return;
            ++seen_;
            if (most_parts && seen_ > *most_parts) {
                bool fields = limits.fields && *limits.fields == *most_parts;
                over_ = {fields ? "fields" : "parts", seen_, *most_parts};
                return;
            }
            if (limits.field_size && p.content.size() > *limits.field_size) {
                over_ = {"field bytes", p.content.size(), *limits.field_size};
                return;
            }
            parts_.push_back({p.name, p.content});
            if (p.has_filename) files_.push_back({p.name, p.filename, p.content_type, p.content});
        });
    }

    // The first limit a part passed: what, how much, the limit; `what` null when none.
    struct Over {
        const char* what = nullptr;
        std::size_t size = 0, limit = 0;
    };
    const Over& over() const { return over_; }
    // Overwrites the copied body with zeros, then forgets the parts.
    void wipe() {
        wipe_string(body_);
        *this = MultipartForm();
    }

    bool active() const { return active_; }
    std::string value(std::string_view key) { return std::string(table().find(key)); }
    std::span<const Entry> list() { return table().list(); }
    std::span<const Entry> parts() const { return parts_; }
    std::span<const FormFile> files() const { return files_; }

private:
    const Table& table() {
        if (!built_) {
            table_.prepare(0, parts_.size());
            for (const Entry& e : parts_) table_.add_view(bytes::rtrim(e.name), e.value);
            table_.finish();
            built_ = true;
        }
        return table_;
    }

    std::string body_;  // a copy of the body, when it had to be copied
    Table table_;
    std::vector<Entry> parts_;  // every named part, names as sent
    std::vector<FormFile> files_;
    std::size_t seen_ = 0;  // named parts seen
    Over over_;
    bool built_ = false;
    bool active_ = false;
};

std::optional<std::string> g_contact;
Decoded g_form;
MultipartForm g_multipart;
Decoded g_cookies;

}  // namespace

std::string READCGI(double length, Site at) {
    CGI_ROUTINE("READCGI", at);
    std::size_t n = http::body_count(length);
    if (n == 0) return {};
    return channel::current().read(n);
}

void INITCGI(Arg contact, Site at) {
    CGI_ROUTINE("INITCGI", at);
    Table::reseed();
    // What other units derived from the last decoding is dropped with it.
    lifecycle::decoded_anew();
    std::string_view address = contact ? *contact : kPlaceholderContact;
    if (g_contact)
        g_contact->assign(address);
    else
        g_contact.emplace(address);

    g_multipart = MultipartForm();
    std::string& body = kept_body();
    body = std::string();
    const RequestLimits& limits = REQUESTLIMITS();
    std::string_view method = GETENV("REQUEST_METHOD");
    // Every limit is checked before anything of the request is kept: the
    // announced length before the body is read, the cookie header before it
    // is copied.
    double length = HASBODY(method) ? http::content_length_number(GETENV("CONTENT_LENGTH")) : 0;
    std::size_t count = http::body_count(length);
    std::string_view cookie_header = GETENV("HTTP_COOKIE");
    if (limits.cookie_header && cookie_header.size() > *limits.cookie_header)
        refuse_request(Refusal::HeaderTooLarge, "cookie header bytes", cookie_header.size(), *limits.cookie_header,
                       count);
    if (count > limits.body) refuse_request(Refusal::TooLarge, "body bytes", count, limits.body, count);

    if (method.starts_with("POST")) {
        std::string_view type = GETENV("CONTENT_TYPE");
        if (multipart::is_form_data(type)) {
            // Kept before the body is read: the view is into the request's variables.
            std::optional<std::string> boundary;
            if (std::optional<std::string_view> b = multipart::boundary_of(type)) boundary.emplace(*b);
            g_form = Decoded();
            body = READCGI(length);
            g_multipart.reset(body, boundary, limits);
            const MultipartForm::Over& over = g_multipart.over();
            if (over.what != nullptr) refuse_request(Refusal::TooLarge, over.what, over.size, over.limit, 0);
        } else {
            body = READCGI(length);
            check_form(bytes::strip_line_ends(body), limits);
            g_form.reset_view(body, '&', Kind::Form);
        }
    } else {
        if (count > 0) body = READCGI(length);
        std::string_view query = GETENV("QUERY_STRING");
        check_form(bytes::strip_line_ends(query), limits);
        g_form.reset(query, '&', Kind::Form);
    }

    std::string_view cookies = bytes::strip_line_ends(cookie_header);
    CFIRSTCHAR.assign(cookies.substr(0, 1));
    if (CFIRSTCHAR == ";") cookies.remove_prefix(1);
    g_cookies.reset(cookies, ';', Kind::Cookie);
}

std::string GETCGIVALUE(std::string_view name, Site at) {
    CGI_ROUTINE("GETCGIVALUE", at);
    if (g_multipart.active()) return g_multipart.value(bytes::rtrim(name));
    return g_form.value(bytes::rtrim(name));
}

std::string GETCOOKIEVALUE(std::string_view name, Site at) {
    CGI_ROUTINE("GETCOOKIEVALUE", at);
    return g_cookies.value(bytes::rtrim(name));
}

std::optional<std::string_view> CONTACTADDRESS() {
    if (!g_contact) return std::nullopt;
    return std::string_view(*g_contact);
}

void forget_request() {
    g_contact.reset();
    g_form = Decoded();
    g_multipart = MultipartForm();
    g_cookies = Decoded();
    release(CFIRSTCHAR);
    release(kept_body());
}

void wipe_request() {
    g_form.wipe();
    g_multipart.wipe();
    g_cookies.wipe();
    wipe_string(CFIRSTCHAR);
    wipe_string(kept_body());
    forget_request();
}

std::span<const Entry> FORMTABLE() { return g_multipart.active() ? g_multipart.list() : g_form.list(); }
std::span<const Entry> COOKIETABLE() { return g_cookies.list(); }
std::span<const FormFile> FORMFILES() { return g_multipart.files(); }

// What INITCGI kept is forgotten when a request begins and wiped when it ends.
const bool g_request_enlisted = lifecycle::enlist({forget_request, wipe_request});
bool kept_multipart() { return g_multipart.active(); }
bool form_from_body() { return g_multipart.active() || g_form.from_body(); }
std::span<const Entry> kept_parts() { return g_multipart.parts(); }
std::string_view kept_form_text() { return g_multipart.active() ? std::string_view() : g_form.text(); }

}  // namespace cgi
