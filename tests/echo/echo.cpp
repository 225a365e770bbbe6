// request-echo: writes, as JSON, everything the request routines give, so
// that a test can compare it across servers and modes and with a reference
// built from the raw request. Texts are bytes: each byte above 126 and each
// control byte is written as \u00XX, so the JSON is ASCII and a reader maps
// its characters 0-255 back to the bytes (latin-1). REMOTE_PORT varies with
// each connection: only whether it was a port is written.
#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi.h"

namespace {

using namespace cgi;

std::string str(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // Read as unsigned so that a byte such as 0xE9 is 233; as a negative char it would fail the
    // range test below and index outside the hex table.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string pairs(std::span<const Entry> list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + std::string("[") + str(list[i].name) + "," + str(list[i].value) + "]";
    return out + "]";
}

std::string strings(const std::vector<std::string_view>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + str(v[i]);
    return out + "]";
}

// For each name of FORMPAIRS, once, in order: its values exactly and ignoring case.
std::string values() {
    // These views point at the names held by the form's own list, which therefore has to stay
    // unchanged during the loop. Names are compared exactly, so "A" and "a" each get an item.
    std::vector<std::string_view> seen;
    std::string out = "[";
    for (const Entry& e : FORMPAIRS()) {
        bool again = false;
        for (std::string_view s : seen) again = again || s == e.name;
        if (again) continue;
        out += (seen.empty() ? "" : ",") + std::string("[") + str(e.name) + "," + strings(FORMVALUES(e.name)) + "," +
               strings(FORMVALUES(e.name, Match::IgnoreCase)) + "]";
        // Added only after the item is written, since an empty list is what tells the line above
        // to leave out the comma.
        seen.push_back(e.name);
    }
    return out + "]";
}

// The switch has no default, so a compiler that checks enumerations can warn when a new reason
// lacks a text.
const char* reason(Reason r) {
    switch (r) {
        case Reason::Given:
            return "given";
        case Reason::Absent:
            return "absent";
        case Reason::NotANumber:
            return "not a number";
        case Reason::BelowMin:
            return "below";
        case Reason::AboveMax:
            return "above";
    }
    return "?";
}

// The enumerator's number is the index, so the names must stand in the order of Method, with one
// entry for each of its values.
const char* method(Method m) {
    static const char* const names[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"};
    return names[static_cast<int>(m)];
}

// An absent port becomes a bare JSON null, distinct from the number 0.
std::string port(std::optional<std::uint16_t> p) { return p ? std::to_string(*p) : "null"; }

// The headers the tests send.
const char* const kHeaders[] = {"User-Agent",   "Accept-Language", "X-Echo-One", "x-echo-two",
                                "Content-Type", "Content-Length",  "Cookie"};

// The whole object is gathered in one string and sent after the last request routine has run, so
// no part of it goes out before then.
void MAIN(Site at = Site::current()) {
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");
    const RequestVariables& v = REQUESTVARIABLES();
    std::string j = "{";
    j += "\"method\":" + str(method(v.method)) + ",\"method_text\":" + str(v.method_text);
    j += ",\"path_info\":" + str(v.path_info) + ",\"segments\":" + strings({v.segments.begin(), v.segments.end()});
    j += ",\"script_name\":" + str(v.script_name) + ",\"query_string\":" + str(v.query_string);
    j += ",\"remote_addr\":" + str(v.remote_addr) + ",\"remote_port\":" + (v.remote_port ? "true" : "false");
    j += ",\"server_name\":" + str(v.server_name) + ",\"server_port\":" + port(v.server_port);
    j += std::string(",\"https\":") + (v.https ? "true" : "false") + ",\"scheme\":" + str(v.scheme);
    j += ",\"remote_user\":" + str(v.remote_user) + ",\"auth_type\":" + str(v.auth_type);
    j += ",\"document_root\":" + str(v.document_root);
    const MediaType& t = CONTENTTYPE();
    std::string params = "[";
    for (std::size_t i = 0; i < t.parameters.size(); ++i)
        params +=
            (i ? "," : "") + std::string("[") + str(t.parameters[i].first) + "," + str(t.parameters[i].second) + "]";
    j += std::string(",\"content_type\":{\"valid\":") + (t.valid ? "true" : "false") +
         ",\"essence\":" + str(t.essence) + ",\"charset\":" + str(t.charset) + ",\"boundary\":" + str(t.boundary) +
         ",\"parameters\":" + params + "]}";
    j += ",\"headers\":{";
    bool first = true;
    for (const char* h : kHeaders) {
        j += (first ? "" : ",") + str(h) + ":" + str(HEADER(h));
        first = false;
    }
    j += "}";
    j += ",\"query\":" + pairs(QUERYPAIRS()) + ",\"body\":" + pairs(BODYPAIRS()) + ",\"form\":" + pairs(FORMPAIRS());
    j += ",\"values\":" + values();
    j += ",\"cookies\":[";
    first = true;
    for (const RequestCookie& c : COOKIES()) {
        j += (first ? "[" : ",[") + str(c.name) + "," + str(c.raw) + "," + str(c.value) + "]";
        first = false;
    }
    j += "]";
    // The lower bound comes first; reversed bounds raise an argument error. Each reason is written
    // beside its value, because the number alone would not show how it was obtained.
    IntValue n = INTVALUE("n", 0, 100, 7);
    DecimalValue x = DECIMALVALUE("x", -10, 10, 0.5);
    BoolValue c = CHECKBOX("c");
    char dec[64];
    // Seventeen significant digits let a reader recover the exact double: 0.5 prints as 0.5, 0.1
    // as 0.10000000000000001.
    std::snprintf(dec, sizeof dec, "%.17g", x.value);
    j += ",\"typed\":{\"n\":[" + std::to_string(n.value) + "," + str(reason(n.reason)) + "],\"x\":[" + dec + "," +
         str(reason(x.reason)) + "],\"c\":[" + (c.value ? "true" : "false") + "," + str(reason(c.reason)) + "]}";
    j += ",\"files\":[";
    first = true;
    for (const FormFile& f : FORMFILES()) {
        j += (first ? "[" : ",[") + str(f.field) + "," + str(f.filename) + "," + str(f.content_type) + "," +
             str(f.content) + "]";
        first = false;
    }
    j += "]}\n";
    // The empty line closes the headers, so this has to go out before the JSON.
    SENDSTREAM("Status: 200 OK\r\nContent-type: application/json\r\n\r\n");
    SENDSTREAM(j);
    QUIT();
}

}  // namespace

// The lambda gives RUN a callable without arguments, and the default Site of MAIN is taken at the
// call inside it.
int main() {
    return cgi::RUN([] { MAIN(); });
}
