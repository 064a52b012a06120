/*
 * Formats messages into single timestamped lines and pushes them to standard error with raw write
 * calls. The level functions pass a fixed level word to one internal writer, which holds a
 * process-wide lock until the whole line is out, so lines from different threads do not mix. The
 * formatter takes its time as an argument and keeps no state, so its result depends on its
 * arguments alone.
 */
#include "runtime/Log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ovra::Log {

namespace {

// A function-local static is built on first use, so logging also works from another file's static
// initialiser.
std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}

void write(std::string_view level, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::lock_guard guard(logLock());
    // Built under the lock so that lines appear in the order their times say.
    const std::string line = formatLine(level, message, ms);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A write may accept only part of the line, so the loop advances by what was taken. An
        // interrupted call is retried; other failures drop the rest silently.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string formatLine(std::string_view level, std::string_view message, int64_t epochMillis) {
    int64_t secs = epochMillis / 1000;
    int64_t millis = epochMillis % 1000;
    // Division truncates toward zero, so a time before the epoch borrows a second: -1 gives 0 and
    // -1, which become second -1 and 999 milliseconds.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    const time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    std::string line;
    line.reserve(40 + level.size() + message.size());
    line += "[OvraDavazAzuzed] ";
    line += stamp;
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

void info(std::string_view message) {
    write("INFO", message);
}
void warn(std::string_view message) {
    write("WARN", message);
}
void error(std::string_view message) {
    write("ERROR", message);
}

}  // namespace ovra::Log
