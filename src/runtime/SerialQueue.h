#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/Scheduler.h"

namespace ovra {

// One thread running tasks in FIFO order; delayed tasks run when due, in due order.
class SerialQueue final : public Scheduler {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued (not delayed work), then ends the thread.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    Clock::time_point now() const override { return Clock::now(); }
    void async(std::function<void()> task) override;
    WorkItemRef asyncAfter(Clock::duration delay, std::function<void()> task) override;
    bool isCurrent() const override;

    // Runs the task on the queue and waits for it. Refuses to run on the queue's own thread,
    // where waiting would never end.
    void sync(const std::function<void()>& task);

    template <class F>
    auto syncResult(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // Like sync, but on the queue's own thread runs the task in place: for a stop or a release
    // that may happen from one of the queue's own tasks.
    void syncOrRun(const std::function<void()>& task);

    // Waits until every task queued before the call has run.
    void drain();

    struct State;

private:
    std::shared_ptr<State> state_;
};

class QueueMisuse : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace ovra
