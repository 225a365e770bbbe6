// The whole cookie page, built in memory. The input up to its first NUL byte
// is the cookie header; the bytes after it are the file "UNO" (no NUL: no
// file). The page is written as the program writes it, row by row through the
// library, into an in-memory file on fd 1, and then taken apart: the header
// block is exact, the UNO bytes stand unchanged, the value rows (8 to 13) hold
// no markup byte outside an entity and unescape to the decoded cookie values
// and the raw header, and the page ends with the footer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "env.h"
#include "reference.h"
#include "tests/support/page.h"

namespace {

const std::string_view kHead = testing_support::kPageHead;

struct Row {
    const char* cookie;
    const char* label;
};
constexpr Row kRows[] = {
    {"CONTADOR", "CONTADOR: "}, {"VISTAS", "VISITAS: "}, {"fendur", "fendur: "},
    {"ASPSESSIONID", "SESION: "}, {"HPID", "SESION: "},
};

// The page rows, as the program writes them; `uno` names the file UNO.
void write_page(const std::string& uno) {
    using namespace cgi;
    INITCGI("fuzz@example.org");
    SENDSTATUS();
    SENDCOOKIE("XFENDUR", "vumo");
    SEND("");
    SENDTITLE("uso de cookies");
    SENDFILE(uno);
    for (const Row& row : kRows) {
        std::string value = GETCOOKIEVALUE(row.cookie);
        SEND(join({row.label, HTMLESCAPE(value), "<br>"}));
    }
    SEND(join({"*", HTMLESCAPE(GETENV("HTTP_COOKIE")), "*<br>"}));
    SENDFOOTER();
}

// Undoes the five entities; fails on any markup byte outside one.
std::string unescape_row(std::string_view text) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        ref::check(c != '<' && c != '>' && c != '"' && c != '\'', "unescaped markup in a value row", text);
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
        ref::check(found, "an '&' that begins no entity in a value row", text.substr(i));
    }
    return out;
}

// Takes `prefix` off the front of `page`.
void expect_prefix(std::string_view& page, std::string_view prefix, const char* what) {
    ref::check(page.substr(0, prefix.size()) == prefix, what, page.substr(0, prefix.size() + 16));
    page.remove_prefix(prefix.size());
}

// Takes one value row "<label><text><br>\r\n" off the front; returns the text
// unescaped. The escaped text holds no "<", so the first "<br>\r\n" ends it.
std::string take_row(std::string_view& page, std::string_view label, std::string_view end) {
    expect_prefix(page, label, "value row label");
    std::size_t stop = page.find(end);
    ref::check(stop != std::string_view::npos, "value row without its end", page.substr(0, 64));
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
        if (made == nullptr) ref::fail("no directory for UNO");
        dir = made;
        file = dir + "/UNO";
    }
    ~UnoDir() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::MemFile out("page-out");
    static fuzzenv::Environment env;
    // UNO lives in a directory of its own (in memory where /dev/shm exists),
    // named by its full path: the process keeps its working directory, where
    // libFuzzer reads corpus files by relative names.
    static const UnoDir uno_dir;
    static const std::string& uno_path = uno_dir.file;
    static bool ready = (env.set("REQUEST_METHOD", "GET"), true);
    (void)ready;
    // Standard output is the in-memory file for good: libFuzzer and the
    // sanitizers report on standard error.
    static bool redirected = ::dup2(out.fd(), 1) == 1;
    if (!redirected) ref::fail("cannot redirect standard output");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string header(input.substr(0, nul));
    env.set("HTTP_COOKIE", header);
    std::string_view uno;
    if (nul == std::string_view::npos) {
        ::unlink(uno_path.c_str());
    } else {
        uno = input.substr(nul + 1);
        int fd = ::open(uno_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) ref::fail("cannot create UNO");
        std::size_t done = 0;
        while (done < uno.size()) {
            ssize_t n = ::write(fd, uno.data() + done, uno.size() - done);
            if (n <= 0) ref::fail("cannot write UNO");
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    out.fill("");
    write_page(uno_path);

    std::string text = out.contents();
    std::string_view page(text);
    expect_prefix(page, kHead, "header block and title line");
    expect_prefix(page, uno, "the bytes of UNO");
    ref::Pairs cookies = ref::cookie_table(header);
    for (const Row& row : kRows) {
        std::string value = take_row(page, row.label, "<br>\r\n");
        ref::check(value == ref::lookup(cookies, row.cookie), "value row does not show the cookie's value", value);
    }
    std::string raw = take_row(page, "*", "*<br>\r\n");
    ref::check(raw == header, "row 13 does not show the raw header", raw);
    ref::check(page == "</BODY></HTML>\r\n", "page does not end with the footer", page);
    return 0;
}
