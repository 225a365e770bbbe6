// The CGI program against hostile requests and a misbehaving machine. Every
// case runs the real binary as a child process, bounded in time, and checks
// the whole response byte for byte, or the exit status and standard error.
// The pages of the cookie cases come from the reference decoder
// (support/reference.h), written apart from the library's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/build.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/limits.h"
#include "support/page.h"
#include "support/program.h"
#include "support/time_scale.h"

using namespace testing_support;

namespace {

// Bound on one run: far above what a run takes, low enough to report a hang quickly.
constexpr int kBoundMs = 10000;

// ---------------------------------------------------------------------------
// Running the program.

// The longest environment string the kernel passes to a program is 32 pages,
// its terminating NUL included.
std::size_t max_cookie_value() {
    return 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1 - std::string("HTTP_COOKIE=").size();
}

ChildPlan program(const TempDir& dir, std::vector<std::string> env = {}) {
    ChildPlan plan;
    plan.argv = {COOKIE_REPORT_BIN};
    plan.env = std::move(env);
    plan.cwd = dir.path();
    plan.timeout_ms = kBoundMs;
    return plan;
}

// "" when equal; otherwise the sizes and the bytes around the first difference.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::size_t from = i < 40 ? 0 : i - 40;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at " + std::to_string(i) + ": got '" + show(got.substr(from, 80)) + "' want '" +
           show(want.substr(from, 80)) + "'";
}

// A normal end: the whole page, exit status 0, nothing in the error log.
void expect_page(const ChildResult& r, const std::string& want, const std::string& what) {
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(difference(r.out, want), "") << what;
    EXPECT_EQ(show(r.err), "") << what;
}

// A normal end whose page went nowhere: exit status 0, nothing in the error log.
void expect_quiet_end(const ChildResult& r, const std::string& what) {
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(show(r.err), "") << what;
}

std::string repeat_to(const std::string& unit, std::size_t size) {
    std::string s;
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
}

// ---------------------------------------------------------------------------
// The reference itself, against the decoding rules it stands for.

TEST(Reference, DecodesAsTheRulesSay) {
    const std::pair<const char*, ref::Pairs> cases[] = {
        {"a=1; b=2", {{"A", "1"}, {"B", "2"}}},
        {"a=1 ; b=2", {{"A", "1"}, {"B", "2"}}},
        {";;a=1", {{";A", "1"}}},
        {" ;a=1", {{";A", "1"}}},
        {"X=a=b; Y=c", {{"X", "a=b"}, {"Y", "c"}}},
        {"a=1; A=2", {{"A", "1"}}},
        {"a=%3B; b=+x", {{"A", ";"}, {"B", " x"}}},
        {"k=v{13}{10}", {{"K", "v"}}},
        {"n=%2541; m=100%25", {{"N", "%41"}, {"M", "100%"}}},
        {"n=%%41; m=abc%; o=%G1x; p=%4+x; q=%2B%2B",
         {{"N", "{4}1"}, {"M", "abc{0}"}, {"O", "{1}x"}, {"P", "{4}x"}, {"Q", "++"}}},
    };
    for (const auto& [text, want] : cases) {
        ref::Pairs w;
        for (const auto& [n, v] : want) w.emplace_back(B(n), B(v));
        EXPECT_EQ(ref::cookie_table(B(text)), w) << text;
    }
}

// ---------------------------------------------------------------------------
// The harness's bound, which every case below leans on: a child is killed at
// its deadline whatever it did with its pipes.

TEST(Harness, EveryRunIsBounded) {
    // Programs run through the shell: a forked body would keep the harness's
    // own copies of the pipes open, an executed program has only fds 0 to 2.
    const struct {
        const char* what;
        const char* script;
        bool hangs;
    } cases[] = {
        {"closes both pipes, then sleeps", "exec 1>&- 2>&-; exec sleep 60", true},
        {"keeps its pipes and sleeps", "exec sleep 60", true},
        {"closes both pipes, then ends", "exec 1>&- 2>&-; exit 0", false},
    };
    for (const auto& c : cases) {
        ChildPlan plan;
        plan.argv = {"/bin/sh", "-c", c.script};
        plan.env = {"PATH=/usr/bin:/bin"};
        plan.timeout_ms = 500;
        auto start = std::chrono::steady_clock::now();
        ChildResult r = run_child(plan);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.timed_out, c.hangs) << c.what;
        EXPECT_EQ(r.signal, c.hangs ? SIGKILL : 0) << c.what;
        EXPECT_LT(took, scaled(std::chrono::seconds(30))) << c.what << ": the bound of 0.5 s (scaled) did not hold";
    }
}

