// cookie-report-sqlite ACT: a program that keeps its data in SQLite, beneath
// the one folder its sandbox lets it write (SQLITE_FOLDER, default "data"),
// in the database SQLITE_DB (default data/app.db) with the journal
// SQLITE_JOURNAL (wal, the default, or delete). Each request opens the
// database, does ACT (argv[1] as a CGI, the query string as a FastCGI
// application) and answers one line:
//   create              the table, in the journal mode asked   -> "created"
//   insert              one row                                 -> "inserted N" (its id)
//   select              the rows' count and the last one's text -> "rows N LAST"
//   read-one            the row with id 1                       -> "row TEXT"
//   write-many=N        N transactions of one row each, SQLite's busy handler
//                       waiting (sleeping) for another writer  -> "wrote N"
//   write-big           one row of a megabyte                   -> "wrote big"
//   checkpoint          PRAGMA wal_checkpoint(TRUNCATE)         -> "checkpoint BUSY LOG DONE"
//   integrity           PRAGMA integrity_check                  -> "integrity ok"
//   hang                a transaction of many rows, then
//                       SQLITE_FOLDER/ready made, then it waits
//                       on standard input (to be killed there)
//   flock, ofd-lock     a lock on the database file of that kind, taken and
//                       given back                              -> "locked"
//   sleep               a relative sleep of 1 ms                -> "slept"
// A SQLite error raises (the library's failure: a 500 and a log line naming
// the database and SQLite's message). SQLITE_UNCONFINED set, or a second
// argument "unconfined" (the benchmark's CGI runs): no sandbox.
// For tests and the benchmark only; never installed or served.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "cgi/io/fastcgi_scgi.h"
#include "cgi/request/decode.h"
#include "cgi/response/response.h"
#include "cgi/startup/run.h"

namespace {

std::string g_act, g_db, g_folder, g_journal;
bool g_fastcgi = false;

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    // The database's path and SQLite's own message, for the log line.
    static std::string text;
    text = g_db + ": " + std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    if (const char* name = db != nullptr ? ::strerrorname_np(sqlite3_system_errno(db)) : nullptr)
        text += std::string(" (") + name + ")";
    if (db != nullptr) sqlite3_close(db);
    cgi::RAISE({.SubSystem = "SQLITE", .GenCode = 9, .SubCode = 1, .Description = text, .Operation = "sqlite3"});
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        sqlite3_free(err);
        fail(db, sql);
    }
}

// The first column of the first row of `sql`, as text ("" when no row).
std::string scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(db, sql);
    std::string out;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            out += (i ? " " : "") + std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
        }
    } else if (rc != SQLITE_DONE) {
        sqlite3_finalize(st);
        fail(db, sql);
    }
    sqlite3_finalize(st);
    return out;
}

sqlite3* open_db() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        fail(db, "open");
    sqlite3_busy_timeout(db, 20000);
    return db;
}

std::string attempt(std::string_view act) {
    if (act == "sleep") {
        timespec t{0, 1000000};
        return ::nanosleep(&t, nullptr) == 0 ? "slept" : "not slept";
    }
    if (act == "flock" || act == "ofd-lock") {
        int fd = ::open(g_db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return "not opened";
        int r;
        if (act == "flock") {
            r = ::flock(fd, LOCK_EX) == 0 && ::flock(fd, LOCK_UN) == 0 ? 0 : -1;
        } else {
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            r = ::fcntl(fd, F_OFD_SETLKW, &l);
            l.l_type = F_UNLCK;
            if (r == 0) r = ::fcntl(fd, F_OFD_SETLK, &l);
        }
        ::close(fd);
        return r == 0 ? "locked" : "not locked";
    }
    sqlite3* db = open_db();
    std::string line;
    if (act == "create") {
        scalar(db, ("PRAGMA journal_mode=" + g_journal).c_str());
        exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
        line = "created";
    } else if (act == "insert") {
        exec(db, "INSERT INTO t(v) VALUES ('uno')");
        line = "inserted " + std::to_string(sqlite3_last_insert_rowid(db));
    } else if (act == "select") {
        line = "rows " + scalar(db, "SELECT count(*), (SELECT v FROM t ORDER BY id DESC LIMIT 1) FROM t");
    } else if (act == "read-one") {
        line = "row " + scalar(db, "SELECT v FROM t WHERE id = 1");
    } else if (act.starts_with("write-many=")) {
        int n = std::atoi(std::string(act.substr(11)).c_str());
        for (int i = 0; i < n; ++i) exec(db, "INSERT INTO t(v) VALUES ('many')");
        line = "wrote " + std::to_string(n);
    } else if (act == "write-big") {
        exec(db, "INSERT INTO t(v) VALUES (hex(zeroblob(500000)))");
        line = "wrote big";
    } else if (act == "checkpoint") {
        line = "checkpoint " + scalar(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    } else if (act == "integrity") {
        line = "integrity " + scalar(db, "PRAGMA integrity_check");
    } else if (act == "hang") {
        exec(db, "PRAGMA cache_size=1");  // the transaction spills to the files as it goes
        exec(db, "BEGIN");
        for (int i = 0; i < 2000; ++i) exec(db, "INSERT INTO t(v) VALUES (printf('%0500d', 0))");
        int fd = ::open((g_folder + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        line = "not killed";
    } else {
        line = "unknown act";
    }
    if (sqlite3_close(db) != SQLITE_OK) fail(db, "close");
    return line;
}

void respond() {
    cgi::INITCGI();
    std::string line = attempt(g_fastcgi ? std::string(cgi::GETENV("QUERY_STRING")) : g_act);
    cgi::SEND("Content-type: text/plain");
    cgi::SEND("");
    cgi::SEND(line);
    cgi::QUIT();
}

}  // namespace

int main(int argc, char** argv) {
    g_fastcgi = argc == 1 && cgi::fastcgi_scgi::listening();
    if (argc >= 2) g_act = argv[1];
    g_folder = env_or("SQLITE_FOLDER", "data");
    g_db = env_or("SQLITE_DB", g_folder + "/app.db");
    g_journal = env_or("SQLITE_JOURNAL", "wal");
    // SQLite reads its temporary folder's name from the environment once.
    sqlite3_initialize();
    bool unconfined =
        std::getenv("SQLITE_UNCONFINED") != nullptr || (argc == 3 && std::string_view(argv[2]) == "unconfined");
    if (unconfined) return cgi::RUN(respond, {.unconfined = true, .quiet = true});
    return cgi::RUN(respond, {.writes_beneath = {g_folder}, .quiet = true});
}
