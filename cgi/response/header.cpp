/*
 * Gathers the status, media type and header lines of one response in a single block and writes
 * them as CGI header text ahead of the body. Each setter checks its arguments, then calls
 * begin_change, which refuses late calls and on the first change registers write_block with the
 * output layer, and only then alters the block. The text goes out through that callback or through
 * before_body, whichever comes first. A held block is only marked written, and its contents can be
 * read through the accessors in head. forget puts the block back to its initial state.
 */
#include "cgi/response/header.h"

#include <utility>
#include <vector>

#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/encode.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/output.h"
#include "cgi/response/header_internal.h"

namespace cgi {
namespace {

// Owns both texts, so the arguments of a setter need not outlive the call.
struct Line {
    std::string name;
    std::string value;
};

// The block of the request's response.
struct Block {
    bool open = false;     // a routine of this unit was called
    bool written = false;  // the block went into the response
    bool held = false;     // the held response writes it (head::hold)
    int status = 200;
    // Tells a chosen type from the default: a 204 or 304 carries a Content-Type only when the
    // program set one.
    bool type_set = false;
    std::string type;  // empty: kDefaultType
    std::vector<Line> lines;
    // Kept so that a failure found at write time can name the routine that set the line. It views
    // string constants, so it does not dangle.
    std::string_view location_by;  // the routine that set a Location line, if one did
};

constexpr std::string_view kDefaultType = "text/html; charset=utf-8";

// Constant-initialized where the compiler can make a std::string a constant
// (GCC; clang 14 with libstdc++ cannot): no start-up code writes it, and it
// lies with the initialized data, whose pages the start writes anyway.
#if defined(__GNUC__) && !defined(__clang__)
constinit
#endif
    Block g_block;

Block& block() { return g_block; }

[[noreturn]] void fail(std::uint16_t sub, std::string_view description, std::string_view operation,
                       SourcePlace where = SourcePlace::current()) {
    RAISE({.GenCode = kGenArgument, .SubCode = sub, .Description = description, .Operation = operation}, where);
}

// For these statuses the default Content-Type is left out and before_body refuses body bytes.
bool no_body(int status) { return status == 204 || status == 304; }

// Writes the block: the out layer calls it before the response's first byte.
// A block the held response writes is only marked written here.
void write_block() {
    Block& b = block();
    // RFC 9110 10.2.2: Location means something only beside 201 or 3xx; beside
    // a 200 a CGI server takes a local path as a redirect of its own (RFC 3875
    // 6.2.2) and serves that URL in place.
    if (!b.location_by.empty() && b.status != 201 && (b.status < 300 || b.status > 399))
        fail(kSubHeaderRefused, "Location without a 201 or 3xx status", b.location_by);
    // Set for held blocks too, after the Location check has passed, so that before_body does not
    // write the block a second time.
    b.written = true;
    if (b.held) return;
    // After REDIRECT(302, "/a") the text is "Status: 302 Found", "Content-Type: text/html;
    // charset=utf-8", "Location: /a" and an empty line, each ended by CR LF.
    std::string text = "Status: ";
    text += bytes::decimal(static_cast<unsigned long>(b.status));
    text += ' ';
    text += STATUSPHRASE(b.status);
    text += "\r\n";
    if (b.type_set || !no_body(b.status)) {
        text += "Content-Type: ";
        text += b.type_set ? std::string_view(b.type) : kDefaultType;
        text += "\r\n";
    }
    for (const Line& l : b.lines) {
        text += l.name;
        text += ": ";
        text += l.value;
        text += "\r\n";
    }
    // The empty line ends the header; what follows is body.
    text += "\r\n";
    const std::string_view parts[] = {text};
    out::write(parts);
}

void check_header(std::string_view operation, const Arg& name, const Arg& value) {
    // A null value raises with the name's sub code as well.
    if (!name || !value) RAISE({.GenCode = kGenArgument, .SubCode = kSubHeaderName, .Operation = operation});
    if (!http::is_token(*name)) fail(kSubHeaderName, "Header name is no token", operation);
    // The last three make the server send a file or another URL in place
    // of the response (nginx, Apache's mod_xsendfile, lighttpd).
    static constexpr std::string_view kRefused[] = {"Status",           "Content-Type",      "Set-Cookie",
                                                    "Content-Length",   "Transfer-Encoding", "Connection",
                                                    "X-Accel-Redirect", "X-Sendfile",        "X-LIGHTTPD-send-file"};
    // Status and Content-Type are written from fields of their own in the block, so letting them
    // in as lines would send them twice. Cookies go through SETCOOKIE, which checks their
    // attributes. The names are compared without regard to case.
    for (std::string_view r : kRefused)
        if (bytes::equal_upper(*name, r)) fail(kSubHeaderRefused, "Header name refused", operation);
    // Keeps a CR or LF in the value from ending the line early and starting a header of its own.
    if (!http::is_field_text(*value)) fail(kSubHeaderValue, "Header value holds a control byte", operation);
}

// Parameters after a media type: *( OWS ";" OWS token "=" ( token / quoted-string ) ), none empty.
bool valid_parameters(std::string_view s) {
    std::size_t i = 0;
    http::Parameter p;
    http::Step step;
    // The parameters themselves are not used. What counts is whether the walk stops at End or at
    // some other step.
    while ((step = http::next_parameter(s, i, p)) == http::Step::Parameter) {
    }
    return step == http::Step::End;
}

}  // namespace

// Codes not listed, 306 and 418 among them, get kUnregisteredPhrase, so the Status line has a
// phrase for them too.
std::string_view STATUSPHRASE(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return kUnregisteredPhrase;
    }
}

