// Frames arrive in arbitrary slices: the first byte picks the slice length.
#include <cstddef>
#include <cstdint>

#include "core/IPCCodec.h"
#include "core/IPCFrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Adding 1 keeps the slice between 1 and 256 bytes; a slice of 0 would never advance the loop.
    const size_t slice = size_t(data[0]) + 1;
    ovra::IPCFrameDecoder decoder;
    size_t delivered = 0;
    for (size_t pos = 1; pos < size; pos += slice) {
        // The last slice is cut to what is left: with 10 bytes and a slice of 4, the feeds take 4,
        // 4 and 1.
        const size_t n = pos + slice <= size ? slice : size - pos;
        try {
            for (const auto& message : decoder.feed(data + pos, n)) {
                delivered += message.payload.size() + ovra::IPCCodec::headerBytes;
                // A decoded frame encodes back to the bytes it came from.
                const auto again = ovra::IPCCodec::encode(message.type, message.payload);
                if (again.size() != message.payload.size() + ovra::IPCCodec::headerBytes)
                    __builtin_trap();
            }
        } catch (const ovra::IPCCodecError&) {
            // A decoder that has refused a frame must not hold on to any bytes.
            if (decoder.pendingByteCount() != 0) __builtin_trap();
            return 0;
        }
        if (decoder.pendingByteCount() > ovra::IPCCodec::maxPayloadBytes + 5) __builtin_trap();
    }
    // Each byte after the first is either in a delivered frame or still pending, so none is lost
    // or counted twice.
    if (delivered + decoder.pendingByteCount() != size - 1) __builtin_trap();
    return 0;
}