// ---------------------------------------------------------------------------
// Cookie headers at the size limit and with every kind of byte.

TEST(HugeCookie, EnvironmentLimitIsThirtyTwoPages) {
    TempDir dir;
    std::string fits = "HPID=" + std::string(max_cookie_value() - 5, 'v');
    ChildResult r = run_child(program(dir, {"HTTP_COOKIE=" + fits}));
    expect_page(r, reference_page(fits), "largest header");
    // One byte more and the kernel refuses to start the program at all.
    ChildResult too_long = run_child(program(dir, {"HTTP_COOKIE=" + fits + "v"}));
    EXPECT_EQ(too_long.exit_code, 127);
    EXPECT_EQ(too_long.out, "");
}

struct CookieCase {
    std::string what;
    std::string header;
};

std::vector<CookieCase> huge_headers() {
    const std::size_t max = max_cookie_value();
    std::vector<CookieCase> cases;

    // Every byte as an escape, upper and lower case hex digits in turn.
    std::string escapes = "CONTADOR=";
    for (unsigned i = 0; escapes.size() + 3 <= max; ++i) {
        const char* digits = (i / 256) % 2 ? "0123456789abcdef" : "0123456789ABCDEF";
        escapes += {'%', digits[(i % 256) / 16], digits[i % 16]};
    }
    cases.push_back({"escapes of every byte", escapes});
    // Escapes that decode to "%": decoded once, never again.
    cases.push_back({"escapes of %", "VISTAS=" + repeat_to("%2541", max - 7)});
    cases.push_back({"escapes of markup", "fendur=" + repeat_to("%3C%3e%26%22%27", max - 7)});

    cases.push_back({"blanks only", std::string(max, ' ')});
    std::string around =
        std::string(50000, ' ') + "CONTADOR=7" + std::string(30000, ' ') + "; HPID=" + std::string(20000, ' ') + "x";
    cases.push_back({"blanks around pairs", around + std::string(max - around.size(), ' ')});
    cases.push_back({"blanks in a value", "fendur=a" + std::string(max - 9, ' ') + "b"});

    cases.push_back({"one pair", "CONTADOR=" + std::string(max - 9, '9')});
    cases.push_back({"one pair of markup", "fendur=" + repeat_to("<>&\"'", max - 7)});
    cases.push_back({"one name, no value", std::string(max - 1, 'N') + "="});
    cases.push_back({"no equals sign", std::string(max, ';')});

    // 10 000 pairs; the cookies of the page among them, repeated after their first.
    std::string many;
    for (int i = 0; i < 10000; ++i) {
        switch (i) {
            case 1:
                many += "hpid=first; ";
                break;
            case 5000:
                many += "CONTADOR=%3Cmid%3E; ";
                break;
            case 9998:
                many += "VISTAS=last; ";
                break;
            case 9999:
                many += "contador=dup";
                break;
            default:
                many += "k" + std::to_string(i) + "=" + std::to_string(i) + "; ";
        }
    }
    cases.push_back({"10000 pairs", many});
    std::string same;
    for (int i = 0; i < 10000; ++i) same += (i % 2 ? "hpid=" : "HPID =") + std::to_string(i) + ";";
    cases.push_back({"10000 pairs of one name", same});

    // Malformed escapes at the very end of a header at the limit.
    for (const char* tail : {"%", "%4", "%G", "%%", "%+", "%4%"}) {
        std::string h = "fendur=" + std::string(max - 7 - std::strlen(tail), 'x') + tail;
        cases.push_back({std::string("ends in '") + tail + "'", h});
    }
    // CR and LF inside and at the end of a header at the limit.
    std::string lines;
    for (int i = 0; lines.size() < max - 40; ++i) lines += "\r\nk" + std::to_string(i) + "=a\rb\nc;";
    lines += "\r\n CONTADOR=1\r\n;HPID=2\r";
    cases.push_back({"CR and LF inside", lines + std::string(max - lines.size() - 2, ' ') + "\r\n"});
    return cases;
}

