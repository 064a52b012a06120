#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace ovra {

// Back-off delays for restarting a failed capture. Failures older than the window are forgotten,
// so the policy recovers on its own once failures stop piling up.
class RestartPolicy {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `delays` in seconds must not be empty (throws std::invalid_argument); `window` in seconds.
    RestartPolicy(std::vector<double> delays, double window);

    // The delay before the next restart, or absent when the policy is exhausted. The failure
    // is recorded either way.
    std::optional<double> recordFailure(TimePoint now);
    void reset() { failures_.clear(); }

    const std::vector<double>& delays() const { return delays_; }
    double window() const { return window_; }
    const std::vector<TimePoint>& failures() const { return failures_; }

private:
    std::vector<double> delays_;
    double window_;
    std::vector<TimePoint> failures_;  // oldest first
};

}  // namespace ovra
