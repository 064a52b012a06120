#pragma once

#include <functional>
#include <initializer_list>

namespace ovra {

// Takes the (already blocked) signals on a thread of its own and calls the handler there, so a
// signal is honoured while the main thread waits in a library call that has no time limit.
// Started once and kept for the life of the process.
class SignalWatcher {
public:
    static void start(std::initializer_list<int> signals, std::function<void(int)> handler);
};

}  // namespace ovra