TEST(HugeCookie, PageMatchesTheReference) {
    TempDir dir;
    for (const CookieCase& c : huge_headers()) {
        ASSERT_LE(c.header.size(), max_cookie_value()) << c.what;
        ChildResult r = run_child(program(dir, {"HTTP_COOKIE=" + c.header}));
        expect_page(r, reference_page(c.header), c.what + " (" + std::to_string(c.header.size()) + " bytes)");
    }
}

TEST(OddCookie, EveryByteAndEveryLineEnd) {
    std::string raw_up, raw_down, escaped;
    for (int b = 1; b <= 255; ++b) raw_up.push_back(static_cast<char>(b));
    for (int b = 255; b >= 1; --b) raw_down.push_back(static_cast<char>(b));
    for (int b = 0; b <= 255; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        escaped += hex;
    }
    std::string names;  // every byte inside a name
    for (int b = 1; b <= 255; ++b) names += std::string("H") + static_cast<char>(b) + "PID=" + std::to_string(b) + ";";
    const CookieCase cases[] = {
        {"bytes 1 to 255 raw", "CONTADOR=" + raw_up + "; fendur=" + raw_down},
        {"bytes 255 to 1 raw first", raw_down + "=" + raw_up},
        {"bytes 0 to 255 escaped", "fendur=" + escaped + "; VISTAS=" + escaped},
        {"every byte in a name", names + "HPID=plain"},
        {"trailing escapes", "CONTADOR=abc%; VISTAS=%4; fendur=%G; HPID=%%"},
        {"escape cut by the separator", "CONTADOR=%;VISTAS=%4;fendur=%"},
        {"CR LF between pairs", "CONTADOR=1\r\n; VISTAS=2\r\n"},
        {"CR LF before the first name", "\r\nCONTADOR=3"},
        {"CR and LF in a value", "fendur=a\rb\nc; HPID=y\r\n\r\n\n"},
        {"only line ends", "\r\n\r\n\n\r"},
        {"leading semicolon and line ends", ";\r\nCONTADOR=4\r\n"},
        {"tabs around names", "\tCONTADOR\t=5;\tHPID=6\t"},
    };
    TempDir dir;
    for (const CookieCase& c : cases) {
        ChildResult r = run_child(program(dir, {"HTTP_COOKIE=" + c.header}));
        expect_page(r, reference_page(c.header), c.what);
    }
}

TEST(OddCookie, RandomHeadersMatchTheReference) {
    const std::vector<std::string> tokens = {"=",
                                             ";",
                                             "; ",
                                             "%",
                                             "+",
                                             " ",
                                             "\t",
                                             "\r",
                                             "\n",
                                             "2",
                                             "B",
                                             "4",
                                             "1",
                                             "a",
                                             "f",
                                             "G",
                                             "<",
                                             "&",
                                             "'",
                                             "%2B",
                                             "%25",
                                             "%3B",
                                             "%3D",
                                             "CONTADOR",
                                             "contador",
                                             "VISTAS",
                                             "fendur",
                                             "FENDUR",
                                             "ASPSESSIONID",
                                             "HPID",
                                             "hpid ",
                                             " HPID"};
    std::mt19937 rng(20041023);
    TempDir dir;
    const int headers = kUnderAsan ? 40 : 200;  // a sanitized run takes a quarter second
    for (int i = 0; i < headers; ++i) {
        std::string h;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) h += tokens[rng() % tokens.size()];
        ChildResult r = run_child(program(dir, {"HTTP_COOKIE=" + h}));
        expect_page(r, reference_page(h), "header '" + show(h) + "'");
        if (HasFailure()) break;  // one header shows the fault
    }
}

// ---------------------------------------------------------------------------
// Request bodies that lie about their length, and standard input that is odd.

