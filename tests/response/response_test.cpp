// Response writing: the exact bytes of every writer, one write request per
// line, and the file copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi/builtins/platform.h"
#include "cgi/ground/os.h"
#include "cgi/io/output.h"
#include "cgi/response/response.h"
#include "support/bytes.h"
#include "support/child.h"

using namespace testing_support;

namespace {

// Runs `f` as one response with standard output a SOCK_SEQPACKET socket,
// which keeps the boundaries of write requests, and sends what it left held:
// returns one string per write request.
std::vector<std::string> writes_of(const std::function<void()>& f) {
    // sv[0] becomes standard output and sv[1] is read by the thread below.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // A record goes into a SOCK_SEQPACKET socket whole or not at all, so both buffers are asked to
    // hold 4 MiB; the kernel may grant less.
    int buf = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // Text that stdio still holds must leave before descriptor 1 is replaced, or it would turn up
    // among the records.
    std::fflush(stdout);
    // Keeps the real standard output for later. Once sv[0] is closed, descriptor 1 is the socket's
    // only writing end in this process, which is what lets the reader see the end.
    int saved = ::dup(1);
    ::dup2(sv[0], 1);
    ::close(sv[0]);
    // Only the reader thread touches this until it is joined, so it needs no lock.
    std::vector<std::string> records;
    // Reads while `f` runs; without a reader, a response larger than the socket buffers would
    // block the writer for good.
    std::thread reader([&] {
        // A record longer than this 1 MiB buffer would be cut, since recv drops the rest of a
        // SOCK_SEQPACKET record.
        std::vector<char> b(1 << 20);
        ssize_t n;
        // Ends at 0, when the writing end is closed, and at -1 on an error.
        while ((n = ::recv(sv[1], b.data(), b.size(), 0)) > 0)
            records.emplace_back(b.data(), static_cast<std::size_t>(n));
    });
    cgi::out::begin();
    f();
    // Must come before descriptor 1 is restored, or the held bytes would go to the test program's
    // own output.
    cgi::SENDFLUSH();
    ::dup2(saved, 1);  // the last reference to the socket's writing end goes away
    ::close(saved);
    // The join comes after the last writing end is closed, because the reader returns only then;
    // closing later would hang here.
    reader.join();
    ::close(sv[1]);
    return records;
}

// Drops the boundaries between requests, for the tests that care about the bytes alone.
std::string joined(const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += x;
    return s;
}

// One call and its exact output. Empty `bytes` also means that no write request is expected at
// all.
struct WriterCase {
    const char* what;
    std::function<void()> call;
    std::string bytes;
};

TEST(Writers, WriteExactBytesHeldAsOneRequest) {
    using namespace cgi;
    const std::string expires = " ;expires=sat, 23-10-2004 00:00:00 GMT";
    // Texts holding a NUL are built with an explicit length, since a bare literal would end at the
    // NUL: "a\0b\nc" is 5 bytes, and SEND's CR LF makes it 7. The lone LF inside must stay as it
    // is.
    const WriterCase cases[] = {
        {"SEND empty", [] { SEND(""); }, {"\r\n"}},
        {"SEND NUL and lone LF", [] { SEND(std::string_view("a\0b\nc", 5)); }, {std::string("a\0b\nc\r\n", 7)}},
        {"SENDSTREAM", [] { SENDSTREAM(std::string_view("x\0\r\n", 4)); }, {std::string("x\0\r\n", 4)}},
        {"SENDSTREAM empty", [] { SENDSTREAM(""); }, {}},
        {"SENDSTATUS", [] { SENDSTATUS(); }, "Status: 200 OK\r\nContent-type: text/html\r\n"},
        {"SENDHEADER", [] { SENDHEADER("Error CGI"); }, "Status: 200 OK\r\nContent-type: text/html\r\n"},
        {"SENDHEADER no title", [] { SENDHEADER(); }, "Status: 200 OK\r\nContent-type: text/html\r\n"},
        {"SENDHEAD2", [] { SENDHEAD2(); }, "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"},
        {"SENDTITLE", [] { SENDTITLE("uso de cookies"); }, {"<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n"}},
        {"SENDTITLE raw", [] { SENDTITLE("<a>&\r\n"); }, {"<HTML><HEAD><TITLE><a>&\r\n</TITLE>\r\n"}},
        {"SENDBODY", [] { SENDBODY(); }, "</HEAD>\r\n<BODY>\r\n"},
        {"SENDCOOKIE", [] { SENDCOOKIE("A", "B"); }, {"SET-COOKIE: A=B" + expires + "\r\n\r\n"}},
        {"SENDCOOKIE empty texts", [] { SENDCOOKIE("", ""); }, {"SET-COOKIE: =" + expires + "\r\n\r\n"}},
        {"SENDCOOKIE unchanged",
         [] { SENDCOOKIE("a=b", "c; d\n"); },
         {"SET-COOKIE: a=b=c; d\n" + expires + "\r\n\r\n"}},
        {"SENDCOOKIE one argument", [] { SENDCOOKIE("A"); }, {}},
        {"SENDCOOKIE no value", [] { SENDCOOKIE(std::nullopt, "B"); }, {}},
        {"SENDCOOKIE none", [] { SENDCOOKIE(); }, {}},
        {"SENDFOOTER", [] { SENDFOOTER(); }, {"</BODY></HTML>\r\n"}},
    };
    for (const WriterCase& c : cases) {
        auto got = writes_of(c.call);
        EXPECT_EQ(show(joined(got)), show(c.bytes)) << c.what;
        // Several pieces, such as the prefix, title and line end of SENDTITLE, must leave
        // together, so anything but one request fails, as does an empty request where nothing was
        // to be written.
        EXPECT_EQ(got.size(), c.bytes.empty() ? 0u : 1u) << c.what << ": one write request";
    }
}

TEST(Writers, StatusThenCookieCloseTheHeaderBlock) {
    std::string out = joined(writes_of([] {
        cgi::SENDSTATUS();
        cgi::SENDCOOKIE("A", "B");
    }));
    // The two status lines take 16 + 25 = 41 bytes; the cookie line takes 53 and the two line ends
    // after it 4, which makes 57.
    EXPECT_EQ(out.size(), 41u + 57u);
    // The first blank line is at the very end, so SENDSTATUS leaves the header block open and
    // SENDCOOKIE closes it.
    EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4);
}

