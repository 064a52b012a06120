#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace ovra {

// A block of delayed work that can be cancelled until it starts.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}

    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs the body unless the item was cancelled first.
    void perform() {
        if (!isCancelled() && body_) body_();
    }

private:
    std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
};

using WorkItemRef = std::shared_ptr<WorkItem>;

}  // namespace ovra
