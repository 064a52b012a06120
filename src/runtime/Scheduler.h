#pragma once

#include <chrono>
#include <functional>

#include "runtime/WorkItem.h"

namespace ovra {

using Clock = std::chrono::steady_clock;

// What timed components need of a queue: its clock, posting, and cancellable delayed work.
// Real queues implement it; tests use a manual one that advances time without sleeping.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual Clock::time_point now() const = 0;
    virtual void async(std::function<void()> task) = 0;
    virtual WorkItemRef asyncAfter(Clock::duration delay, std::function<void()> task) = 0;
    // True when the calling thread is the one that runs this scheduler's work.
    virtual bool isCurrent() const = 0;

    // A method whose name ends in "Locked" runs only on its owner's queue (it holds no mutex);
    // it calls this, which fails in debug builds when called from any other thread. A method that
    // needs a mutex held says so in its name: ...WhileHoldingLock.
    void assertCurrent() const;
};

}  // namespace ovra
