#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>

#include "runtime/Scheduler.h"

namespace ovra {

// The main thread's queue: posted work, delayed work, signals and readable descriptors,
// all run on the thread that calls run().
class MainLoop final : public Scheduler {
public:
    MainLoop();
    ~MainLoop() override;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Blocks the signals in the calling thread; call before any other thread starts so that
    // every thread inherits the mask and only the loop's signalfd sees them.
    static void blockSignals(std::initializer_list<int> signals);

    Clock::time_point now() const override { return Clock::now(); }
    void async(std::function<void()> task) override;
    WorkItemRef asyncAfter(Clock::duration delay, std::function<void()> task) override;
    bool isCurrent() const override;

    // Delivers each of the (already blocked) signals to the handler on the loop's thread.
    void watchSignals(std::initializer_list<int> signals, std::function<void(int)> handler);
    // Calls onReadable on the loop's thread whenever the descriptor is readable. A descriptor
    // that reports POLLNVAL, POLLERR or POLLHUP is dropped first and then onGone is called once,
    // so a dead descriptor cannot make every poll return at once.
    void watchDescriptor(int fd, std::function<void()> onReadable,
                         std::function<void()> onGone = {});
    void unwatchDescriptor(int fd);

    // Runs on the loop's thread after each batch of work, before the loop waits again: the place
    // to flush a connection whose library buffers requests and queues events of its own.
    void addBeforeWait(std::function<void()> hook);

    // Runs until stop() is called. The loop's thread is the one that constructed it, so objects
    // built before run() pass their queue checks; run() must be called on that thread.
    void run();
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ovra
