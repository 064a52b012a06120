#pragma once

#include <cstddef>
#include <mutex>

#include "core/Bytes.h"

namespace ovra {

// What a capture handler delivers, kept in delivery order for a tool to read once the capture
// has stopped. Any thread.
class Collector {
public:
    void append(const Bytes& chunk) {
        std::lock_guard guard(lock_);
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    }
    Bytes copy() const { return copyFrom(0); }
    // The bytes from `offset` to the end (none when the offset is past it).
    Bytes copyFrom(size_t offset) const {
        std::lock_guard guard(lock_);
        if (offset >= buffer_.size()) return {};
        return Bytes(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), buffer_.end());
    }
    size_t count() const {
        std::lock_guard guard(lock_);
        return buffer_.size();
    }

private:
    mutable std::mutex lock_;
    Bytes buffer_;
};

}  // namespace ovra
