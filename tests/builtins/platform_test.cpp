// FSAVE: a file written whole or left as it was, and a failure that names
// the path and the system's error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>
#include <csignal>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "support/bytes.h"
#include "support/child.h"

using namespace testing_support;

namespace {

// Runs `save` in a child whose failure handler writes the record as one line
// ("GenCode SubCode OsCode FileName|Description") and ends it.
ChildResult in_child(std::function<void()> save, std::uint64_t file_size_limit = 0) {
    ChildPlan plan;
    plan.body = [save] {
        cgi::INSTALLHANDLER([](const cgi::ErrorRecord& r) {
            std::string line = std::to_string(r.GenCode) + " " + std::to_string(r.SubCode) + " " +
                               std::to_string(r.OsCode) + " " + r.FileName + "|" + r.Description;
            (void)!::write(1, line.data(), line.size());
            ::_exit(3);
        });
        save();
        ::_exit(0);
    };
    plan.file_size_limit = file_size_limit;
    plan.xfsz_ignored = true;
    plan.timeout_ms = 10000;
    return run_child(plan);
}

// The folder holds nothing but the file itself: no temporary is left.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Fsave, WritesTheFileWholeAndReplacesTheOldOne) {
    TempDir dir;
    std::string path = dir.path() + "/notes.txt";
    ChildResult r = in_child([&] { cgi::FSAVE(path, {"uno ", std::string_view("dos\0tres", 8), ""}); });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << show(r.out) << show(r.err);
    EXPECT_EQ(read_file(path), std::string("uno dos\0tres", 12));
    r = in_child([&] { cgi::FSAVE(path, {"nuevo"}); });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << show(r.out);
    EXPECT_EQ(read_file(path), "nuevo");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
}

// Each failure: its general code and check, the error, the path named, the
// old file kept and no temporary left.
TEST(Fsave, AFailureRaisesNamingThePathAndTheError) {
    TempDir dir;
    std::string path = dir.path() + "/notes.txt";
    dir.write("notes.txt", "viejo");
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t file_size_limit;
        std::string expected;  // the record's line
    };
    std::filesystem::create_directory(dir.path() + "/folder.txt");
    const Case cases[] = {
        {"a file-size limit", path, 3, "24 2027 27 " + path + "|" + path + ": File too large (EFBIG)"},
        {"no such folder", dir.path() + "/none/notes.txt", 0,
         "20 2026 2 " + dir.path() + "/none/notes.txt|" + dir.path() +
             "/none/notes.txt: No such file or directory (ENOENT)"},
        {"a folder in the file's place", dir.path() + "/folder.txt", 0,
         "24 2028 21 " + dir.path() + "/folder.txt|" + dir.path() + "/folder.txt: Is a directory (EISDIR)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = in_child([&] { cgi::FSAVE(c.path, {"nuevo contenido"}); }, c.file_size_limit);
        EXPECT_TRUE(r.exited && r.exit_code == 3) << "exit " << r.exit_code << " signal " << r.signal;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(read_file(path), "viejo") << "the old file is kept";
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.txt", "notes.txt"})) << "no temporary left";
    }
}

TEST(Fsave, AMissingPathOrTextRaisesBeforeAnythingIsMade) {
    TempDir dir;
    std::string path = dir.path() + "/notes.txt";
    ChildResult r = in_child([&] { cgi::FSAVE(std::nullopt, {"x"}); });
    EXPECT_EQ(r.out, "1 2025 0 |Argument error");
    r = in_child([&] { cgi::FSAVE(path, {"x", std::nullopt}); });
    EXPECT_EQ(r.out, "1 2025 0 |Argument error");
    r = in_child([&] { cgi::FSAVE("", {"x"}); });
    EXPECT_EQ(r.out, "1 2025 0 |Argument error");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
