/*
 * Keeps a one-way cancelled flag and its reason under one mutex; the first cancel wakes all
 * sleepers, which then throw with that reason.
 */
#include "runtime/Cancellation.h"

namespace ovra {

void Cancellation::cancel(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        reason_ = reason;
    }
    changed_.notify_all();
}

bool Cancellation::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Cancellation::check() {
    std::lock_guard lock(mutex_);
    if (cancelled_) throw Cancelled(reason_);
}

void Cancellation::sleepFor(std::chrono::duration<double> duration) {
    std::unique_lock lock(mutex_);
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    // The predicate keeps a spurious wake-up from ending the sleep early, and skips the wait when
    // already cancelled.
    changed_.wait_for(lock, wait, [&] { return cancelled_; });
    if (cancelled_) throw Cancelled(reason_);
}

}  // namespace ovra
