/*
 * Runs a single-threaded event loop around poll, fed by queues that other threads may fill.
 * Callers change the shared state under its mutex and then write to an eventfd, so a loop already
 * waiting returns and sees the change. Each round takes the posted tasks and due timers out under
 * the lock, runs them and the hooks without it, then polls the eventfd, the signalfd and the
 * watched descriptors. Callbacks are called with the mutex released, so they may post, watch or
 * unwatch without deadlock.
 */
#include "runtime/MainLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ovra {

struct MainLoop::State {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // The sequence number makes keys unique and keeps items with the same due time in the order
    // they were added.
    std::map<std::pair<Clock::time_point, uint64_t>, WorkItemRef> delayed;
    uint64_t sequence = 0;
    struct Watch {
        std::function<void()> onReadable;
        std::function<void()> onGone;
        // Tells apart two registrations that use the same descriptor number, since the system
        // reuses numbers after a close.
        uint64_t generation = 0;
    };
    std::map<int, Watch> descriptors;
    uint64_t watchGeneration = 0;
    std::vector<std::function<void()>> beforeWait;
    int wakeFd = -1;
    int signalFd = -1;
    std::function<void(int)> signalHandler;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> thread{std::this_thread::get_id()};

    // Serves one polled descriptor: readable work first, then the drop of a dead one.
    void dispatch(const pollfd& p, uint64_t generation);