const std::string kCookie = "CONTADOR=3; fendur=%3Cb%3E";

struct BodyCase {
    std::string what;
    std::vector<std::string> env;  // besides the cookie
    std::vector<std::string> pieces{};
    int gap_ms = 0;
    bool open_forever = false;  // the writer never closes the pipe
    bool stdin_closed = false;
    std::string stdin_path{};
};

TEST(BadBody, EveryLengthAndInputGivesThePage) {
    const std::string post = "REQUEST_METHOD=POST";
    const BodyCase cases[] = {
        // At the body limit (10 MiB): what arrives is read.
        {"10485760, short body", {post, "CONTENT_LENGTH=10485760"}, {"a=1&b=2"}},
        {"10485760, empty body", {post, "CONTENT_LENGTH=10485760"}},
        {"10485760, writer closes after pieces", {post, "CONTENT_LENGTH=10485760"}, {"a=1", "&b", "=2"}, 30},
        {"2147483648 (negative count)", {post, "CONTENT_LENGTH=2147483648"}, {"a=1"}, 0, true},
        {"4294967296 (count 0)", {post, "CONTENT_LENGTH=4294967296"}, {"a=1"}, 0, true},
        {"20 digits", {post, "CONTENT_LENGTH=99999999999999999999"}, {"a=1"}, 0, true},
        {"-1", {post, "CONTENT_LENGTH=-1"}, {"a=1"}, 0, true},
        {"1e9 (one byte)", {post, "CONTENT_LENGTH=1e9"}, {"a=1&b=2"}, 0, true},
        {"garbage", {post, "CONTENT_LENGTH=abc"}, {"a=1"}, 0, true},
        {"control bytes", {post, B("CONTENT_LENGTH={1}{255}{13}")}, {"a=1"}, 0, true},
        {"blanks", {post, "CONTENT_LENGTH=   "}, {"a=1"}, 0, true},
        {"unset", {post}, {"a=1"}, 0, true},
        {"10, short body", {post, "CONTENT_LENGTH=10"}, {"a=1"}},
        {"10, empty body", {post, "CONTENT_LENGTH=10"}},
        {"10, writer closes early", {post, "CONTENT_LENGTH=10"}, {"a", "=1"}, 30},
        {"10, exact body, pipe stays open", {post, "CONTENT_LENGTH=10"}, {"a=1&b=2&c="}, 0, true},
        {"3, longer body, pipe stays open", {post, "CONTENT_LENGTH=3"}, {"a=1&b=2&c=3"}, 0, true},
        {"7.5, body in pieces, pipe stays open", {post, "CONTENT_LENGTH=7.5"}, {"a=", "1&", "b=2"}, 20, true},
        {"10485760, fd 0 not open", {post, "CONTENT_LENGTH=10485760"}, {}, 0, false, true},
        {"10, standard input a directory", {post, "CONTENT_LENGTH=10"}, {}, 0, false, false, "/"},
        {"10485760, standard input /dev/null", {post, "CONTENT_LENGTH=10485760"}, {}, 0, false, false, "/dev/null"},
        // Not a POST request: standard input must not be read at all.
        {"GET, pipe never ends", {"REQUEST_METHOD=GET", "CONTENT_LENGTH=10", "QUERY_STRING=a=1"}, {"a=1"}, 0, true},
        {"GET, pipe never ends, nothing sent", {"REQUEST_METHOD=GET"}, {}, 0, true},
        {"post in lower case, pipe never ends", {"REQUEST_METHOD=post", "CONTENT_LENGTH=10"}, {}, 0, true},
        {"no method, pipe never ends", {"CONTENT_LENGTH=10"}, {}, 0, true},
        {"GET, fd 0 not open", {"REQUEST_METHOD=GET"}, {}, 0, false, true},
    };
    TempDir dir;
    const std::string want = reference_page(kCookie);
    for (const BodyCase& c : cases) {
        ChildPlan plan = program(dir, c.env);
        plan.env.push_back("HTTP_COOKIE=" + kCookie);
        plan.stdin_pieces = c.pieces;
        plan.piece_gap = std::chrono::milliseconds(c.gap_ms);
        plan.stdin_open_forever = c.open_forever;
        plan.stdin_closed = c.stdin_closed;
        plan.stdin_path = c.stdin_path;
        ChildResult r = run_child(plan);
        expect_page(r, want, c.what);
    }
}