void SETSTATUS(int code, Site at) {
    CGI_BUILTIN("SETSTATUS", at);
    // 1xx codes are interim answers, and this block describes the final one.
    if (code < 200 || code > 599) fail(kSubStatus, "Status code outside 200..599", "SETSTATUS");
    head::begin_change("SETSTATUS");
    // The last call wins. Changing the status after a REDIRECT leaves its Location line in place,
    // and write_block then raises if the new status is neither 201 nor 3xx.
    block().status = code;
}

void SETHEADER(Arg name, Arg value, Site at) {
    CGI_BUILTIN("SETHEADER", at);
    check_header("SETHEADER", name, value);
    head::begin_change("SETHEADER");
    // Drops earlier lines of this name, including those ADDHEADER made, and adds one.
    head::put(*name, std::string(*value), true);
    // Only noted here: the status may still change, so whether Location fits it is judged in
    // write_block.
    if (bytes::equal_upper(*name, "Location")) block().location_by = "SETHEADER";
}

void ADDHEADER(Arg name, Arg value, Site at) {
    CGI_BUILTIN("ADDHEADER", at);
    check_header("ADDHEADER", name, value);
    head::begin_change("ADDHEADER");
    // Earlier lines of the name stay, so two calls give two lines in the order of the calls.
    head::put(*name, std::string(*value), false);
    if (bytes::equal_upper(*name, "Location")) block().location_by = "ADDHEADER";
}

void SETCONTENTTYPE(Arg type, Arg charset, Site at) {
    CGI_BUILTIN("SETCONTENTTYPE", at);
    constexpr std::string_view kOp = "SETCONTENTTYPE";
    if (!type || !charset) RAISE({.GenCode = kGenArgument, .SubCode = kSubContentType, .Operation = kOp});
    std::string_view t = *type;
    std::size_t slash = t.find('/');
    std::size_t end = t.find_first_of("; \t");
    if (end == std::string_view::npos) end = t.size();
    // For "text/html; charset=x" slash is 4 and end is 9: "text" and "html" must be tokens and ";
    // charset=x" valid parameters. A slash beyond end, as in "text; a=b/c" (9 against 4), has to
    // fail before the subtype's length is computed, since end - slash - 1 would wrap around.
    if (slash == std::string_view::npos || slash > end || !http::is_token(t.substr(0, slash)) ||
        !http::is_token(t.substr(slash + 1, end - slash - 1)) || !valid_parameters(t.substr(end)) ||
        !http::is_field_text(t))
        fail(kSubContentType, "Malformed media type", kOp);
    if (!charset->empty() && !http::is_token(*charset)) fail(kSubContentType, "Malformed charset", kOp);
    head::begin_change(kOp);
    Block& b = block();
    b.type = std::string(t);
    // An empty charset adds no parameter and leaves the type as it was given.
    if (!charset->empty()) {
        b.type += "; charset=";
        b.type += *charset;
    }
    b.type_set = true;
}

