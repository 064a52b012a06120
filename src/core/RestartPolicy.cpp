/*
 * Picks a restart delay by how many earlier failures still lie inside the window.
 */
#include "core/RestartPolicy.h"

#include <stdexcept>

namespace ovra {

RestartPolicy::RestartPolicy(std::vector<double> delays, double window)
    : delays_(std::move(delays)), window_(window) {
    if (delays_.empty()) throw std::invalid_argument("RestartPolicy needs at least one delay");
}

std::optional<double> RestartPolicy::recordFailure(TimePoint now) {
    std::erase_if(failures_, [&](TimePoint failure) {
        return !(std::chrono::duration<double>(now - failure).count() < window_);
    });
    // Counted before this failure is added: with delays {1, 5}, quick failures get 1, then 5, then
    // nothing.
    const size_t n = failures_.size();
    failures_.push_back(now);
    if (n < delays_.size()) return delays_[n];
    return std::nullopt;
}

}  // namespace ovra
