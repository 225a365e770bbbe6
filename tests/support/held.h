// What the held-response tests share: a response run as a CGI child with
// request variables of the test's choosing, the answer taken apart into its
// header lines and body, and a page of text of any size.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi.h"
#include "support/child.h"

namespace testing_support {

// An answer: the header lines (without their CR LF) and the body.
struct Answer {
    std::vector<std::string> lines;
    std::string body;
    bool whole = false;  // an empty line ended the block
    // The value of the first line named `name` (ASCII case as written).
    std::optional<std::string> header(std::string_view name) const {
        for (const std::string& l : lines)
            if (l.size() > name.size() + 1 && l.compare(0, name.size(), name) == 0 && l[name.size()] == ':')
                return l.substr(name.size() + 2);
        return std::nullopt;
    }
    // Every line of that name, in order.
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.size() > name.size() + 1 && l.compare(0, name.size(), name) == 0 && l[name.size()] == ':')
                out.push_back(l.substr(name.size() + 2));
        return out;
    }
};

inline Answer split_answer(std::string_view out) {
    Answer a;
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    a.whole = true;
    std::string_view head = out.substr(0, end + 2);
    while (!head.empty()) {
        std::size_t eol = head.find("\r\n");
        a.lines.emplace_back(head.substr(0, eol));
        head.remove_prefix(eol + 2);
    }
    a.body = std::string(out.substr(end + 4));
    return a;
}

// `size` bytes of an HTML page that compresses as pages do: lines of words
// with a counter in each.
inline std::string page_text(std::size_t size) {
    std::string p;
    for (unsigned i = 0; p.size() < size; ++i)
        p += "<p class=\"row\">Row " + std::to_string(i * 7919 % 100003) + ": lorem ipsum dolor sit amet</p>\n";
    p.resize(size);
    return p;
}

inline std::function<void()>& held_body() {
    static std::function<void()> body;
    return body;
}

// Runs `body` as the response of a CGI (GET unless `env` says otherwise)
// whose failure handler is the error page.
inline ChildResult respond_held(std::function<void()> body, std::vector<std::string> env) {
    ChildPlan plan;
    env.push_back("SCRIPT_NAME=/t");
    bool method = false;
    for (const std::string& e : env) method = method || e.starts_with("REQUEST_METHOD=");
    if (!method) env.push_back("REQUEST_METHOD=GET");
    plan.env = std::move(env);
    held_body() = std::move(body);
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", cgi::Site::current());
            cgi::INITCGI("ADDR");
            cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
            held_body()();
        });
    };
    return run_child(plan);
}

}  // namespace testing_support
