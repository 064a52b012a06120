#pragma once

#include <cstdint>
#include <optional>

#include "core/Bytes.h"

namespace ovra::WAV {

// The largest values whose header fields fit their 32-bit slots.
inline constexpr int64_t maxSampleRate = 2147483647;
inline constexpr uint64_t maxPCMBytes = 4294967259;

struct Contents {
    uint32_t sampleRate = 0;
    Bytes pcm;

    bool operator==(const Contents&) const = default;
};

// A canonical 44-byte RIFF/WAVE header for 16-bit mono PCM, then the PCM unchanged (no pad byte).
// A sample rate outside 0...maxSampleRate or PCM over maxPCMBytes would overflow a header
// field and is refused with std::invalid_argument.
Bytes pcm16Mono(int64_t sampleRate, const Bytes& pcm);

// Reads only that canonical layout: "RIFF" and "WAVE" tags, the rate at offset 24 and the data
// size at offset 40. Absent when the header or the announced data is incomplete.
std::optional<Contents> parsePCM16Mono(const Bytes& file);

}  // namespace ovra::WAV
