#include "runtime/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace ovra {

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    // Delayed work keyed by due time; the sequence number keeps equal times in order.
    std::map<std::pair<Clock::time_point, uint64_t>, WorkItemRef> delayed;
    uint64_t sequence = 0;
    bool stopping = false;
    std::thread::id threadId;
    std::thread thread;
};

namespace {

void runLoop(const std::shared_ptr<SerialQueue::State>& state) {
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->tasks.empty()) {
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // release captures before taking the lock again
            lock.lock();
            continue;
        }
        if (state->stopping) return;
        if (!state->delayed.empty()) {
            auto first = state->delayed.begin();
            if (first->first.first <= Clock::now()) {
                auto item = std::move(first->second);
                state->delayed.erase(first);
                lock.unlock();
                item->perform();
                item.reset();
                lock.lock();
                continue;
            }
            // A copy: the destructor may clear the map (and free this node) while we wait.
            const Clock::time_point due = first->first.first;
            state->wake.wait_until(lock, due);
        } else {
            state->wake.wait(lock);
        }
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    std::lock_guard lock(state_->mutex);
    state_->thread = std::thread([state = state_] { runLoop(state); });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->delayed.clear();
        state_->wake.notify_all();
    }
    // The loop runs what is queued, then returns. Released by one of its own tasks, it cannot be
    // waited for: it ends after that task, holding the state it still uses.
    if (isCurrent()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const std::string& SerialQueue::label() const {
    return state_->label;
}

void SerialQueue::async(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_all();
}

WorkItemRef SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>(std::move(task));
    std::lock_guard lock(state_->mutex);
    state_->delayed.emplace(std::make_pair(Clock::now() + delay, state_->sequence++), item);
    state_->wake.notify_all();
    return item;
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) throw QueueMisuse("sync on " + state_->label + " from its own thread");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

void SerialQueue::syncOrRun(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
    } else {
        sync(task);
    }
}

void SerialQueue::drain() {
    sync([] {});
}

}  // namespace ovra