// ---------------------------------------------------------------------------
// Standard output that fails.

// A file UNO of `size` bytes of a repeating pattern; returns its contents.
std::string write_uno(const TempDir& dir, std::size_t size) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>("<p>uno \0 x  \r\n"[i % 14]));
    dir.write("UNO", data);
    return data;
}

TEST(BadOutput, ReaderGoesAwayFileFullOrNoStandardOutput) {
    TempDir dir;
    // A file larger than a pipe holds, so that writes go on after the reader left.
    const std::string uno = write_uno(dir, 1 << 20);
    const std::string page = reference_page(kCookie, uno);
    struct Case {
        std::string what;
        std::optional<std::size_t> close_after;
        std::string path;
        bool closed;
    };
    const Case cases[] = {
        {"reader closes after the first byte", 1, "", false},
        {"reader closes inside the header block", 50, "", false},
        {"reader closes inside the file", 300000, "", false},
        {"standard output /dev/full", std::nullopt, "/dev/full", false},
        {"fd 1 not open", std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
        plan.stdout_close_after = c.close_after;
        plan.stdout_path = c.path;
        plan.stdout_closed = c.closed;
        ChildResult r = run_child(plan);
        // No death by SIGPIPE, no complaint: the page simply goes nowhere.
        expect_quiet_end(r, c.what);
        if (c.close_after) {
            EXPECT_EQ(difference(r.out, page.substr(0, *c.close_after)), "") << c.what;
        }
    }
    // The same with a page that fits into the pipe at once.
    std::filesystem::remove(dir.path() + "/UNO");
    ChildPlan plan = program(dir);
    plan.stdout_close_after = 1;
    ChildResult r = run_child(plan);
    expect_quiet_end(r, "small page, reader closes after the first byte");
    EXPECT_EQ(r.out, "S");
}

TEST(BadOutput, EndlessFileStopsWhenTheReaderLeaves) {
    // Under the sandbox a device is never read (BadFile.UnderTheSandboxOnlyARegularFileIsRead).
    if (kSandboxed) GTEST_SKIP() << "this build has the sandbox, which reads no device: the copy never starts";
    TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir.path() + "/UNO");
    const std::size_t wanted = 1u << 20;
    for (Stdout kind : {Stdout::Pipe, Stdout::Socket}) {
        ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
        plan.stdout_kind = kind;
        plan.stdout_close_after = wanted;
        plan.timeout_ms = 5000;  // against a copy that goes on for ever; the run takes far less
        ChildResult r = run_child(plan);
        expect_quiet_end(r, "UNO a link to /dev/zero");
        EXPECT_EQ(difference(r.out, std::string(kPageHead) + std::string(wanted - kPageHead.size(), '\0')), "");
    }
}

// ---------------------------------------------------------------------------
// Standard error that is standard output itself, or that takes nothing.

TEST(BadErrorLog, MergedOrFullLeavesTheErrorPageWhole) {
    struct Case {
        std::string what;
        Stderr kind;
        bool file;  // standard output a regular file, not a pipe
    };
    const Case cases[] = {
        {"standard error is standard output, a pipe", Stderr::Stdout, false},
        {"standard error is standard output, a file", Stderr::Stdout, true},
        {"standard error a full pipe nobody reads", Stderr::FullPipe, false},
        {"standard error a full socket nobody reads", Stderr::FullSocket, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (int step : {3, 10}) {
            const std::string what = c.what + ", step " + std::to_string(step);
            ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie, "SCRIPT_NAME=" + std::string(kScriptName)});
            plan.argv = {COOKIE_REPORT_FAULT_BIN};
            for (const std::string& a : operator_fault(step)) plan.argv.push_back(a);
            plan.stderr_kind = c.kind;
            plan.timeout_ms = 5000;  // against a wait for the log's reader
            if (c.file) {
                plan.stdout_file = dir.path() + "/out";
                std::filesystem::remove(plan.stdout_file);
            }
            ChildResult r = run_child(plan);
            // The header block comes first; no log line lands inside the page.
            expect_quiet_end(r, what);
            EXPECT_EQ(difference(r.out, operator_fault_page(step)), "") << what;
        }
    }
}

