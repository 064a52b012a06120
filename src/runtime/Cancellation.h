#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ovra {

// Lets a long-running tool be interrupted: its waits end early and throw Cancelled once
// `cancel` was called (from a signal handler on the main loop, for instance).
class Cancellation {
public:
    class Cancelled : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    void cancel(const std::string& reason);
    bool cancelled();
    // Throws Cancelled when cancelled before or during the wait.
    void check();
    void sleepFor(std::chrono::duration<double> duration);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    std::string reason_;
};

}  // namespace ovra
