/*
 * Buffers one stream's samples and adds them to a mix at the caller's pace. Appending fills the
 * buffer, taking drains it from the front, and a take that comes up short sends the input back to
 * gathering.
 */
#include "core/MixInput.h"

#include <algorithm>
#include <cmath>

namespace ovra {

// The half-step keeps the weights symmetric: for n = 4 they are about 0.04, 0.31, 0.69 and 0.96.
float rising(size_t i, size_t n) {
    return 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) * (static_cast<float>(i) + 0.5f) /
                                  static_cast<float>(n));
}

void MixInput::append(const float* samples, size_t count) {
    // Erasing only once the taken part reaches half the buffer keeps the moving of samples rare.
    if (start_ > 0 && start_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    pending_.insert(pending_.end(), samples, samples + count);
    if (waiting() > backlog_) start_ = pending_.size() - backlog_;
}

void MixInput::clear() {
    pending_.clear();
    start_ = 0;
    primed_ = false;
}

void MixInput::addTo(float* mix, size_t count) {
    if (!primed_) {
        if (waiting() < prime_) return;
        primed_ = true;
        faded_ = 0;
    }
    const size_t take = std::min(count, waiting());
    const float* from = pending_.data() + start_;
    const size_t fade = fadeFrames_ * channels_;
    size_t i = 0;
    // Dividing by the channel count gives all samples of one frame the same weight.
    for (; i < take && faded_ < fade; ++i, ++faded_)
        mix[i] += from[i] * rising(faded_ / channels_, fadeFrames_);
    for (; i < take; ++i) mix[i] += from[i];
    start_ += take;
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    }
    if (take < count) primed_ = false;
}

}  // namespace ovra