    // The eventfd keeps a count, so a wake sent before the loop reaches poll is not lost: poll
    // then returns at once.
    void wake() const {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(wakeFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
};

// If descriptor 7 was polled as generation 3 and a callback has since registered it again as
// generation 4, the lookup yields null and the stale event is ignored.
void MainLoop::State::dispatch(const pollfd& p, uint64_t generation) {
    State& s = *this;
    // Only the registration that was polled is served: one replaced or dropped since is not.
    auto current = [&]() -> State::Watch* {
        auto it = s.descriptors.find(p.fd);
        return it != s.descriptors.end() && it->second.generation == generation ? &it->second
                                                                                : nullptr;
    };
    if (p.revents & POLLIN) {
        std::function<void()> handler;
        {
            std::lock_guard lock(s.mutex);
            // Copied, not moved, because the registration stays and needs its handler for the next
            // event.
            if (auto* w = current()) handler = w->onReadable;
        }
        if (handler) handler();
    }
    if (p.revents & (POLLNVAL | POLLERR | POLLHUP)) {
        std::function<void()> gone;
        {
            std::lock_guard lock(s.mutex);
            // Looked up again because the readable handler may have removed or replaced the
            // registration meanwhile.
            auto* w = current();
            if (!w) return;
            gone = std::move(w->onGone);
            s.descriptors.erase(p.fd);
        }
        if (gone) gone();
    }
}

MainLoop::MainLoop() : state_(std::make_unique<State>()) {
    // Non-blocking, so that the loop can read until the counter is empty without getting stuck.
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) throw std::runtime_error("eventfd failed");
}

MainLoop::~MainLoop() {
    if (state_->signalFd >= 0) ::close(state_->signalFd);
    ::close(state_->wakeFd);
}

void MainLoop::blockSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MainLoop::async(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake();
}

// The caller and the queue share the item. Cancelling only sets its flag; the entry stays in the
// map until due and then does nothing.
WorkItemRef MainLoop::asyncAfter(Clock::duration delay, std::function<void()> task) {
    auto item = std::make_shared<WorkItem>(std::move(task));
    {
        std::lock_guard lock(state_->mutex);
        state_->delayed.emplace(std::make_pair(Clock::now() + delay, state_->sequence++), item);
    }
    // The loop may be waiting on a timeout worked out before this item existed, so it must compute
    // a new one.
    state_->wake();
    return item;
}

bool MainLoop::isCurrent() const {
    return state_->thread.load() == std::this_thread::get_id();
}

void MainLoop::watchSignals(std::initializer_list<int> signals, std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    std::lock_guard lock(state_->mutex);
    state_->signalHandler = std::move(handler);
    // The first call passes -1 and creates the descriptor; a later call keeps it and replaces its
    // signal set, so signals from the earlier call must be listed again to stay watched.
    state_->signalFd = signalfd(state_->signalFd, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (state_->signalFd < 0) throw std::runtime_error("signalfd failed");
}

void MainLoop::watchDescriptor(int fd, std::function<void()> onReadable,
                               std::function<void()> onGone) {
    {
        std::lock_guard lock(state_->mutex);
        // Watching a descriptor twice replaces the earlier callbacks, and the old onGone is not
        // called.
        state_->descriptors[fd] =
            State::Watch{std::move(onReadable), std::move(onGone), ++state_->watchGeneration};
    }
    state_->wake();
}

void MainLoop::unwatchDescriptor(int fd) {
    {
        std::lock_guard lock(state_->mutex);
        state_->descriptors.erase(fd);
    }
    // The loop may be polling the old set; a closed descriptor there would report POLLNVAL.
    state_->wake();
}

void MainLoop::addBeforeWait(std::function<void()> hook) {
    {
        std::lock_guard lock(state_->mutex);
        state_->beforeWait.push_back(std::move(hook));
    }
    state_->wake();
}

void MainLoop::stop() {
    state_->stopping = true;
    state_->wake();
}

void MainLoop::run() {
    state_->thread = std::this_thread::get_id();
    State& s = *state_;
    // The flag is not reset, so once stopped, a later run() returns immediately.
    while (!s.stopping) {
        // Posted work first, then due timers, then the before-wait hooks, then wait.
        std::deque<std::function<void()>> tasks;
        std::vector<WorkItemRef> due;
        std::vector<std::function<void()>> hooks;
        int timeoutMs = -1;
        std::vector<pollfd> fds;
        std::vector<uint64_t> generations;
        {
            std::lock_guard lock(s.mutex);
            // Tasks posted while this batch runs land in the emptied queue and wait for the next
            // round.
            tasks.swap(s.tasks);
            const auto now = Clock::now();
            while (!s.delayed.empty() && s.delayed.begin()->first.first <= now) {
                due.push_back(std::move(s.delayed.begin()->second));
                s.delayed.erase(s.delayed.begin());
            }
        }
        for (auto& t : tasks) {
            t();
            // Frees the captures of a finished task before the next one starts.
            t = nullptr;
        }
        // Timers run after the tasks, so a task of this round can still cancel an item already
        // taken as due.
        for (auto& item : due) item->perform();
        {
            std::lock_guard lock(s.mutex);
            // Copied so that a hook may add another hook while the list is being walked.
            hooks = s.beforeWait;
        }
        for (auto& hook : hooks) hook();
        if (s.stopping) break;
        {
            std::lock_guard lock(s.mutex);
            // A task or hook may have posted more work; waiting now would delay it.
            if (!s.tasks.empty()) continue;
            if (!s.delayed.empty()) {
                auto wait = s.delayed.begin()->first.first - Clock::now();
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin
                // until the timer is due. An overdue timer gives 0, and one five minutes away is
                // capped at 60000, after which the next round computes the rest.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
                timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 60000)));
            }
            fds.push_back({s.wakeFd, POLLIN, 0});
            if (s.signalFd >= 0) fds.push_back({s.signalFd, POLLIN, 0});
            for (auto& [fd, watch] : s.descriptors) {
                fds.push_back({fd, POLLIN, 0});
                generations.push_back(watch.generation);
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeoutMs);
        if (r <= 0) continue;
        // The loop's own one or two entries come first. With five entries and three generations
        // this is 2, so entry 4 belongs to generations[2].
        const size_t firstWatched = fds.size() - generations.size();
        for (size_t i = 0; i < fds.size(); ++i) {
            const pollfd& p = fds[i];
            if (p.revents == 0) continue;
            if (p.fd == s.wakeFd && i < firstWatched) {
                uint64_t v;
                // The first read resets the counter; the next fails because it is empty, which
                // ends the loop.
                while (::read(s.wakeFd, &v, sizeof v) > 0) {
                }
            } else if (p.fd == s.signalFd && i < firstWatched) {
                signalfd_siginfo info;
                while (::read(s.signalFd, &info, sizeof info) ==
                       static_cast<ssize_t>(sizeof info)) {
                    std::function<void(int)> handler;
                    {
                        std::lock_guard lock(s.mutex);
                        handler = s.signalHandler;
                    }
                    if (handler) handler(static_cast<int>(info.ssi_signo));
                }
            } else {
                s.dispatch(p, generations[i - firstWatched]);
            }
        }
    }
}

}  // namespace ovra
