/*
 * Checks the format of log lines, that lines written by several threads do not mix, and the text
 * forms of HelperError. The concurrency test sends stderr into a pipe, reads it on its own thread
 * and puts stderr back before it examines the text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "runtime/HelperError.h"
#include "runtime/Log.h"

using namespace ovra;

TEST(Log, LineFormat) {
    // 2026-12-16T12:54:48.007Z
    EXPECT_EQ(Log::formatLine("INFO", "hello", 1797425688007),
              "[OvraDavazAzuzed] 2026-12-16T12:54:48.007Z INFO hello\n");
    EXPECT_EQ(Log::formatLine("ERROR", "", 0),
              "[OvraDavazAzuzed] 1970-01-01T00:00:00.000Z ERROR \n");
}

TEST(Log, ConcurrentLinesStayWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Leaves stderr as the only write end, so restoring it later closes the pipe and the reader
    // sees the end.
    close(fds[1]);

    std::string captured;
    // Has to read while the writers run: 400 lines of over 3000 bytes are more than a pipe holds
    // by default, and the writers would block.
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            captured.append(buf, static_cast<size_t>(n));
    });
    const std::string payload(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2)
                    Log::warn("t" + std::to_string(t) + " " + payload);
                else
                    Log::info("t" + std::to_string(t) + " " + payload);
            }
        });
    }
    for (auto& w : writers) w.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    drain.join();
    close(fds[0]);

    const std::regex line(
        R"(\[OvraDavazAzuzed\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARN) t\d x{3000})");
    size_t count = 0, start = 0;
    for (size_t nl; (nl = captured.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
        ASSERT_TRUE(std::regex_match(captured.substr(start, nl - start), line)) << count;
    EXPECT_EQ(count, 400u);
    // After the last newline start equals the size, so no partial line is left over.
    EXPECT_EQ(start, captured.size());
}

TEST(HelperError, TextualForms) {
    const HelperError e("ipc", "connect(/x): No such file or directory");
    EXPECT_EQ(e.description(), "ipc: connect(/x): No such file or directory");
    EXPECT_STREQ(e.what(), e.description().c_str());
    const HelperError s = HelperError::osStatus(-10868, "AudioUnitInitialize");
    EXPECT_EQ(s.code(), "coreaudio");
    EXPECT_EQ(s.message(), "AudioUnitInitialize failed (OSStatus -10868)");
}
