#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Bytes.h"

namespace ovra::PCM16 {

// Little-endian 16-bit samples as floats (sample / 32768). A byte held from the previous chunk
// goes in front; an odd trailing byte is held for the next one.
inline std::vector<float> toFloat(const Bytes& chunk, std::optional<uint8_t>& held) {
    const size_t total = chunk.size() + (held ? 1 : 0);
    std::vector<float> samples(total / 2);
    auto byteAt = [&](size_t i) -> uint8_t {
        return held ? (i == 0 ? *held : chunk[i - 1]) : chunk[i];
    };
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(byteAt(2 * i)) |
                                            static_cast<uint16_t>(byteAt(2 * i + 1)) << 8);
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    std::optional<uint8_t> next;
    if (total % 2 == 1) next = byteAt(total - 1);
    held = next;
    return samples;
}

}  // namespace ovra::PCM16
