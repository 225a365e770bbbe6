// The whole cookie page, written by MAIN itself (app/page.cpp is compiled
// into this target). The input up to its first NUL byte is the cookie header;
// the bytes after it are the file "UNO" (no NUL: no file). MAIN answers the
// input as one request of a process that serves many (cgi::serve_request, so
// that its QUIT ends the request and comes back here), with standard output
// an in-memory file, and the page is then taken apart: the header block is exact, the UNO bytes stand
// unchanged, the value rows (one per page::kRows entry) hold no markup byte
// outside an entity and unescape to the decoded cookie values, the next row
// to the raw header, and the page ends with the footer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "app/page.h"
#include "cgi/cgi.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/startup/serve_internal.h"
#include "env.h"
#include "property.h"
#include "support/page.h"

namespace {

using testing_support::kFooter;
using testing_support::kPageHead;

// Undoes the five entities; fails on any markup byte outside one.
std::string unescape_row(std::string_view text) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        prop::check(c != '<' && c != '>' && c != '"' && c != '\'', "unescaped markup in a value row", text);
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        bool found = false;
        for (const auto& [entity, byte] : kEntities) {
            if (text.substr(i, entity.size()) == entity) {
                out.push_back(byte);
                i += entity.size();
                found = true;
                break;
            }
        }
        prop::check(found, "an '&' that begins no entity in a value row", text.substr(i));
    }
    return out;
}

// Takes `prefix` off the front of `page`.
void expect_prefix(std::string_view& page, std::string_view prefix, const char* what) {
    prop::check(page.substr(0, prefix.size()) == prefix, what, page.substr(0, prefix.size() + 16));
    page.remove_prefix(prefix.size());
}

// Takes one value row "<label><text><br>\r\n" off the front; returns the text
// unescaped. The escaped text holds no "<", so the first "<br>\r\n" ends it.
std::string take_row(std::string_view& page, std::string_view label, std::string_view end) {
    expect_prefix(page, label, "value row label");
    std::size_t stop = page.find(end);
    prop::check(stop != std::string_view::npos, "value row without its end", page.substr(0, 64));
    std::string value = unescape_row(page.substr(0, stop));
    page.remove_prefix(stop + end.size());
    return value;
}

// A fresh directory for UNO, removed when the process ends.
struct UnoDir {
    std::string dir, file;
    UnoDir() {
        char shm[] = "/dev/shm/page-fuzz-XXXXXX";
        char tmp[] = "/tmp/page-fuzz-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (made == nullptr) made = ::mkdtemp(tmp);
        if (made == nullptr) prop::fail("no directory for UNO");
        dir = made;
        file = dir + "/UNO";
    }
    ~UnoDir() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

// Answers the request with MAIN, `dir` as the working directory,
// where MAIN finds UNO, and comes back to the target's own: libFuzzer names
// corpus files relative to it.
void run_main(const std::string& dir) {
    int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::chdir(dir.c_str()) != 0) prop::fail("cannot enter the directory of UNO");
    cgi::serve_request([] { MAIN(); });
    if (::fchdir(home) != 0) prop::fail("cannot return to the working directory");
    ::close(home);
    prop::check(cgi::INNERMOST() == nullptr, "a call-trace level outlived MAIN");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::MemFile out("page-out");
    static fuzzenv::Environment env;
    static const UnoDir uno_dir;
    static bool ready = (env.set("REQUEST_METHOD", "GET"), true);
    (void)ready;
    // Standard output is the in-memory file for good: libFuzzer and the
    // sanitizers report on standard error.
    static bool redirected = ::dup2(out.fd(), 1) == 1;
    if (!redirected) prop::fail("cannot redirect standard output");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string header(input.substr(0, nul));
    env.set("HTTP_COOKIE", header);
    std::string_view uno;
    if (nul == std::string_view::npos) {
        ::unlink(uno_dir.file.c_str());
    } else {
        uno = input.substr(nul + 1);
        int fd = ::open(uno_dir.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) prop::fail("cannot create UNO");
        std::size_t done = 0;
        while (done < uno.size()) {
            ssize_t n = ::write(fd, uno.data() + done, uno.size() - done);
            if (n <= 0) prop::fail("cannot write UNO");
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    out.fill("");
    run_main(uno_dir.dir);

    std::string text = out.contents();
    std::string_view rest(text);
    expect_prefix(rest, kPageHead, "header block and title line");
    expect_prefix(rest, uno, "the bytes of UNO");
    ref::Pairs cookies = ref::cookie_table(header);
    for (const page::Row& row : page::kRows) {
        std::string value = take_row(rest, row.label, "<br>\r\n");
        prop::check(value == ref::lookup(cookies, row.cookie), "value row does not show the cookie's value", value);
    }
    std::string raw = take_row(rest, "*", "*<br>\r\n");
    prop::check(raw == header, "the raw header row does not show the raw header", raw);
    prop::check(rest == kFooter, "page does not end with the footer", rest);
    return 0;
}
