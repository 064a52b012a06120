#pragma once

#include <cstdint>
#include <optional>

#include "core/Bytes.h"

namespace ovra {

enum class IPCMessageType : uint8_t { control = 1, audio = 2, playback = 3 };

inline std::optional<IPCMessageType> ipcMessageType(uint8_t raw) {
    if (raw >= 1 && raw <= 3) return static_cast<IPCMessageType>(raw);
    return std::nullopt;
}

// One decoded frame; the type byte is kept exactly as received.
struct IPCMessage {
    uint8_t type = 0;
    Bytes payload;

    bool operator==(const IPCMessage&) const = default;
};

}  // namespace ovra