// ---------------------------------------------------------------------------
// The file UNO in every state but the normal one.

TEST(BadFile, MissingEmptyDirectoryDanglingOrFailingGivesNoFileRow) {
    const std::string want = reference_page(kCookie);
    struct Case {
        std::string what;
        std::function<void(const std::string&)> make;  // gets the path of UNO
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}},
        {"empty", [](const std::string& p) { std::ofstream(p).flush(); }},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink("gone", p); }},
        {"a link to a directory", [](const std::string& p) { std::filesystem::create_directory_symlink("/", p); }},
        {"a link loop", [](const std::string& p) { std::filesystem::create_symlink("UNO", p); }},
        // Opens, but the first read fails (address 0 of the process is never mapped).
        {"a link to /proc/self/mem",
         [](const std::string& p) { std::filesystem::create_symlink("/proc/self/mem", p); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir.path() + "/UNO");
        ChildResult r = run_child(program(dir, {"HTTP_COOKIE=" + kCookie}));
        expect_page(r, want, c.what);
    }
}

// As root, makes `plan` run as the unprivileged "nobody" (uid 65534), who may
// enter `dir` but read only what others may: it runs a copy of the program
// beside the files, as the build tree may lie under a directory that only its
// owner may enter. Otherwise the plan runs as the test's own user, not root.
void run_as_other_user(ChildPlan& plan, const TempDir& dir) {
    if (::geteuid() != 0) return;
    using std::filesystem::perms;
    std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_exec | perms::others_exec);
    const std::string bin = dir.path() + "/" + std::filesystem::path(plan.argv[0]).filename().string();
    std::filesystem::copy_file(plan.argv[0], bin);
    std::filesystem::permissions(
        bin, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    plan.argv[0] = bin;
    plan.run_as = 65534;
}

TEST(BadFile, UnderTheSandboxOnlyARegularFileIsRead) {
    if (!kSandboxed) GTEST_SKIP() << "this build leaves the sandbox out: a device or FIFO is read as a file";
    struct Case {
        std::string what;
        std::string target;  // UNO is a link to it
    };
    const Case cases[] = {
        {"a link to /dev/zero", "/dev/zero"},
        {"a link to /dev/urandom", "/dev/urandom"},
        {"a FIFO with a writer", "fifo"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string target = c.target;
        int writer = -1;
        if (target == "fifo") {
            target = dir.path() + "/fifo";
            ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
            // Held open for reading and writing: the program would find a writer and data.
            writer = ::open(target.c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "fifo data", 9), 9);
        }
        std::filesystem::create_symlink(target, dir.path() + "/UNO");
        ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
        plan.stdout_close_after = 1u << 20;  // bounds an endless copy
        plan.timeout_ms = 5000;
        expect_page(run_child(plan), reference_page(kCookie), c.what);
        if (writer >= 0) ::close(writer);
    }
}

TEST(BadFile, UnreadableGivesNoFileRow) {
    TempDir dir;
    dir.write("UNO", "secret");
    std::filesystem::permissions(dir.path() + "/UNO", std::filesystem::perms::none);
    ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
    // Permissions do not stop root.
    run_as_other_user(plan, dir);
    ChildResult r = run_child(plan);
    expect_page(r, reference_page(kCookie), "unreadable");
}

TEST(BadFile, FifoWithoutWriterDoesNotHang) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "/UNO").c_str(), 0644), 0);
    ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
    plan.timeout_ms = 3000;
    expect_page(run_child(plan), reference_page(kCookie), "a FIFO");
}

// Byte `i` of the large file: a pattern every MiB, holes (NUL bytes) between,
// blanks at the very end.
constexpr std::size_t kLarge = 100u << 20;
constexpr std::size_t kStripe = 4096;
char large_byte(std::size_t i) {
    if (i >= kLarge - 100) return ' ';
    if (i % (1u << 20) < kStripe) return static_cast<char>((i * 7 + i / (1u << 20)) % 251 + 1);
    return '\0';
}