void SETDISPOSITION(Arg type, Arg filename, Site at) {
    CGI_BUILTIN("SETDISPOSITION", at);
    constexpr std::string_view kOp = "SETDISPOSITION";
    if (!type || !filename) RAISE({.GenCode = kGenArgument, .SubCode = kSubDisposition, .Operation = kOp});
    if (!http::is_token(*type)) fail(kSubDisposition, "Disposition type is no token", kOp);
    head::begin_change(kOp);
    // The file name is not refused for its bytes: head::disposition replaces or escapes what a
    // header cannot carry. An empty name leaves the type alone on the line.
    head::put("Content-Disposition", head::disposition(*type, *filename), true);
}

void REDIRECT(int code, Arg location, RedirectTo to, Site at) {
    CGI_BUILTIN("REDIRECT", at);
    constexpr std::string_view kOp = "REDIRECT";
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)
        fail(kSubRedirect, "No redirect status", kOp);
    if (!location || location->empty()) fail(kSubRedirect, "Redirect without a location", kOp);
    // Escaping comes first so that the test below sees the text that will be sent. The location is
    // not empty and each byte yields at least one, so written[0] exists.
    std::string written = head::uri_reference(*location);
    // A path of this site: "/" and no second "/" ("//host" is another site;
    // a "\" was escaped above, so "/\host" cannot become one).
    if (to == RedirectTo::ThisSite && (written[0] != '/' || written.starts_with("//")))
        fail(kSubRedirect, "Redirect off this site", kOp);
    head::begin_change(kOp);
    block().status = code;
    // Replaces an earlier Location, so a second REDIRECT overrides the first in both status and
    // target.
    head::put("Location", std::move(written), true);
    block().location_by = kOp;
}

namespace head {

// Leaves URI characters and complete escapes alone and percent-encodes other bytes, blanks and
// line breaks included. "/a b%20c%zz" becomes "/a%20b%20c%25zz": the valid %20 is not escaped
// twice, while the stray "%" is.
std::string uri_reference(std::string_view location) {
    std::string out;
    out.reserve(location.size());
    for (std::size_t i = 0; i < location.size(); ++i) {
        auto c = static_cast<unsigned char>(location[i]);
        bool keep;
        // The bound keeps both digits inside the text, so a "%" with fewer than two characters
        // after it is escaped: a final "%2" becomes "%252".
        if (c == '%')
            keep = i + 2 < location.size() && http::hex_value(static_cast<unsigned char>(location[i + 1])) >= 0 &&
                   http::hex_value(static_cast<unsigned char>(location[i + 2])) >= 0;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            keep = true;
        else
            keep = std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep)
            out += static_cast<char>(c);
        else
            http::append_pct(out, c);
    }
    return out;
}

