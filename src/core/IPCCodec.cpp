/*
 * Builds outgoing frames: one helper writes the header, the encoders append the payload behind it,
 * and JSON objects are turned into text before taking the same path.
 */
#include "core/IPCCodec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/JSONLine.h"

namespace ovra::IPCCodec {

namespace {

Bytes header(uint8_t type, size_t size, size_t reserve) {
    // Checked before the cast to 32 bits below, so the length written is the real one.
    if (size > maxPayloadBytes) {
        std::fputs("IPCCodec.encode: payload over the frame limit\n", stderr);
        std::abort();
    }
    Bytes out;
    out.reserve(headerBytes + reserve);
    const auto n = static_cast<uint32_t>(size);
    // A size of 258 is written as 0, 0, 1, 2.
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(type);
    return out;
}

}  // namespace

Bytes encode(uint8_t type, const uint8_t* payload, size_t size) {
    Bytes out = header(type, size, size);
    out.insert(out.end(), payload, payload + size);
    return out;
}

Bytes encodeAudio(AudioOrigin origin, const uint8_t* pcm, size_t size) {
    // The origin byte counts as payload, so the PCM may be at most maxPayloadBytes - 1 long.
    Bytes out = header(static_cast<uint8_t>(IPCMessageType::audio), size + 1, size + 1);
    out.push_back(static_cast<uint8_t>(origin));
    out.insert(out.end(), pcm, pcm + size);
    return out;
}

Bytes encodeControl(const nlohmann::json& object) {
    std::string text = JSONLine::string(object);
    // Swapped here because encode would abort the process on a text this long.
    if (text.size() > maxPayloadBytes) text = JSONLine::fallback;
    return encode(static_cast<uint8_t>(IPCMessageType::control),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace ovra::IPCCodec
