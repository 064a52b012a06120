/*
 * Holds up, fails or releases scan functions handed to ScreenQRTasks and checks how many run
 * together, what their requests are answered with and when destruction returns. The scan function
 * goes in through the constructor, and its outcome comes back through the callback given to
 * submit, as a list of strings or a HelperError. Two of the tests use a Gate, shared by the test
 * thread and the scans, so that the number of scans in progress can be observed while they are
 * held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "helper/qr/ScreenQRTasks.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Scans that wait for the test to let them finish.
struct Gate {
    // Guards inside and open; both are read in the wait conditions and must change only under it.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;

    // Counts the caller in, then blocks until release. The 10 s bound keeps a failed test from
    // hanging.
    void pass() {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return open; });
        --inside;
    }
    bool waitInside(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return inside == count; });
    }
    // The gate stays open afterwards, so scans that arrive later go straight through and need no
    // second release.
    void release() {
        std::lock_guard guard(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(ScreenQRTasks, AtMostTwoRunAndEveryRequestIsAnswered) {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    ScreenQRTasks tasks([&](const std::vector<int32_t>& pids) {
        const int now = ++running;
        // A failed exchange reloads seen, so the loop ends once peak is at least now: with peak 1
        // and now 2 it stores 2.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        gate.pass();
        --running;
        if (pids.front() % 5 == 0) throw HelperError("qr_scan_failed", "no picture");
        return std::vector<std::string>{std::to_string(pids.front())};
    });
    std::mutex mutex;
    std::set<int> answered;
    std::set<int> failed;
    for (int i = 1; i <= 20; ++i) {
        tasks.submit({i}, [&, i](ScreenQRTasks::Result result) {
            std::lock_guard guard(mutex);
            if (auto* p = std::get_if<std::vector<std::string>>(&result)) {
                EXPECT_EQ(*p, std::vector<std::string>{std::to_string(i)});
                answered.insert(i);
            } else {
                EXPECT_EQ(std::get<HelperError>(result).code(), "qr_scan_failed");
                failed.insert(i);
            }
        });
    }
    ASSERT_TRUE(gate.waitInside(2));
    // Two scans are held at the gate and 18 requests wait behind them, so the tasks cannot become
    // idle yet.
    EXPECT_FALSE(tasks.waitIdle(50ms)) << "the waiting requests ran past the limit";
    gate.release();
    ASSERT_TRUE(tasks.waitIdle(10s));
    EXPECT_EQ(peak.load(), 2);
    EXPECT_EQ(tasks.peakRunning(), 2u);
    // Pids 5, 10, 15 and 20 throw, which leaves 16 of the 20 with a result.
    EXPECT_EQ(answered.size(), 16u);
    EXPECT_EQ(failed, (std::set<int>{5, 10, 15, 20}));
}

TEST(ScreenQRTasks, UnexpectedErrorsBecomeScanFailures) {
    ScreenQRTasks tasks([](const std::vector<int32_t>&) -> std::vector<std::string> {
        throw std::runtime_error("broken");
    });
    std::promise<ScreenQRTasks::Result> done;
    tasks.submit({}, [&](ScreenQRTasks::Result r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(std::get<HelperError>(future.get()), HelperError("qr_scan_failed", "broken"));
    // The future becomes ready from inside the callback; done must not be destroyed until the task
    // has finished with it.
    EXPECT_TRUE(tasks.waitIdle(5s));
}

// The release waits for the scans it started and for the requests still waiting for a worker.
TEST(ScreenQRTasks, ReleaseWaitsForWhatItStarted) {
    Gate gate;
    std::atomic<int> answered{0};
    auto tasks = std::make_unique<ScreenQRTasks>([&](const std::vector<int32_t>&) {
        gate.pass();
        return std::vector<std::string>{};
    });
    for (int i = 0; i < 3; ++i) tasks->submit({i}, [&](ScreenQRTasks::Result) { ++answered; });
    ASSERT_TRUE(gate.waitInside(2));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.release();
    });
    // Destruction starts while two scans are held and a third request is queued; a count of 3
    // right after it shows that it waited for them all.
    tasks.reset();
    EXPECT_EQ(answered.load(), 3);
    opener.join();
}

TEST(ScreenQRTasks, ReleasedFromItsOwnAnswer) {
    auto tasks = std::make_shared<ScreenQRTasks>(
        [](const std::vector<int32_t>&) { return std::vector<std::string>{"x"}; });
    std::promise<void> released;
    tasks->submit({}, [&](ScreenQRTasks::Result) {
        // Drops the only owner, so the destructor runs inside the answer; if it waited for that
        // answer to finish, released would never be set.
        tasks.reset();
        released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace ovra
