/*
 * Collects stream bytes in one buffer; append cuts whole frames from its front and keeps the rest,
 * which flush hands out when the stream ends.
 */
#include "core/FrameChunker.h"

#include <cstdio>
#include <cstdlib>

namespace ovra {

FrameChunker::FrameChunker(int frameBytes) : frameBytes_(frameBytes) {
    // A zero size would keep the loop in append from ever advancing.
    if (frameBytes <= 0) {
        std::fputs("FrameChunker: frame size must be positive\n", stderr);
        std::abort();
    }
}

std::vector<Bytes> FrameChunker::append(const uint8_t* data, size_t size) {
    std::vector<Bytes> frames;
    if (size == 0) return frames;
    pending_.insert(pending_.end(), data, data + size);
    const size_t frame = static_cast<size_t>(frameBytes_);
    if (pending_.size() < frame) return frames;
    size_t pos = 0;
    // With 4-byte frames, 3 bytes pending and 6 appended, two frames are cut, pos ends at 8 and
    // one byte stays pending.
    while (pending_.size() - pos >= frame) {
        frames.emplace_back(pending_.begin() + static_cast<ptrdiff_t>(pos),
                            pending_.begin() + static_cast<ptrdiff_t>(pos + frame));
        pos += frame;
    }
    pending_ = Bytes(pending_.begin() + static_cast<ptrdiff_t>(pos), pending_.end());
    return frames;
}

std::optional<Bytes> FrameChunker::flush(bool padWithSilence) {
    if (pending_.empty()) return std::nullopt;
    Bytes out;
    // The swap empties pending_, so a second flush without new bytes returns nothing.
    out.swap(pending_);
    if (padWithSilence && out.size() < static_cast<size_t>(frameBytes_))
        out.resize(static_cast<size_t>(frameBytes_), 0);
    return out;
}

}  // namespace ovra
