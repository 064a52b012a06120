#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Bytes.h"
#include "core/ControlCommand.h"
#include "core/ControlParseError.h"

namespace ovra::ControlParser {

inline constexpr int64_t defaultPlaybackSampleRate = 24000;
inline constexpr int64_t minPlaybackSampleRate = 8000;
inline constexpr int64_t maxPlaybackSampleRate = 192000;

// The payload of a control frame to a request; throws ControlParseError for a refused one.
ControlRequest parse(const uint8_t* payload, size_t size);
inline ControlRequest parse(const Bytes& payload) {
    return parse(payload.data(), payload.size());
}

}  // namespace ovra::ControlParser
