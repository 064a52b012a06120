#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

#include "core/Bytes.h"

namespace ovra {

// The tools hand audio to a player in 100 ms slices at 24 kHz, as the application does.
inline constexpr size_t playerSliceBytes = 4800;

// Consecutive slices of `sliceBytes` bytes, the last one shorter; none for no bytes.
inline void forEachSlice(const Bytes& data, size_t sliceBytes,
                         const std::function<void(Bytes)>& take) {
    for (size_t at = 0; at < data.size(); at += sliceBytes) {
        const size_t end = std::min(data.size(), at + sliceBytes);
        take(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

}  // namespace ovra
