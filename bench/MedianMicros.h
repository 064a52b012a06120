#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace ovra {

// The median time of one call of `frame` in microseconds, over `frames` calls after a tenth as
// many to warm the caches.
inline double medianMicros(int frames, const std::function<void()>& frame) {
    std::vector<double> times;
    for (int i = 0; i < frames / 10 + 1; ++i) frame();
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace ovra
