// Request plumbing for the fuzz targets: the four request variables and a
// standard input that holds a given body.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "property.h"

extern char** environ;

namespace fuzzenv {

// The process environment, replaced by one that the target controls: the
// request variables it sets, then the original entries without any request
// variable (the library matches names ignoring case, so a stray
// "Query_String" would change what it reads). setenv() is not used: glibc
// keeps every value it was ever given, which over millions of runs exhausts
// memory.
class Environment {
public:
    Environment() {
        static const char* const kVars[] = {"REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "QUERY_STRING",
                                            "HTTP_COOKIE"};
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            std::string key = ref::upper(entry.substr(0, entry.find('=')));
            bool request = false;
            for (const char* v : kVars) request = request || key == v;
            if (!request) kept_.push_back(*e);
        }
        rebuild();
    }

    // Sets `name` to `value` (which holds no NUL byte).
    void set(std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        for (std::string& v : vars_) {
            if (v.compare(0, name.size() + 1, std::string(name) + "=") == 0) {
                v = std::move(entry);
                rebuild();
                return;
            }
        }
        vars_.push_back(std::move(entry));
        rebuild();
    }

    void unset(std::string_view name) {
        for (std::size_t i = 0; i < vars_.size(); ++i) {
            if (vars_[i].compare(0, name.size() + 1, std::string(name) + "=") == 0) {
                vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        rebuild();
    }

private:
    void rebuild() {
        array_.clear();
        for (std::string& v : vars_) array_.push_back(v.data());
        array_.insert(array_.end(), kept_.begin(), kept_.end());
        array_.push_back(nullptr);
        environ = array_.data();
    }

    std::vector<std::string> vars_;
    std::vector<char*> kept_;
    std::vector<char*> array_;
};

// An in-memory file, reused from run to run.
class MemFile {
public:
    explicit MemFile(const char* name) : fd_(::memfd_create(name, 0)) {
        if (fd_ < 0) prop::fail("memfd_create failed");
    }
    int fd() const { return fd_; }
    // Replaces the contents with `data` and moves to offset 0.
    void fill(std::string_view data) {
        if (::ftruncate(fd_, 0) != 0) prop::fail("ftruncate failed");
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n <= 0) prop::fail("pwrite failed");
            done += static_cast<std::size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    // The whole contents.
    std::string contents() const {
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int fd_;
};

}  // namespace fuzzenv
