/*
 * Turns the request's variables, read through GETENV, into typed values: headers, the media type,
 * the method, ports and path segments. CONTENTTYPE and REQUESTVARIABLES build their results on
 * first use and hand out references into one shared cache, so a reset of that cache changes what
 * an earlier reference shows. HEADER caches nothing, and PARSEMEDIATYPE and PARSEMETHOD depend on
 * their argument alone.
 */
#include "cgi/request/variables.h"

#include "cgi/builtins/platform.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/io/channel.h"
#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"

namespace cgi {

namespace {

// Each half has its own flag, so asking for the media type does not read the other variables, and
// the reverse.
struct Cache {
    bool has_type = false, has_vars = false;
    MediaType type;
    RequestVariables vars;
};
Cache g_cache;
// Derived from the decoded request: forgotten when INITCGI decodes anew too.
const bool g_cache_enlisted = lifecycle::enlist({[] { g_cache = Cache(); }, nullptr, true});

Cache& cache() {
    // Before INITCGI, and after forget_request, there is no request: the
    // cache stays empty and marked as built.
    if (!CONTACTADDRESS()) {
        g_cache = Cache();
        // With both flags set, the callers return the defaults without calling GETENV: an invalid
        // type and Method::Other. The enlisted reset clears the flags again.
        g_cache.has_type = g_cache.has_vars = true;
        return g_cache;
    }
    return g_cache;
}

std::optional<std::uint16_t> port(std::string_view s) {
    // Five digits at most keep v at or below 99999, so the sum cannot overflow. "00080" gives 80,
    // "000080" is absent.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string_view HEADER(std::string_view name) {
    if (name.empty()) return {};
    std::string var = "HTTP_";
    // "X-Id" becomes "HTTP_X_Id".
    for (char c : name) var.push_back(c == '-' ? '_' : c);
    // Content-Type and Content-Length are no HTTP_ variables (RFC 3875 4.1.3, 4.1.2).
    std::string_view bare = std::string_view(var).substr(5);
    if (bytes::equal_upper(bare, "CONTENT_TYPE") || bytes::equal_upper(bare, "CONTENT_LENGTH")) return GETENV(bare);
    return GETENV(var);  // GETENV ignores ASCII case
}

MediaType PARSEMEDIATYPE(std::string_view text) {
    MediaType m;
    std::size_t i = http::skip_ows(text, 0);
    std::size_t e = http::token_end(text, i);
    // The slash must follow the type directly; every return before `valid` is set hands back an
    // untouched default.
    if (e == i || e == text.size() || text[e] != '/') return m;
    std::string_view type = text.substr(i, e - i);
    i = e + 1;
    e = http::token_end(text, i);
    if (e == i) return m;
    std::string_view subtype = text.substr(i, e - i);
    i = http::skip_ows(text, e);
    // "text/html ; a=b" passes, "text/html a=b" does not.
    if (i < text.size() && text[i] != ';') return m;
    m.valid = true;
    m.essence = http::lowered(type) + "/" + http::lowered(subtype);
    bool has_charset = false, has_boundary = false;
    http::Parameter p;
    for (http::Step step; (step = http::next_parameter(text, i, p)) != http::Step::End;) {
        if (step != http::Step::Parameter) continue;  // an empty one, or bytes that make none: passed over
        std::string key = http::lowered(p.name);
        std::string value;
        if (p.value.front() == '"')
            http::append_unquoted(value, p.value);
        else
            value.assign(p.value);
        // A flag, not a test for an empty string, marks the first one: charset="" still wins over
        // a later charset=utf-8. Repeats stay in `parameters`.
        if (key == "charset" && !has_charset) {
            m.charset = http::lowered(value);
            has_charset = true;
        } else if (key == "boundary" && !has_boundary) {
            // Case is kept because multipart boundaries are compared case-sensitively.
            m.boundary = value;
            has_boundary = true;
        }
        // Last, since key and value are moved from here.
        m.parameters.emplace_back(std::move(key), std::move(value));
    }
    return m;
}

const MediaType& CONTENTTYPE() {
    Cache& c = cache();
    if (!c.has_type) {
        c.type = PARSEMEDIATYPE(GETENV("CONTENT_TYPE"));
        c.has_type = true;
    }
    return c.type;
}

Method PARSEMETHOD(std::string_view t) {
    if (t == "GET") return Method::Get;
    if (t == "HEAD") return Method::Head;
    if (t == "POST") return Method::Post;
    if (t == "PUT") return Method::Put;
    if (t == "PATCH") return Method::Patch;
    if (t == "DELETE") return Method::Delete;
    if (t == "OPTIONS") return Method::Options;
    return Method::Other;
}

const RequestVariables& REQUESTVARIABLES() {
    Cache& c = cache();
    if (c.has_vars) return c.vars;
    RequestVariables& v = c.vars;
    v.method_text = GETENV("REQUEST_METHOD");
    v.method = PARSEMETHOD(v.method_text);
    std::string_view path = GETENV("PATH_INFO");
    if (!path.empty() && path.front() != '/') {
        channel::current().log("cgi: PATH_INFO does not begin with \"/\"; taken as empty\n");
        path = {};
    }
    v.path_info = path;
    if (!path.empty()) {
        std::string_view rest = path.substr(1);
        for (;;) {
            std::size_t slash = rest.find('/');
            // Without a further slash, npos makes substr take all that is left. "/a//b/" gives
            // "a", "", "b", ""; "/" gives one empty segment, and an empty path none.
            v.segments.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    v.script_name = GETENV("SCRIPT_NAME");
    v.query_string = GETENV("QUERY_STRING");
    v.remote_addr = GETENV("REMOTE_ADDR");
    v.remote_port = port(GETENV("REMOTE_PORT"));
    v.server_name = GETENV("SERVER_NAME");
    v.server_port = port(GETENV("SERVER_PORT"));
    std::string_view scheme = GETENV("REQUEST_SCHEME");
    v.https = bytes::equal_upper(GETENV("HTTPS"), "ON") || bytes::equal_upper(scheme, "HTTPS");
    // Needs `https` settled first. A scheme that was sent takes precedence here: HTTPS "on" with
    // REQUEST_SCHEME "http" gives `https` true and scheme "http".
    v.scheme = scheme.empty() ? std::string(v.https ? "https" : "http") : http::lowered(scheme);
    v.remote_user = GETENV("REMOTE_USER");
    v.auth_type = GETENV("AUTH_TYPE");
    v.document_root = GETENV("DOCUMENT_ROOT");
    c.has_vars = true;
    return v;
}

}  // namespace cgi
