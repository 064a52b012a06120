/*
 * Checks that ending a Lifetime waits for a callback running on another thread, does not wait when
 * called from inside the callback itself, and makes later calls through a Ref return false without
 * running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

using namespace ovra;

TEST(Lifetime, EndingWaitsForACallbackOnAnotherThreadAndSilencesLaterOnes) {
    auto lifetime = std::make_unique<Lifetime>();
    const Lifetime::Ref ref = lifetime->ref();
    std::promise<void> entered, leave;
    std::atomic<bool> left{false};
    std::thread callback([&] {
        ref.run([&] {
            entered.set_value();
            leave.get_future().wait();
            left = true;
        });
    });
    // The callback must be inside run before end is called; otherwise run could refuse it and this
    // order would not be tested.
    entered.get_future().wait();
    std::thread owner([&] {
        lifetime->end();
        // The flag is set last in the callback, so it is true here only if end waited.
        EXPECT_TRUE(left.load()) << "ended while a callback ran";
    });
    leave.set_value();
    owner.join();
    callback.join();
    EXPECT_FALSE(ref.run([] { ADD_FAILURE() << "ran after the end"; }));
    lifetime.reset();  // a ref outlives its lifetime harmlessly
    EXPECT_FALSE(ref.run([] {}));
}

TEST(Lifetime, AnOwnerEndedFromItsOwnCallbackDoesNotWaitForItself) {
    SerialQueue queue("ovra.test.lifetime");
    auto lifetime = std::make_unique<Lifetime>();
    std::atomic<bool> ran{false};
    queue.sync([&, ref = lifetime->ref()] {
        ref.run([&] {
            lifetime.reset();
            // Not on the queue's thread it would wait for the queue; here it runs in place.
            queue.syncOrRun([&] { ran = true; });
        });
    });
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(lifetime);
}
