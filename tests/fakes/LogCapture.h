/*
 * Points the process's standard error descriptor at an unlinked temporary file on construction and
 * puts the original back on destruction. text() rereads the file from its start on each call and
 * lines() filters that, so a test can look repeatedly while capture goes on. The descriptor
 * belongs to the whole process, so other threads' output is captured too.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ovra {

// Sends standard error (where Log writes) to a temporary file for the scope of a test.
class LogCapture {
public:
    LogCapture() {
        std::fflush(stderr);
        char path[] = "/tmp/ovra-log-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~LogCapture() { restore(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            // After dup2, fd_ and standard error share one file position. pread takes its own
            // offset and leaves that position alone, so reading doesn't move where the next log
            // line lands.
            const ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    // Lines that hold `needle`.
    std::vector<std::string> lines(const std::string& needle) const {
        std::vector<std::string> found;
        const std::string all = text();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            if (line.find(needle) != std::string::npos) found.push_back(line);
            start = end + 1;
        }
        return found;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace ovra
