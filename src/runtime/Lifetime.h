#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ovra {

// The rule: a callback that can outlive its owner captures a token of the owner, never the owner
// itself (a `Lifetime::Ref` when the owner may be released on another thread than the one the
// callback runs on, an `AliveToken::Watch` when both happen on one loop or queue), and every
// thread the product starts is joined by the release of what started it.
//
// `Lifetime`: the callback touches the owner only inside `ref.run(...)`. The owner ends its
// lifetime before it releases what those callbacks use; ending waits for a callback running on
// another thread, and every later one does nothing. Since no callback owns its owner, none can be
// the one that releases it; an owner that is released on its own queue all the same never waits
// for that queue (see `SerialQueue::syncOrRun`). Work that must still run after its owners let go
// (the connection's queued writes) holds its object instead, and such an object waits for nothing
// when it is released. A thread never joins itself: one released from its own callback is left
// to end on its own, touching only what it holds.
class Lifetime {
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        bool ended = false;
        std::vector<std::thread::id> running;  // one entry per callback in progress
    };

public:
    class Ref {
    public:
        // Runs `body` unless the lifetime has ended; true when it ran.
        template <class F>
        bool run(F&& body) const {
            const auto me = std::this_thread::get_id();
            {
                std::lock_guard guard(state_->mutex);
                if (state_->ended) return false;
                state_->running.push_back(me);
            }
            struct Leave {
                State& state;
                std::thread::id me;
                ~Leave() {
                    std::lock_guard guard(state.mutex);
                    state.running.erase(std::find(state.running.begin(), state.running.end(), me));
                    state.idle.notify_all();
                }
            } leave{*state_, me};
            body();
            return true;
        }

    private:
        friend class Lifetime;
        explicit Ref(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Lifetime() : state_(std::make_shared<State>()) {}
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    Ref ref() const { return Ref(state_); }

    // From now on callbacks do nothing; returns once none runs on another thread. One running
    // on the calling thread (the owner ended from inside its own callback) is not waited for.
    void end() {
        const auto me = std::this_thread::get_id();
        std::unique_lock lock(state_->mutex);
        state_->ended = true;
        state_->idle.wait(lock, [&] {
            return std::all_of(state_->running.begin(), state_->running.end(),
                               [&](std::thread::id id) { return id == me; });
        });
    }

private:
    std::shared_ptr<State> state_;
};

// The check for work that runs on the thread that also releases the owner (main-loop timers and
// posted tasks, a queue's own tasks): nothing can end the owner while such work runs, so a look
// at the token is enough and nothing waits.
class AliveToken {
public:
    class Watch {
    public:
        explicit operator bool() const { return !state_.expired(); }

    private:
        friend class AliveToken;
        explicit Watch(const std::shared_ptr<const char>& state) : state_(state) {}
        std::weak_ptr<const char> state_;
    };

    AliveToken() = default;
    AliveToken(const AliveToken&) = delete;
    AliveToken& operator=(const AliveToken&) = delete;

    Watch watch() const { return Watch(state_); }

private:
    std::shared_ptr<const char> state_ = std::make_shared<const char>();
};

}  // namespace ovra
