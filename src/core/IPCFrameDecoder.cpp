#include "core/IPCFrameDecoder.h"

namespace ovra {

std::vector<IPCMessage> IPCFrameDecoder::feed(const uint8_t* data, size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    std::vector<IPCMessage> messages;
    size_t pos = 0;
    const size_t total = buffer_.size();
    while (total - pos >= IPCCodec::headerBytes) {
        const uint8_t* h = buffer_.data() + pos;
        const uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) |
                           uint32_t(h[3]);
        if (n > IPCCodec::maxPayloadBytes) {
            buffer_.clear();
            buffer_.shrink_to_fit();
            throw IPCCodecError(static_cast<int64_t>(n));
        }
        if (total - pos - IPCCodec::headerBytes < n) break;
        const uint8_t* body = h + IPCCodec::headerBytes;
        messages.push_back(IPCMessage{h[4], Bytes(body, body + n)});
        pos += IPCCodec::headerBytes + n;
    }
    // Drop the consumed prefix so the buffer never holds more than one partial frame.
    if (pos > 0) buffer_ = Bytes(buffer_.begin() + static_cast<ptrdiff_t>(pos), buffer_.end());
    return messages;
}

}  // namespace ovra