TEST(BadFile, HundredMegabytesAreCopiedWholeInBoundedMemory) {
    TempDir dir;
    // The baseline: the same program without the file.
    ChildResult base = run_child(program(dir));
    expect_page(base, reference_page(""), "baseline");

    {
        // A sparse file: little disk, every byte known.
        int fd = ::open((dir.path() + "/UNO").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string stripe(kStripe, '\0');
        for (std::size_t at = 0; at < kLarge; at += 1u << 20) {
            for (std::size_t k = 0; k < kStripe; ++k) stripe[k] = large_byte(at + k);
            ASSERT_EQ(::pwrite(fd, stripe.data(), kStripe, static_cast<off_t>(at)), static_cast<ssize_t>(kStripe));
        }
        std::string tail(100, ' ');
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kLarge - 100)), 100);
        ::close(fd);
    }
    const std::string after = page_rows({}, "");
    // The output is compared as it arrives; the test process never holds it.
    std::size_t seen = 0, mismatch = std::string::npos;
    ChildPlan plan = program(dir);
    plan.timeout_ms = 120000;
    plan.stdout_sink = [&](std::string_view chunk) {
        for (char c : chunk) {
            std::size_t i = seen++;
            char want = i < kPageHead.size()                           ? kPageHead[i]
                        : i < kPageHead.size() + kLarge                ? large_byte(i - kPageHead.size())
                        : i < kPageHead.size() + kLarge + after.size() ? after[i - kPageHead.size() - kLarge]
                                                                       : '?';
            if (c != want && mismatch == std::string::npos) mismatch = i;
        }
    };
    ChildResult r = run_child(plan);
    expect_quiet_end(r, "100 MB file");
    EXPECT_EQ(seen, kPageHead.size() + kLarge + after.size());
    EXPECT_EQ(mismatch, std::string::npos) << "first wrong byte at " << mismatch;
    // Copied in blocks: the peak resident set hardly grows with the file.
    EXPECT_LT(r.max_rss_kb, base.max_rss_kb + 16 * 1024) << "baseline " << base.max_rss_kb << " KiB";
}

// ---------------------------------------------------------------------------
// Memory exhausted.

constexpr std::uint64_t kSmallAddressSpace = 64u << 20;

TEST(MemoryExhausted, HugeBodyIsRefusedBeforeItIsRead) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    // 1 GB announced and 512 MiB sent to a process allowed 64 MiB: answered
    // 413 before a byte is read, so memory never runs out.
    TempDir dir;
    ChildPlan plan = program(dir, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=1000000000", "HTTP_COOKIE=" + kCookie});
    plan.address_space_limit = kSmallAddressSpace;
    plan.stdin_pieces = {repeat_to("a=1&bb=22&", 1 << 20)};
    plan.stdin_repeat = 512;
    ChildResult r = run_child(plan);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(show(r.out), show(std::string(kAnswer413)));
    EXPECT_EQ(show(r.err), show(refusal_413("cookie-report", "body bytes", 1000000000, kBodyLimit)));
}