// Works in three steps: repair and split the name into characters, shorten it if needed, then
// write the ASCII form and, where that loses something, the encoded form.
std::string disposition(std::string_view type, std::string_view filename) {
    std::string out(type);
    if (filename.empty()) return out;
    // The characters of the name, each valid UTF-8 (a byte of a bad sequence
    // becomes "_"), cut to kDispositionNameMost bytes with the extension kept.
    std::vector<std::string_view> chars;
    std::string fixed;
    for (std::string_view rest = filename; !rest.empty();) {
        encode::Utf8Step step = encode::utf8_step(rest);
        fixed += step.valid ? rest.substr(0, step.length) : std::string(step.length, '_');
        rest.remove_prefix(step.length);
    }
    // A second pass, because chars holds views into fixed, which must have stopped growing before
    // they are taken.
    for (std::string_view rest = fixed; !rest.empty();) {
        std::size_t n = encode::utf8_step(rest).length;
        chars.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    std::size_t bytes_total = fixed.size();
    if (bytes_total > kDispositionNameMost) {
        // The extension: from the last "." after the first character, if short.
        std::size_t ext = chars.size();
        std::size_t ext_bytes = 0;
        // The test decrements k, so the body sees the last index down to 1 and never 0: the dot of
        // ".profile" starts no extension.
        for (std::size_t k = chars.size(); k-- > 1;) {
            ext_bytes += chars[k].size();
            // The count includes the dot (".jpeg" is 5). Past 16 bytes the search gives up with
            // ext still at the end, and the name is treated as having no extension.
            if (ext_bytes > 16) break;
            if (chars[k] == ".") {
                ext = k;
                break;
            }
        }
        if (ext == chars.size()) ext_bytes = 0;
        std::vector<std::string_view> cut;
        std::size_t used = 0;
        // Takes whole characters while they and the extension fit, so no UTF-8 sequence is cut
        // apart. With ".pdf" kept, the part before it gets at most kDispositionNameMost - 4 bytes.
        // The loop stops at the first character that does not fit.
        for (std::size_t k = 0; k < ext && used + chars[k].size() + ext_bytes <= kDispositionNameMost; ++k) {
            cut.push_back(chars[k]);
            used += chars[k].size();
        }
        for (std::size_t k = ext; k < chars.size(); ++k) cut.push_back(chars[k]);
        chars = std::move(cut);
    }
    // RFC 6266 appendix D: a name with "%", "\", a control or a byte beyond
    // ASCII goes in filename* (RFC 8187), which browsers prefer; filename
    // holds the ASCII fallback with each such character as "_".
    bool star = false;
    out += "; filename=\"";
    for (std::string_view ch : chars) {
        auto u = static_cast<unsigned char>(ch[0]);
        // The first byte is enough: a character of several bytes starts above 127, so the whole of
        // it becomes a single "_".
        if (u < 32 || u >= 127 || ch == "%" || ch == "\\") {
            star = true;
            out += '_';
        } else {
            // A quote can be escaped within the quoted string, so it alone does not call for
            // filename*.
            if (ch == "\"") out += '\\';
            out += ch;
        }
    }
    out += '"';
    // For the name na"ïve.txt the two forms are filename="na\"_ve.txt" and
    // filename*=UTF-8''na%22%C3%AFve.txt.
    if (star) {
        out += "; filename*=UTF-8''";
        for (std::string_view ch : chars)
            for (char c : ch) {
                // RFC 8187 3.2.1: an attr-char is a tchar other than "*", "'" and "%".
                auto u = static_cast<unsigned char>(c);
                if (http::is_tchar(u) && c != '*' && c != '\'' && c != '%')
                    out += c;
                else
                    http::append_pct(out, u);
            }
    }
    return out;
}

// To be called before each change of the block and after the arguments were checked, so that a
// refused call neither opens the block nor registers its writer.
void begin_change(std::string_view operation) {
    if (out::written()) fail(kSubHeaderLate, "Header after the response began", operation);
    Block& b = block();
    if (!b.open) {
        b.open = true;
        out::set_head(write_block);
    }
}

// Checks nothing: callers have validated the name and value and called begin_change. A replaced
// line moves to the end of the block. The name is read again after the erase, so it must not point
// into a stored line.
void put(std::string_view name, std::string value, bool replace) {
    Block& b = block();
    if (replace) std::erase_if(b.lines, [&](const Line& l) { return bytes::equal_upper(l.name, name); });
    b.lines.push_back({std::string(name), std::move(value)});
}

void before_body(std::size_t bytes, std::string_view operation) {
    // The common case, a response without a block of its own, costs a compare.
    if (!g_block.open) return;
    Block& b = g_block;
    if (!b.written) {
        // Unregistered first, because write_block itself writes to the output layer and would
        // otherwise be called back for those bytes.
        out::set_head(nullptr);
        write_block();
    }
    // Zero bytes pass, so an empty write is allowed with a 204 or 304.
    if (bytes > 0 && no_body(b.status)) fail(kSubNoBody, "Body bytes for a response without a body", operation);
}

// Takes effect only if set before write_block runs, which tests it to decide whether to write the
// text.
void hold() { block().held = true; }

bool opened() { return g_block.open; }

int status() { return block().status; }

// Follows the same rule as write_block: the chosen type, else the default, else empty for a status
// without a body. A chosen type is returned as a view into the block, good until the type is set
// again or forget runs.
std::string_view content_type() {
    Block& b = block();
    if (b.type_set) return b.type;
    return no_body(b.status) ? std::string_view() : kDefaultType;
}

// Gives the first line of the name. nullopt means there is none, which differs from a line with an
// empty value. Status and Content-Type are not kept as lines and so are not found here. The view
// lasts only until the lines change.
std::optional<std::string_view> find(std::string_view name) {
    for (const Line& l : block().lines)
        if (bytes::equal_upper(l.name, name)) return std::string_view(l.value);
    return std::nullopt;
}

// In the order they will be written, repeated names included.
std::vector<Field> lines() {
    std::vector<Field> out;
    for (const Line& l : block().lines) out.push_back({l.name, l.value});
    return out;
}

// Resets the whole block at once, so that a process that goes on to another request carries over
// no status, line or held mark.
void forget() { g_block = Block{}; }

// The initializer is there for its call, which enlists forget at start-up.
const bool g_block_enlisted = lifecycle::enlist({forget});

}  // namespace head

}  // namespace cgi
