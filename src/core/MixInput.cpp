#include "core/MixInput.h"

#include <algorithm>

namespace ovra {

void MixInput::append(const float* samples, size_t count) {
    pending_.insert(pending_.end(), samples, samples + count);
    if (pending_.size() > backlog_)
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<long>(pending_.size() - backlog_));
}

void MixInput::addTo(float* mix, size_t count) {
    if (!primed_) {
        if (pending_.size() < prime_) return;
        primed_ = true;
    }
    const size_t take = std::min(count, pending_.size());
    for (size_t i = 0; i < take; ++i) mix[i] += pending_[i];
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    if (take < count) primed_ = false;
}

}  // namespace ovra
