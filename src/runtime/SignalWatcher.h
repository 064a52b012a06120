#pragma once

#include <functional>
#include <initializer_list>
#include <thread>

namespace ovra {

// Takes the (already blocked) signals on a thread of its own and calls the handler there, so a
// signal is honoured while the main thread waits in a library call that has no time limit.
// The release wakes the thread and waits for it.
class SignalWatcher {
public:
    SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> handler);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace ovra
