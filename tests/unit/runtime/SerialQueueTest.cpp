/*
 * Pins down what callers may rely on from a serial queue: order, one thread, synchronous calls,
 * delayed work and teardown. Tasks write to the test's own locals by reference, so each test waits
 * by drain, sync, a condition variable, a polled flag or the destructor before it reads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/SerialQueue.h"

using namespace ovra;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnOneThread) {
    SerialQueue q("ovra.test.order");
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i)
        q.async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    // Returns once the thousand tasks have run, so the unguarded vector and set can be read here
    // without a lock.
    q.drain();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, SyncReturnsValueAndRefusesOwnThread) {
    SerialQueue q("ovra.test.sync");
    EXPECT_EQ(q.syncResult([] { return 42; }), 42);
    EXPECT_FALSE(q.isCurrent());
    EXPECT_TRUE(q.syncResult([&] { return q.isCurrent(); }));
    bool refused = false;
    // A nested sync would wait for the very task it is called from, so it throws instead. The
    // throw is caught inside the task, which lets the outer sync return normally.
    q.sync([&] {
        try {
            q.sync([] {});
        } catch (const QueueMisuse&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_THROW(q.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(SerialQueue, DelayedWorkRunsInDueOrderAndCancels) {
    SerialQueue q("ovra.test.after");
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    auto record = [&](int v) {
        std::lock_guard l(m);
        seen.push_back(v);
        cv.notify_all();
    };
    q.asyncAfter(60ms, [&] { record(3); });
    auto cancelled = q.asyncAfter(20ms, [&] { record(99); });
    q.asyncAfter(30ms, [&] { record(2); });
    q.async([&] { record(1); });
    cancelled->cancel();
    std::unique_lock l(m);
    // Had the cancelled item run at 20 ms, 99 would stand between 1 and 2 by the time three values
    // are in.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, DestructorRunsQueuedTasks) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("ovra.test.dtor");
        q.async([&] {
            std::this_thread::sleep_for(20ms);
            ++ran;
        });
        q.async([&] { ++ran; });
        // Due in an hour, so the destructor drops it; had it run, the count would be 102.
        q.asyncAfter(1h, [&] { ran += 100; });
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(SerialQueue, LastOwnerReleasedOnItsOwnThread) {
    // The queue may be destroyed by a task running on it; that must neither deadlock nor crash.
    auto q = std::make_shared<SerialQueue>("ovra.test.self");
    std::atomic<bool> done{false};
    // Moving q into the closure empties the local pointer, so the call goes through a raw one.
    auto* raw = q.get();
    raw->async([q = std::move(q), &done]() mutable {
        q.reset();
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
}
