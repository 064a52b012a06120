#pragma once

#include <cstdint>
#include <optional>

#include "core/Bytes.h"

namespace ovra {

// The level reports of one uplink origin: every second frame gives its RMS (four places) and
// its dBFS (one place, -120 for silence).
class LevelMeter {
public:
    struct Level {
        double rms = 0;
        double dbfs = 0;
        bool operator==(const Level&) const = default;
    };

    // The level to report after this frame of mono 16-bit PCM, if it is one that reports.
    std::optional<Level> frame(const Bytes& pcm16);
    // The next frame is the first again.
    void reset() { frames_ = 0; }

    static Level measure(const Bytes& pcm16);

private:
    int64_t frames_ = 0;
};

}  // namespace ovra
