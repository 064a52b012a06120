/*
 * Holds posted tasks in arrival order and delayed items by due time, and runs them only when a
 * test calls runReady() or advance(). async() and asyncAfter() merely store work under mutex_, so
 * other threads may post while the test's thread runs it.
 */
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/Scheduler.h"

namespace ovra {

// A scheduler whose time moves only when the test says so. Work runs on the test's thread
// inside runReady() and advance().
class ManualScheduler final : public Scheduler {
public:
    Clock::time_point now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    void async(std::function<void()> task) override {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    WorkItemRef asyncAfter(Clock::duration delay, std::function<void()> task) override {
        auto item = std::make_shared<WorkItem>(std::move(task));
        std::lock_guard guard(mutex_);
        // The sequence number keeps items with the same due time apart in the map and runs them in
        // posting order.
        delayed_.emplace(std::make_pair(now_ + delay, sequence_++), item);
        return item;
    }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

    // Runs posted work (and work it posts) until none is left.
    void runReady() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Called with the mutex released, because a task may itself call async() or now(),
            // which take the same non-recursive mutex.
            task();
        }
    }

    // Moves time forward, running due work in time order.
    void advance(Clock::duration by) {
        Clock::time_point end;
        {
            std::lock_guard guard(mutex_);
            end = now_ + by;
        }
        runReady();
        for (;;) {
            WorkItemRef item;
            {
                std::lock_guard guard(mutex_);
                if (delayed_.empty() || delayed_.begin()->first.first > end) {
                    now_ = end;
                    break;
                }
                // Time stops at the item's due time before it runs, so delays it asks for count
                // from there. From 0, advance(100ms) with items due at 50 and 250 ms runs the
                // first at 50, ends at 100 and keeps the second.
                now_ = delayed_.begin()->first.first;
                item = delayed_.begin()->second;
                delayed_.erase(delayed_.begin());
            }
            item->perform();
            runReady();
        }
        runReady();
    }

    size_t pendingDelayed() {
        std::lock_guard guard(mutex_);
        size_t n = 0;
        // A cancelled item stays in the map until its due time comes, so it has to be left out of
        // the count here.
        for (auto& [key, item] : delayed_) n += item->isCancelled() ? 0 : 1;
        return n;
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point now_{};
    std::deque<std::function<void()>> tasks_;
    std::map<std::pair<Clock::time_point, uint64_t>, WorkItemRef> delayed_;
    uint64_t sequence_ = 0;
    std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace ovra
