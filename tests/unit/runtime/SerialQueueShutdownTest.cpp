#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/SerialQueue.h"

namespace ovra {
namespace {

// The loop waits until its first delayed item is due; releasing the queue then drops that item
// while the loop is still waiting on its time (caught by AddressSanitizer if the wait reads it).
TEST(SerialQueueShutdown, ReleasedWhileWaitingForDelayedWork) {
    for (int i = 0; i < 20; ++i) {
        bool ran = false;
        {
            SerialQueue queue("ovra.test");
            queue.asyncAfter(std::chrono::hours(1), [&] { ran = true; });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(ran);
    }
}

}  // namespace
}  // namespace ovra
