#pragma once

#include <cstdint>
#include <optional>

namespace ovra {

// The one-byte tag at the front of an uplink audio payload.
enum class AudioOrigin : uint8_t { system = 1, microphone = 2 };

inline std::optional<AudioOrigin> audioOrigin(uint8_t raw) {
    if (raw == 1 || raw == 2) return static_cast<AudioOrigin>(raw);
    return std::nullopt;
}

// Uplink audio: signed 16-bit little-endian mono PCM at 16 kHz in 80 ms frames.
namespace UplinkFormat {
inline constexpr int sampleRate = 16000;
inline constexpr int frameMs = 80;
inline constexpr int frameSamples = 1280;
inline constexpr int frameBytes = 2560;
}  // namespace UplinkFormat

}  // namespace ovra
