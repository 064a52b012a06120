/*
 * Turns PCM frames into rounded RMS and dBFS readings, measuring only alternate frames.
 */
#include "core/LevelMeter.h"

#include "core/DSP.h"
#include "core/Rounding.h"

namespace ovra {

std::optional<LevelMeter::Level> LevelMeter::frame(const Bytes& pcm16) {
    // Counting comes before the test, so after a reset frame 1 is skipped and frame 2 reports.
    if (++frames_ % 2 != 0) return std::nullopt;
    return measure(pcm16);
}

LevelMeter::Level LevelMeter::measure(const Bytes& pcm16) {
    const double rms = DSP::rms(DSP::int16Samples(pcm16));
    return {Rounding::round(rms, 4), Rounding::round(DSP::dbfs(rms), 1)};
}

}  // namespace ovra
