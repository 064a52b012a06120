#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

#include "core/Bytes.h"
#include "core/IPCMessage.h"
#include "core/Uplink.h"

namespace ovra {

// The decoder's only error: a header that announces more than the payload limit.
class IPCCodecError : public std::runtime_error {
public:
    explicit IPCCodecError(int64_t declared)
        : std::runtime_error("payloadTooLarge(" + std::to_string(declared) + ")"),
          declaredLength_(declared) {}
    int64_t declaredLength() const { return declaredLength_; }
    // "payloadTooLarge(<length>)"
    std::string text() const { return what(); }

private:
    int64_t declaredLength_;
};

namespace IPCCodec {

inline constexpr size_t maxPayloadBytes = size_t{8} * 1024 * 1024;
inline constexpr size_t headerBytes = 5;

// Frame bytes: 4-byte big-endian payload length, type byte, payload. The payload must not
// exceed maxPayloadBytes; a longer one is a fault of the caller and aborts.
Bytes encode(uint8_t type, const uint8_t* payload, size_t size);
inline Bytes encode(uint8_t type, const Bytes& payload) {
    return encode(type, payload.data(), payload.size());
}
inline Bytes encode(IPCMessageType type, const Bytes& payload) {
    return encode(static_cast<uint8_t>(type), payload);
}

// An audio frame: the origin byte, then the PCM.
Bytes encodeAudio(AudioOrigin origin, const uint8_t* pcm, size_t size);
inline Bytes encodeAudio(AudioOrigin origin, const Bytes& pcm) {
    return encodeAudio(origin, pcm.data(), pcm.size());
}

// A control frame holding the JSON text of the object; an object that cannot be written, or
// whose text would exceed the payload limit, is sent as the fallback error text.
Bytes encodeControl(const nlohmann::json& object);

}  // namespace IPCCodec

}  // namespace ovra
