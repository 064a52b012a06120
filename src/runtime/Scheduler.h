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

    void assertCurrent() const;
};

}  // namespace ovra