TEST(MemoryExhausted, AnnouncedLengthCostsOnlyWhatArrives) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    TempDir dir;
    for (const char* length : {"10485760", "10485759"}) {  // at and below the body limit
        ChildPlan plan =
            program(dir, {"REQUEST_METHOD=POST", std::string("CONTENT_LENGTH=") + length, "HTTP_COOKIE=" + kCookie});
        plan.address_space_limit = kSmallAddressSpace;
        plan.stdin_pieces = {"a=1&b=2"};
        expect_page(run_child(plan), reference_page(kCookie), length);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits the host sets.

namespace {

// Files named like a core dump in `dir`.
std::vector<std::string> core_files(const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("core")) found.push_back(e.path().filename().string());
    return found;
}

TEST(HostLimits, FileSizeLimitOnTheOutputIsAFailedWrite) {
    // Standard output a regular file, and a limit far below the page: the
    // write fails like any other instead of killing the process (SIGXFSZ).
    TempDir dir;
    ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
    plan.stdout_file = dir.path() + "/out";
    plan.file_size_limit = 100;
    plan.core_unlimited = true;
    ChildResult r = run_child(plan);
    expect_quiet_end(r, "file-size limit");
    EXPECT_LE(r.out.size(), 100u);
    EXPECT_TRUE(core_files(dir).empty());
}

// What a live request's /proc/PID shows once it waits for its body: the
// core limit line of `limits`, and the owner of the files in /proc/PID (root
// for a process that is not dumpable, its own user otherwise; the folder
// itself keeps the process's user either way).
struct LiveProtections {
    std::string core_limit;
    int proc_owner = -1;
    bool waiting = false;
};

// Looks (bounded) at `pid` until it runs `program` and sleeps, which a CGI
// request does only in the read of a body that has not arrived.
LiveProtections look_while_waiting(pid_t pid, const std::string& program) {
    const std::string proc = "/proc/" + std::to_string(pid);
    LiveProtections seen;
    for (int waited = 0; waited < kBoundMs && !seen.waiting; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string cmdline = read_file(proc + "/cmdline");
        std::string stat = read_file(proc + "/stat");
        std::size_t state = stat.rfind(") ");
        seen.waiting = cmdline == program + '\0' && state != std::string::npos && stat.compare(state, 3, ") S") == 0;
    }
    std::string limits = read_file(proc + "/limits");
    std::size_t at = limits.find("Max core file size");
    seen.core_limit = at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
    struct stat st {};
    if (::stat((proc + "/status").c_str(), &st) == 0) seen.proc_owner = static_cast<int>(st.st_uid);
    return seen;
}

TEST(HostLimits, ALiveRequestHasNoCoreLimitAndIsNotDumpable) {
    // A host that allows core files, and a POST whose body comes late: the
    // request's own limits and dumpability, as the kernel holds them.
    TempDir dir;
    ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie, "REQUEST_METHOD=POST", "CONTENT_LENGTH=3"});
    plan.core_unlimited = true;
    run_as_other_user(plan, dir);
    LiveProtections seen;
    const std::string bin = plan.argv[0];
    plan.while_running = [&](pid_t pid) { seen = look_while_waiting(pid, bin); };
    plan.stdin_pieces = {"a=1"};
    expect_quiet_end(run_child(plan), "a late body");
    ASSERT_TRUE(seen.waiting) << "the request never waited for its body";
    EXPECT_EQ(std::regex_replace(seen.core_limit, std::regex(" +"), " "), "Max core file size 0 0 bytes ");
    EXPECT_EQ(seen.proc_owner, 0) << "/proc/PID/status is owned by the request's user: it is dumpable";
}

TEST(HostLimits, ACrashLeavesNoCoreFile) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer takes the signal and reports the crash itself";
    // A host that allows core files: the visitor's cookies must not land in
    // one beside the program. (Landlock alone refuses this file and a piped
    // core_pattern writes none: the live request's test above is what tells
    // the two protections are there.)
    TempDir dir;
    ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
    plan.argv = {COOKIE_REPORT_FAULT_BIN, "8", "crash"};
    plan.core_unlimited = true;
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(core_files(dir).empty()) << core_files(dir).front();
}

TEST(MemoryExhausted, AtAnyStepEndsWithTheFatalReportAndNoPage) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer ends a request for 64 TiB itself";
    TempDir dir;
    for (int step : {3, 8, 10}) {
        ChildPlan plan = program(dir, {"HTTP_COOKIE=" + kCookie});
        plan.argv = {COOKIE_REPORT_FAULT_BIN, std::to_string(step), "memory"};
        ChildResult r = run_child(plan);
        EXPECT_EQ(r.exit_code, 1) << step;
        EXPECT_EQ(r.out, "") << step << ": what the page held is dropped";
        EXPECT_EQ(show(r.err), show("\r\nUnrecoverable error 9101: Memory exhausted\r\nCalled from MAIN(" +
                                    std::to_string(page_line("FAULT_POINT(" + std::to_string(step) + ")")) + ")\r\n"))
            << step;
    }
}

}  // namespace
