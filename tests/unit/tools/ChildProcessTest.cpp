#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/Cancellation.h"
#include "runtime/ChildProcess.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

TEST(ChildProcessTest, ExitStatusAndLaunchErrors) {
    ChildProcess ok("/bin/sh", {"-c", "exit 0"});
    EXPECT_EQ(ok.waitFor(10s), 0);
    ChildProcess fails("/bin/sh", {"-c", "exit 3"});
    EXPECT_EQ(fails.waitFor(10s), 3);
    EXPECT_THROW(ChildProcess("/nonexistent/tool", {}), ChildProcess::LaunchError);
    // No search of PATH: a bare name is refused.
    EXPECT_THROW(ChildProcess("sh", {"-c", "exit 0"}), ChildProcess::LaunchError);
}

TEST(ChildProcessTest, ReadsNothingAndWritesNothingToStandardOutput) {
    char path[] = "/tmp/ovra-child-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Our standard output points at the file for the child's lifetime: it must stay empty.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    std::optional<int> status;
    {
        ChildProcess child("/bin/sh", {"-c", "cat; echo to-stdout"});
        status = child.waitFor(10s);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // `cat` ended at once: its input was /dev/null, not the test's terminal or pipe.
    EXPECT_EQ(status, 0);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "");
    close(fd);
    unlink(path);
}

TEST(ChildProcessTest, EndedByItsPidAndReapedEvenWithSignalsBlockedHere) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pid_t pid = 0;
    {
        ChildProcess child("/bin/sleep", {"30"});
        pid = child.pid();
        EXPECT_FALSE(child.waitFor(50ms));
        EXPECT_TRUE(child.running());
        const auto start = std::chrono::steady_clock::now();
        child.terminate();
        // SIGTERM did it: the child did not inherit the blocked mask, no SIGKILL was needed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.waitFor(0ms), 128 + SIGTERM);
    }
    EXPECT_FALSE(alive(pid));
    {
        ChildProcess child("/bin/sleep", {"30"});
        pid = child.pid();
    }
    // Going out of scope ends and reaps it: no zombie is left under its pid.
    EXPECT_FALSE(alive(pid));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(CancellationTest, CancelEndsAWaitAtOnce) {
    Cancellation c;
    c.sleepFor(1ms);
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        c.cancel("interrupted by signal 15");
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        c.sleepFor(30s);
        FAIL() << "not cancelled";
    } catch (const Cancellation::Cancelled& e) {
        EXPECT_STREQ(e.what(), "interrupted by signal 15");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    canceller.join();
    EXPECT_THROW(c.check(), Cancellation::Cancelled);
    EXPECT_THROW(c.sleepFor(0ms), Cancellation::Cancelled);
}

}  // namespace
