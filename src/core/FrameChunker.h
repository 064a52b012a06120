#pragma once

#include <optional>
#include <vector>

#include "core/Bytes.h"

namespace ovra {

// Cuts a byte stream into frames of exactly frameBytes bytes.
class FrameChunker {
public:
    // frameBytes must be positive.
    explicit FrameChunker(int frameBytes);

    std::vector<Bytes> append(const uint8_t* data, size_t size);
    std::vector<Bytes> append(const Bytes& data) { return append(data.data(), data.size()); }
    // The remaining bytes, padded with zeros to a whole frame when asked; absent when none.
    std::optional<Bytes> flush(bool padWithSilence);
    void reset() { pending_.clear(); }

    int frameBytes() const { return frameBytes_; }
    size_t pendingByteCount() const { return pending_.size(); }

private:
    int frameBytes_;
    Bytes pending_;
};

}  // namespace ovra
