#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DisplayList.h"
#include "platform/ScreenSpace.h"

namespace ovra {

// Which pixels of the helper's own overlay windows are drawn, so that screen pictures leave out
// exactly those and not what shows through the windows' transparent parts. The panels write
// from the main thread, screen scans read from theirs.
class OverlayCoverage {
public:
    // An overlay pixel whose alpha, after the window's opacity, is at most this lets what lies
    // beneath it show through well enough to read.
    static constexpr int kSeeThroughAlpha = 8;

    // The drawn pixels of one window, as the window's own pixels (top left first).
    struct Drawn {
        uint32_t window = 0;
        int width = 0;
        int height = 0;
        std::vector<uint8_t> mask;  // width * height, non-zero where drawn
    };

    // The lowest pixel alpha that counts as drawn for a window shown at `opacity`. Without a
    // compositing manager the window is shaped to its pixels of alpha 128 and more, shown whole.
    static int minDrawnAlpha(double opacity, bool composited);

    // Takes the alpha of `buffer` (premultiplied ARGB) for the window's `area` (all of it when
    // absent). A window of another size starts over, with nothing drawn outside the buffer.
    void update(uint32_t window, int width, int height, const ImageBuffer& buffer,
                std::optional<PixelRect> area = std::nullopt);
    // The window shows `part` of `buffer`, with the part's top left as its own.
    void updatePart(uint32_t window, const PixelRect& part, const ImageBuffer& buffer);
    void setMinDrawnAlpha(uint32_t window, int minAlpha);
    void remove(uint32_t window);

    std::vector<Drawn> drawn() const;

private:
    void copyAlpha(uint32_t window, int width, int height, const ImageBuffer& buffer,
                   std::optional<PixelRect> area, int dx, int dy);

    struct Entry {
        int width = 0;
        int height = 0;
        int minAlpha = kSeeThroughAlpha + 1;
        std::vector<uint8_t> alpha;
    };
    mutable std::mutex mutex_;
    std::map<uint32_t, Entry> windows_;  // guarded by mutex_
};

}  // namespace ovra
