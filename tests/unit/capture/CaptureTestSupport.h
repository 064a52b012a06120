#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Bytes.h"
#include "core/DSP.h"

namespace ovra::test {

// Everything a capture handler was given, readable from the test thread.
class Collected {
public:
    void add(const Bytes& chunk) {
        std::lock_guard guard(mutex_);
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        ++calls_;
    }
    Bytes bytes() {
        std::lock_guard guard(mutex_);
        return bytes_;
    }
    int calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    Bytes bytes_;
    int calls_ = 0;
};

// Polls until `done` holds or two seconds pass; whether it holds.
inline bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a capture handed over in groups: the bytes, and how many samples the consumer held after
// each hand-over, starting from `held` toward units of `unit` samples.
class Grouped {
public:
    Grouped(size_t unit, size_t held) : unit_(unit), held_(held), start_(held) {}
    void add(const Bytes& chunk) {
        std::lock_guard guard(mutex_);
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        held_ += chunk.size() / 2;
        ends_.push_back(held_);
    }
    Bytes bytes() {
        std::lock_guard guard(mutex_);
        return bytes_;
    }
    size_t count() {
        std::lock_guard guard(mutex_);
        return ends_.size();
    }
    size_t held() {
        std::lock_guard guard(mutex_);
        return held_;
    }
    // Every hand-over from `first` on but the last (the rest at stop) completed a unit, and
    // carried no more than one delivery's worth past it: none waited for a later delivery.
    void expectAligned(size_t first = 0, size_t slack = 200) {
        std::lock_guard guard(mutex_);
        for (size_t i = first; i + 1 < ends_.size(); ++i) {
            const size_t before = i == 0 ? start_ : ends_[i - 1];
            EXPECT_GT(ends_[i] / unit_, before / unit_) << "hand-over " << i;
            EXPECT_LT(ends_[i] % unit_, slack) << "hand-over " << i;
        }
    }
    // A run fed from `held` on, whose feed handed over ungrouped gave `ungrouped`: one hand-over
    // for each unit completed, then the rest (if any) at `stop`, all of it in order.
    void expectGroupedLike(const Bytes& ungrouped, const std::function<void()>& stop) {
        const size_t units = (start_ + ungrouped.size() / 2) / unit_ - start_ / unit_;
        EXPECT_TRUE(waitUntil([&] { return count() == units; }))
            << count() << " hand-overs for " << units << " units";
        stop();
        EXPECT_LE(count(), units + 1);
        expectAligned();
        EXPECT_EQ(bytes(), ungrouped);
    }

private:
    std::mutex mutex_;
    size_t unit_;
    size_t held_;
    size_t start_;
    Bytes bytes_;
    std::vector<size_t> ends_;
};

// `frames` frames of a sine at `frequency`, the same in every channel, continuing from `start`.
inline std::vector<float> toneFrames(double frequency, double rate, unsigned channels, size_t start,
                                     size_t frames, float amplitude = 0.5f) {
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<float>(
            amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(start + f) / rate));
        for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

inline double toneRatio(const Bytes& pcm, double frequency) {
    return DSP::toneRatio(DSP::int16Samples(pcm), 16000, frequency, 1600);
}

}  // namespace ovra::test
