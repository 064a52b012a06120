#pragma once

#include <chrono>
#include <string>

namespace ovra {

// When the shown text appeared, so that it fades once it has stood unchanged for `hold`.
struct SubtitleFade {
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds hold{5};

    std::string signature;
    Clock::time_point changedAt = Clock::time_point::min();  // the distant past

    // True when the content changed: its time starts now.
    bool note(const std::string& newSignature, Clock::time_point at) {
        if (newSignature == signature) return false;
        signature = newSignature;
        changedAt = at;
        return true;
    }
    bool isShowing(Clock::time_point at, bool hovering) const {
        return hovering || at < deadline();
    }
    Clock::time_point deadline() const { return changedAt + hold; }

    bool operator==(const SubtitleFade&) const = default;
};

}  // namespace ovra