// Reads everything from `fd` until it closes, slowly, so that the writer
// meets a full pipe.
std::string drain_slowly(int fd) {
    std::string got;
    char b[4096];
    ssize_t n;
    // At most 4 KiB leaves the pipe before each pause of 50 microseconds, so a fast writer soon
    // finds it full. The loop ends once all writing ends are closed, or on an error.
    while ((n = ::read(fd, b, sizeof b)) > 0) {
        got.append(b, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return got;
}

TEST(Writers, CompleteWritesToANonBlockingPipe) {
    // A pipe holds 64 KiB: a 1 MiB text to a non-blocking pipe is written in
    // many short writes, and every byte must still arrive.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string big(1 << 20, 'x');
    // Every 997th byte takes the low byte of its index (997 gives 0xE5, 1994 gives 0xCA), so a
    // lost, repeated or swapped block changes the text and not only its length.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
    std::string got;
    // The reader starts before the write: with nobody emptying the pipe, the writer could never
    // finish.
    std::thread reader([&] { got = drain_slowly(p[0]); });
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(p[1], 1);
    ::close(p[1]);
    // No flush follows and descriptor 1 is restored next, so the whole text must have reached the
    // pipe by the time this returns.
    cgi::SENDSTREAM(big);
    ::dup2(saved, 1);
    ::close(saved);
    reader.join();
    ::close(p[0]);
    // Compares inside EXPECT_TRUE so that a failure prints two sizes and not two texts of 1 MiB.
    EXPECT_TRUE(got == big) << "got " << got.size() << " bytes of " << big.size();
}

TEST(GatheredWrites, EveryPartArrivesInOrder) {
    // More parts than one request gathers, empty ones among them, and more
    // bytes than a non-blocking pipe holds: short writes end inside parts.
    std::vector<std::string> texts;
    // Parts 3, 10, 17, 24, 31 and 38 are empty. The others grow from 1000 bytes to 309841, about
    // 5.2 MB together, and neighbours have different letters, so parts out of order show up in the
    // comparison.
    for (int i = 0; i < 40; ++i)
        texts.push_back(i % 7 == 3 ? "" : std::string(1000 + 7919 * i, static_cast<char>('a' + i % 26)));
    // These are views into `texts`, which must stay unchanged until the write is done.
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    std::string want;
    for (const std::string& t : texts) want += t;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string got;
    std::thread reader([&] { got = drain_slowly(p[0]); });
    // write_all takes the descriptor itself, so standard output needs no swapping here. Closing
    // the writing end afterwards is what ends the reader.
    cgi::os::write_all(p[1], parts);
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
}

TEST(GatheredWrites, FewPartsMakeOneRequest) {
    std::vector<std::string> records = writes_of([] {
        // The empty part must add no bytes and must not split the request.
        const std::string_view parts[] = {"uno", "", "dos", "\r\n"};
        cgi::os::write_all(1, parts);
    });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "unodos\r\n");
}

TEST(Writers, IgnoreAClosedOutput) {
    // fd 1 not open: every writer returns normally.
    ChildPlan plan;
    plan.body = [] {
        ::close(1);
        cgi::SENDSTATUS();
        cgi::SEND("x");
        cgi::SENDFILE("/etc/hostname");
        ::_exit(7);
    };
    ChildResult r = run_child(plan);
    // Only the _exit after the last writer gives 7, so a writer that threw, exited or died by a
    // signal would show here.
    EXPECT_EQ(r.exit_code, 7);
}

// Each test gets a TempDir of its own, so files made by one test are not seen by another.
class SendFile : public ::testing::Test {
protected:
    TempDir dir;
    // Copies the named file through SENDFILE and returns one string per write request; the path is
    // borrowed only while writes_of runs.
    std::vector<std::string> copy(const std::string& name) {
        std::string path = dir.path() + "/" + name;
        return writes_of([&] { cgi::SENDFILE(path); });
    }
};

TEST_F(SendFile, CopiesEveryByte) {
    // Blank at byte 80, NUL at byte 100, 80 blanks after byte 120.
    std::string f(200, 'a');
    f[79] = ' ';
    f[99] = '\0';
    for (int i = 120; i < 200; ++i) f[i] = ' ';
    f[5] = '\r';
    f[6] = '\n';
    // Byte 26 is Control-Z, which some text-mode readers take as the end of a file; the copy must
    // carry it and go on.
    f[7] = 26;
    // The output of mt19937 for a given seed is fixed by the standard, so the random file has the
    // same bytes on every run.
    std::mt19937 rng(7);
    std::string random(300000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    const std::pair<std::string, std::string> files[] = {
        {"mixed", f},
        {"blanks", std::string(160, ' ')},
        {"nul-first", std::string("\0rest", 5)},
        {"exact-80", std::string(80 * 3, 'z')},
        {"one-byte", "x"},
        // The first block read (on the stack) filled exactly, and by one byte more.
        {"first-block", random.substr(0, 1024)},
        {"first-block-and-one", random.substr(0, 1025)},
        {"no-line-end", "Hola"},
        {"random", random},
    };
    for (const auto& [name, data] : files) {
        dir.write(name, data);
        std::string got = joined(copy(name));
        EXPECT_TRUE(got == data) << name << ": " << got.size() << " of " << data.size() << " bytes";
    }
}

TEST_F(SendFile, WritesOneRequestPerBlock) {
    dir.write("big", std::string(200000, 'q'));
    auto w = copy("big");
    // 200000 bytes must take at least two requests, which shows that the file goes out block by
    // block and not as one held text.
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(joined(w).size(), 200000u);
}

TEST_F(SendFile, WritesNothingForWhatIsNoReadableFile) {
    dir.write("empty", "");
    ::mkdir((dir.path() + "/dir").c_str(), 0755);
    ::symlink("nowhere", (dir.path() + "/dangling").c_str());
    // The absence of any record is checked, not just the absence of bytes. A directory is the odd
    // one, because opening it for reading can succeed and only the read fails.
    for (const char* name : {"missing", "empty", "dir", "dangling"}) EXPECT_TRUE(copy(name).empty()) << name;
    // The name is five bytes long with a NUL inside, which no file name can hold.
    EXPECT_TRUE(writes_of([] { cgi::SENDFILE(std::string_view("UNO\0x", 5)); }).empty());
}

TEST_F(SendFile, WritesNothingForAnUnreadableFile) {
    dir.write("secret", "data");
    ::chmod((dir.path() + "/secret").c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    // Root reads every file: the copy then runs as an unprivileged user.
    ChildPlan plan;
    // The directory was opened to mode 0755 so that this other user can still reach the file: the
    // refusal then comes from the file's own mode 0.
    plan.run_as = ::geteuid() == 0 ? 65534 : -1;
    std::string path = dir.path() + "/secret";
    plan.body = [&] {
        cgi::SENDFILE(path);
        // Sends whatever is held, so that an empty output means nothing was copied, not that it
        // was still waiting.
        cgi::SENDFLUSH();
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(SendFile, ResolvesTheNameAgainstTheWorkingDirectory) {
    dir.write("UNO", "<BODY>\r\n");
    ChildPlan plan;
    // The child starts in the directory that holds UNO, so the bare name can be found only
    // relative to it.
    plan.cwd = dir.path();
    plan.body = [] {
        cgi::SENDFILE("UNO");
        cgi::SENDFLUSH();
    };
    EXPECT_EQ(run_child(plan).out, "<BODY>\r\n");
}

}  // namespace
