/*
 * Keeps a copy of each window's alpha and turns it on request into a mask of the pixels that count
 * as drawn. Thresholds are stored apart from the pixels and applied only on reading, so a new one
 * also affects alpha copied earlier. One mutex guards the table.
 */
#include "platform/OverlayCoverage.h"

#include <algorithm>
#include <cmath>

namespace ovra {

// Without compositing, opacity is ignored. An opacity of zero or NaN gives 256, which no 8-bit
// alpha reaches.
int OverlayCoverage::minDrawnAlpha(double opacity, bool composited) {
    if (!composited) return 128;
    if (!(opacity > 0)) return 256;
    // Smallest whole alpha strictly above the quotient: a limit of 10 at opacity 0.4 would give
    // 25, hence 26.
    const double lowest = std::floor(kSeeThroughAlpha / std::min(opacity, 1.0)) + 1;
    return static_cast<int>(std::min(lowest, 256.0));
}

void OverlayCoverage::update(uint32_t window, int width, int height, const ImageBuffer& buffer,
                             std::optional<PixelRect> area) {
    copyAlpha(window, width, height, buffer, area, 0, 0);
}

// The window takes the part's size and reads the buffer at the part's offset: with part.x 100,
// window column 5 comes from buffer column 105.
void OverlayCoverage::updatePart(uint32_t window, const PixelRect& part,
                                 const ImageBuffer& buffer) {
    copyAlpha(window, part.width, part.height, buffer, std::nullopt, part.x, part.y);
}

void OverlayCoverage::copyAlpha(uint32_t window, int width, int height, const ImageBuffer& buffer,
                                std::optional<PixelRect> area, int dx, int dy) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    std::lock_guard guard(mutex_);
    Entry& entry = windows_[window];
    // After a size change the old rows no longer line up, so the requested area is dropped and
    // everything is copied.
    if (entry.width != width || entry.height != height) {
        entry.width = width;
        entry.height = height;
        entry.alpha.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
        area.reset();
    }
    PixelRect r = area.value_or(PixelRect{0, 0, width, height});
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    for (int y = y0; y < y1; ++y) {
        uint8_t* out = entry.alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = x0; x < x1; ++x) {
            const int bx = x + dx, by = y + dy;
            // Pixels beyond the buffer become 0 instead of keeping old alpha.
            out[x] = bx >= 0 && by >= 0 && bx < buffer.width && by < buffer.height
                         ? ImageBuffer::alphaOf(buffer.at(bx, by))
                         : 0;
        }
    }
}

void OverlayCoverage::setMinDrawnAlpha(uint32_t window, int minAlpha) {
    std::lock_guard guard(mutex_);
    // Creates an empty entry for an unknown window; a later resize keeps this threshold.
    windows_[window].minAlpha = minAlpha;
}

void OverlayCoverage::remove(uint32_t window) {
    std::lock_guard guard(mutex_);
    windows_.erase(window);
}

std::vector<OverlayCoverage::Drawn> OverlayCoverage::drawn() const {
    std::lock_guard guard(mutex_);
    std::vector<Drawn> out;
    out.reserve(windows_.size());
    for (const auto& [window, entry] : windows_) {
        Drawn d{window, entry.width, entry.height, std::vector<uint8_t>(entry.alpha.size())};
        std::transform(entry.alpha.begin(), entry.alpha.end(), d.mask.begin(),
                       [min = entry.minAlpha](uint8_t a) { return uint8_t(a >= min); });
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace ovra
