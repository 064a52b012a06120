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
    // Calls the handler on the loop's thread whenever the descriptor is readable.
    void watchDescriptor(int fd, std::function<void()> onReadable);
    void unwatchDescriptor(int fd);

    // Runs until stop() is called; the calling thread becomes the loop's thread.
    void run();
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ovra
