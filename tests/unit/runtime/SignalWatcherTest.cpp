/*
 * Sends the process a real signal and checks that the watcher hands its number to the handler,
 * then that its thread is gone once the watcher is released.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/SignalWatcher.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Linux lists each thread of the process under /proc/self/task, with its name in comm.
bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

// A signal sent to the process reaches the handler; the release ends the watcher's thread.
TEST(SignalWatcher, TakesTheSignalAndIsJoinedOnRelease) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // Blocked before the watcher exists: unblocked, the signal's default action would end the test
    // process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    std::atomic<int> seen{0};
    {
        const SignalWatcher watcher({SIGUSR2}, [&](int signo) { seen = signo; });
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        for (int i = 0; i < 5000 && seen == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(seen.load(), SIGUSR2);
        EXPECT_TRUE(threadNamed("ovra.signals"));
    }
    EXPECT_FALSE(threadNamed("ovra.signals"));
}

}  // namespace
}  // namespace ovra
