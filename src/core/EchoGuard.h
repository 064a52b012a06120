#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace ovra {

// Keeps a value the user just replaced on screen from being put back by a configuration the
// application sent before it learned of the change.
template <class T>
struct EchoGuard {
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration window = std::chrono::milliseconds(1500);

    std::vector<T> stale;  // values replaced locally during the current window; no duplicates
    Clock::time_point at = Clock::time_point::min();

    // A local action replaced `previous` at `when`; each record extends the window.
    void record(const T& previous, Clock::time_point when) {
        if (!withinWindow(when)) stale.clear();
        if (std::find(stale.begin(), stale.end(), previous) == stale.end())
            stale.push_back(previous);
        at = when;
    }

    // Whether a value arriving at `now` is an echo to ignore.
    bool isStale(const T& value, Clock::time_point now) const {
        return withinWindow(now) && std::find(stale.begin(), stale.end(), value) != stale.end();
    }

private:
    // The distant past never counts as recent, whatever `now` is (no overflow on min()).
    bool withinWindow(Clock::time_point now) const {
        return at != Clock::time_point::min() && now - at < window;
    }
};

}  // namespace ovra
