/*
 * Rebuilds messages from a byte stream that may be split anywhere. Each feed first completes the
 * frame left in the buffer, then decodes whole frames directly from the input, and finally stores
 * the tail. Between calls the buffer therefore holds less than one whole frame.
 */
#include "core/IPCFrameDecoder.h"

#include <algorithm>

namespace ovra {

namespace {

uint32_t lengthAt(const uint8_t* h) {
    return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
}

}  // namespace

// Whole frames are copied straight from the input into their messages; only a partial frame
// at either end passes through the buffer, so each byte is copied once.
std::vector<IPCMessage> IPCFrameDecoder::feed(const uint8_t* data, size_t size) {
    std::vector<IPCMessage> messages;
    size_t pos = 0;

    auto tooLarge = [this](uint32_t n) {
        buffer_ = Bytes();
        return IPCCodecError(static_cast<int64_t>(n));
    };

    if (!buffer_.empty()) {
        if (buffer_.size() < IPCCodec::headerBytes) {
            // With 3 bytes buffered this takes at most 2, so the header is completed without
            // touching the payload.
            const size_t take = std::min(IPCCodec::headerBytes - buffer_.size(), size);
            buffer_.insert(buffer_.end(), data, data + take);
            pos = take;
            if (buffer_.size() < IPCCodec::headerBytes) return messages;
        }
        const uint32_t n = lengthAt(buffer_.data());
        // Tested before the reserve below, so an announced length over the limit allocates
        // nothing.
        if (n > IPCCodec::maxPayloadBytes) throw tooLarge(n);
        const size_t frameEnd = IPCCodec::headerBytes + n;
        // Takes no more than this frame still lacks; bytes of the next frame are left for the loop
        // below.
        const size_t take = std::min(frameEnd - buffer_.size(), size - pos);
        buffer_.reserve(frameEnd);
        buffer_.insert(buffer_.end(), data + pos, data + pos + take);
        pos += take;
        if (buffer_.size() < frameEnd) return messages;
        messages.push_back(
            IPCMessage{buffer_[4], Bytes(buffer_.begin() + IPCCodec::headerBytes, buffer_.end())});
        buffer_ = Bytes();
    }

    while (size - pos >= IPCCodec::headerBytes) {
        const uint8_t* h = data + pos;
        const uint32_t n = lengthAt(h);
        if (n > IPCCodec::maxPayloadBytes) throw tooLarge(n);
        // Cannot wrap below zero, since the loop condition guarantees a full header. An incomplete
        // frame stays in the input from its header on and is buffered below.
        if (size - pos - IPCCodec::headerBytes < n) break;
        const uint8_t* body = h + IPCCodec::headerBytes;
        messages.push_back(IPCMessage{h[4], Bytes(body, body + n)});
        pos += IPCCodec::headerBytes + n;
    }
    buffer_.assign(data + pos, data + size);
    return messages;
}

}  // namespace ovra
