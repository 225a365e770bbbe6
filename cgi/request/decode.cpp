#include "cgi/request/decode.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "cgi/request/decode_internal.h"
#include "cgi/request/fields_internal.h"
#include "cgi/ground/os.h"
#include "cgi/io/channel.h"
#include "cgi/request/multipart.h"
#include "cgi/request/pairs.h"
#include "cgi/builtins/platform.h"
#include "cgi/request/table.h"

#ifndef CGI_PLACEHOLDER_CONTACT
#error "CGI_PLACEHOLDER_CONTACT is a build setting: the build defines it"
#endif

namespace cgi {

const std::string_view kPlaceholderContact = CGI_PLACEHOLDER_CONTACT;
std::string CFIRSTCHAR;

namespace {

using pairs::Kind;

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
        if (t.size() > text_.capacity() && t.size() >= kPrefaultFrom) {
            text_.reserve(t.size());
            os::prefault(text_.data(), t.size());
        }
        text_.assign(t);
        start(sep, kind);
    }
    // As reset, taking a text the caller no longer needs (the POST body).
    void reset(std::string&& text, char sep, Kind kind) {
        text_ = std::move(text);
        text_.resize(bytes::strip_line_ends(text_).size());
        start(sep, kind);
        from_body_ = true;
    }

    // Value of the first pair whose finished name equals `key` (trailing
    // blanks already removed) ignoring ASCII case; empty when there is none.
    std::string value(std::string_view key) {
        if (!exists_) return {};
        // A lookup that could take the walks past kWalks times the text builds
        // the table instead: a few lookups never pay for it, many pay once.
        if (!built_ && walked_ + text_.size() > kWalks * text_.size()) build();
        if (built_) return std::string(table_.find(key));
        std::string out;
        walked_ += pairs::for_each_pair(text_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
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
    std::string_view text() const { return text_; }
    // Was the text the POST body (not the query string)?
    bool from_body() const { return from_body_; }

private:
    static constexpr std::size_t kWalks = 4;  // full walks of the text before the table
    // Texts from this size on take their pages in one request: below it, the
    // few page faults cost less than the call.
    static constexpr std::size_t kPrefaultFrom = 65536;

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
        table_.prepare(text_.size(), pairs::max_pairs(text_, sep_));
        pairs::for_each_pair(text_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
            char* name = table_.fill();
            std::size_t name_len = pairs::finish_name(name, raw_name, kind_);
            char* v = name + name_len;
            std::size_t value_len = static_cast<std::size_t>(
                pairs::decode(v, raw_value.data(), raw_value.data() + raw_value.size()) - v);
            table_.add(name_len, value_len);
            return true;
        });
        table_.finish();
        built_ = true;
    }

    Table table_;
    std::string text_;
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
    // Splits `body` at `boundary`; no boundary gives no parts.
    void reset(std::string&& body, const std::optional<std::string>& boundary) {
        *this = MultipartForm();
        body_ = std::move(body);
        active_ = true;
        if (!boundary) return;
        multipart::split(std::span<char>(body_.data(), body_.size()), *boundary, [&](const multipart::Part& p) {
            parts_.push_back({p.name, p.content});
            if (p.has_filename) files_.push_back({p.name, p.filename, p.content_type, p.content});
        });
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

    std::string body_;
    Table table_;
    std::vector<Entry> parts_;  // every named part, names as sent
    std::vector<FormFile> files_;
    bool built_ = false;
    bool active_ = false;
};

std::optional<std::string> g_contact;
std::uint64_t g_request_number = 0;
Decoded g_form;
MultipartForm g_multipart;
Decoded g_cookies;

}  // namespace

double content_length_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && bytes::is_space(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    double value = 0;
    bool point = false;
    int k = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (point)
            value += (c - '0') / std::pow(10.0, ++k);
        else
            value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    return value == 0 ? 0.0 : value;  // no negative zero
}

std::string READCGI(double length, Site at) {
    CGI_ROUTINE("READCGI", at);
    // The count is the truncated length taken as a signed 32-bit number.
    std::int32_t n = 0;
    if (std::fabs(length) < 9223372036854775808.0) {
        auto whole = static_cast<std::int64_t>(std::trunc(length));
        n = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
    }
    if (n < 1) return {};
    return channel::current().read(static_cast<std::size_t>(n));
}

void INITCGI(Arg contact, Site at) {
    CGI_ROUTINE("INITCGI", at);
    Table::reseed();
    ++g_request_number;
    std::string_view address = contact ? *contact : kPlaceholderContact;
    if (g_contact)
        g_contact->assign(address);
    else
        g_contact.emplace(address);

    g_multipart = MultipartForm();
    if (GETENV("REQUEST_METHOD").starts_with("POST")) {
        std::string_view type = GETENV("CONTENT_TYPE");
        if (multipart::is_form_data(type)) {
            // Kept before the body is read: the view is into the request's variables.
            std::optional<std::string> boundary;
            if (std::optional<std::string_view> b = multipart::boundary_of(type)) boundary.emplace(*b);
            g_form = Decoded();
            g_multipart.reset(READCGI(content_length_number(GETENV("CONTENT_LENGTH"))), boundary);
        } else {
            g_form.reset(READCGI(content_length_number(GETENV("CONTENT_LENGTH"))), '&', Kind::Form);
        }
    } else {
        g_form.reset(GETENV("QUERY_STRING"), '&', Kind::Form);
    }

    std::string_view cookies = bytes::strip_line_ends(GETENV("HTTP_COOKIE"));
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
    ++g_request_number;
    g_contact.reset();
    g_form = Decoded();
    g_multipart = MultipartForm();
    g_cookies = Decoded();
    CFIRSTCHAR = std::string();
    forget_fields();
}

std::span<const Entry> FORMTABLE() { return g_multipart.active() ? g_multipart.list() : g_form.list(); }
std::span<const Entry> COOKIETABLE() { return g_cookies.list(); }
std::span<const FormFile> FORMFILES() { return g_multipart.files(); }

std::uint64_t request_number() { return g_request_number; }
bool kept_multipart() { return g_multipart.active(); }
bool kept_body() { return g_multipart.active() || g_form.from_body(); }
std::span<const Entry> kept_parts() { return g_multipart.parts(); }
std::string_view kept_form_text() { return g_multipart.active() ? std::string_view() : g_form.text(); }

}  // namespace cgi
