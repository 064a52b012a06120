#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "runtime/MainLoop.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void closeWrite() {
        close(w);
        w = -1;
    }
};

}  // namespace

TEST(MainLoop, PostedTimedAndSignalWorkRunOnLoopThread) {
    MainLoop::blockSignals({SIGUSR1});
    MainLoop loop;
    std::vector<std::string> seen;
    std::thread::id loopThread;
    loop.watchSignals({SIGUSR1}, [&](int signo) {
        seen.push_back("signal " + std::to_string(signo));
        loop.stop();
    });
    loop.asyncAfter(30ms, [&] {
        seen.push_back("timer");
        ::kill(::getpid(), SIGUSR1);
    });
    auto cancelled = loop.asyncAfter(10ms, [&] { seen.push_back("cancelled"); });
    cancelled->cancel();
    std::thread poster([&] {
        loop.async([&] {
            loopThread = std::this_thread::get_id();
            seen.push_back("posted");
        });
    });
    poster.join();
    loop.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"posted", "timer", "signal 10"}));
    EXPECT_EQ(loopThread, std::this_thread::get_id());
}

TEST(MainLoop, DescriptorReadable) {
    MainLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    loop.watchDescriptor(fds[0], [&] {
        char c;
        if (read(fds[0], &c, 1) == 1) got += c;
        if (got.size() == 2) loop.stop();
    });
    std::thread writer([&] { EXPECT_EQ(write(fds[1], "ab", 2), 2); });
    writer.join();
    loop.run();
    EXPECT_EQ(got, "ab");
    close(fds[0]);
    close(fds[1]);
}

TEST(MainLoop, ThreadIsKnownFromConstruction) {
    MainLoop loop;
    EXPECT_TRUE(loop.isCurrent());
    bool otherThread = true;
    std::thread([&] { otherThread = loop.isCurrent(); }).join();
    EXPECT_FALSE(otherThread);
}

TEST(MainLoop, BeforeWaitRunsAfterEachBatchAndBeforeWaiting) {
    MainLoop loop;
    std::vector<std::string> seen;
    loop.addBeforeWait([&] {
        seen.push_back("hook");
        if (seen.size() > 8) loop.stop();
    });
    loop.async([&] {
        seen.push_back("a");
        // Posted from a task: a second batch, so the hook runs between the two.
        loop.async([&] {
            seen.push_back("b");
            // Set from the last batch, so that a slow machine cannot let it come first.
            loop.asyncAfter(20ms, [&] {
                seen.push_back("timer");
                loop.stop();
            });
        });
    });
    loop.run();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"a", "hook", "b", "hook"}));
    // The timer's batch is followed by the hook too; while the loop waited for the timer it did
    // not spin (at most one extra pass for the wake of the second post).
    EXPECT_EQ(seen.back(), "hook");
    EXPECT_EQ(seen[seen.size() - 2], "timer");
    EXPECT_LE(seen.size(), 7u);
}

TEST(MainLoop, HungUpDescriptorIsDroppedAndItsOwnerToldOnce) {
    MainLoop loop;
    Pipe p;
    int readable = 0, gone = 0, hooks = 0;
    loop.watchDescriptor(
        p.r,
        [&] {
            char buf[16];
            if (read(p.r, buf, sizeof buf) > 0) ++readable;
        },
        [&] { ++gone; });
    loop.addBeforeWait([&] { ++hooks; });
    ASSERT_EQ(write(p.w, "x", 1), 1);
    p.closeWrite();
    // Without the drop a hung-up pipe makes every poll return at once: the hook would spin.
    loop.asyncAfter(100ms, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(gone, 1);
    EXPECT_LT(hooks, 10);
}

TEST(MainLoop, ClosedDescriptorReportsInvalidAndIsDropped) {
    MainLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int gone = 0, hooks = 0;
    loop.watchDescriptor(
        fds[0], [] {}, [&] { ++gone; });
    close(fds[0]);
    loop.addBeforeWait([&] { ++hooks; });
    loop.asyncAfter(100ms, [&] { loop.stop(); });
    loop.run();
    close(fds[1]);
    EXPECT_EQ(gone, 1);
    EXPECT_LT(hooks, 10);
}

TEST(MainLoop, UnwatchFromAnotherThreadWakesTheLoop) {
    MainLoop loop;
    Pipe p;
    std::atomic<int> hooks{0};
    std::atomic<bool> called{false};
    loop.watchDescriptor(
        p.r, [&] { called = true; }, [&] { called = true; });
    loop.addBeforeWait([&] { ++hooks; });
    std::thread other([&] {
        while (hooks.load() == 0) std::this_thread::yield();
        const int before = hooks.load();
        loop.unwatchDescriptor(p.r);
        // The wake makes the loop poll again, running the hook once more.
        while (hooks.load() == before) std::this_thread::yield();
        p.closeWrite();
        loop.asyncAfter(50ms, [&] { loop.stop(); });
    });
    loop.run();
    other.join();
    EXPECT_FALSE(called);
}
