#pragma once

#include <vector>

#include "core/Bytes.h"
#include "core/IPCCodec.h"
#include "core/IPCMessage.h"

namespace ovra {

// Incremental frame decoder: bytes in, complete messages out, partial frames kept.
class IPCFrameDecoder {
public:
    // Throws IPCCodecError when a header announces more than the payload limit; the buffer is
    // then emptied and messages decoded earlier in the same call are not returned.
    std::vector<IPCMessage> feed(const uint8_t* data, size_t size);
    std::vector<IPCMessage> feed(const Bytes& data) { return feed(data.data(), data.size()); }

    size_t pendingByteCount() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

}  // namespace ovra
