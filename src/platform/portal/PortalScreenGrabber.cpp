/*
 * Serves screen grabs where the picture comes from the desktop portal and the monitors and windows
 * are named by another grabber. Opening it first opens a session for the names if it can, then
 * takes one screenshot. The session keeps that picture and cuts each requested area out of it, so
 * repeated grabs show the same moment. Its constructor settles the monitor list and brings the
 * picture to the monitors' extent, after which rectangles and pixels share one coordinate system.
 * Losing the names costs only the names, while a failed screenshot throws out of open().
 */
#include <algorithm>

#include "platform/portal/PortalBackend.h"
#include "platform/portal/PortalScreenshot.h"

namespace ovra {

namespace {

// Nearest-neighbour resampling, for a desktop whose picture is not at the X server's scale.
GreyImage resized(const GreyImage& image, int width, int height) {
    GreyImage out{width, height,
                  std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    for (int y = 0; y < height; ++y) {
        // Multiplied first and in 64 bits, so nothing is truncated early or overflows: from 2160
        // rows to 1080, y = 1079 reads row 2158. As y < height, the result stays below
        // image.height.
        const int sy = static_cast<int>(static_cast<int64_t>(y) * image.height / height);
        const uint8_t* row = image.pixels.data() + static_cast<size_t>(sy) * image.width;
        uint8_t* to = out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) to[x] = row[static_cast<int64_t>(x) * image.width / width];
    }
    return out;
}

class PortalGrabSession final : public ScreenGrabSession {
public:
    PortalGrabSession(std::unique_ptr<ScreenGrabSession> names, GreyImage picture)
        : names_(std::move(names)), picture_(std::move(picture)) {
        if (names_) {
            try {
                monitors_ = names_->monitors();
            } catch (const ScreenCaptureError&) {
                // The session is dropped whole, so windows() is empty too and the monitor list
                // falls back to the single desktop below.
                names_.reset();
            }
        }
        // The extent is measured from the origin: two monitors 1920 wide at x = 0 and x = 1920
        // give right = 3840.
        int right = 0, bottom = 0;
        for (const auto& m : monitors_) {
            right = std::max(right, m.rect.x + m.rect.width);
            bottom = std::max(bottom, m.rect.y + m.rect.height);
        }
        if (monitors_.empty() || right <= 0 || bottom <= 0) {
            monitors_ = {{"desktop", {0, 0, picture_.width, picture_.height}, true}};
        } else if (right != picture_.width || bottom != picture_.height) {
            // The X server's pixels are the scan's coordinates (windows, overlays).
            picture_ = resized(picture_, right, bottom);
        }
    }

    std::vector<MonitorPixels> monitors() override { return monitors_; }

    std::vector<ScreenWindow> windows() override {
        if (!names_) return {};
        try {
            return names_->windows();
        } catch (const ScreenCaptureError&) {
            // Windows the X server cannot name any more cannot be left out either.
            return {};
        }
    }

    GreyImage grab(const PixelRect& area) override {
        // Has the requested size and starts as zeros, so the parts of the area outside the picture
        // stay black.
        GreyImage out{area.width, area.height,
                      std::vector<uint8_t>(static_cast<size_t>(std::max(area.width, 0)) *
                                           static_cast<size_t>(std::max(area.height, 0)))};
        // Only the overlap is copied, and it keeps its place: an area at x = -10 gives x0 = 0,
        // which lands in column 10 of the output.
        const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
        const int x1 = std::min(area.x + area.width, picture_.width);
        const int y1 = std::min(area.y + area.height, picture_.height);
        for (int y = y0; y < y1 && x0 < x1; ++y)
            std::copy_n(picture_.pixels.begin() + static_cast<ptrdiff_t>(y) * picture_.width + x0,
                        x1 - x0,
                        out.pixels.begin() + static_cast<ptrdiff_t>(y - area.y) * area.width +
                            (x0 - area.x));
        return out;
    }

private:
    std::unique_ptr<ScreenGrabSession> names_;
    GreyImage picture_;
    std::vector<MonitorPixels> monitors_;
};

class PortalScreenGrabber final : public ScreenGrabber {
public:
    explicit PortalScreenGrabber(std::unique_ptr<ScreenGrabber> names) : names_(std::move(names)) {}

    std::unique_ptr<ScreenGrabSession> open() override {
        std::unique_ptr<ScreenGrabSession> names;
        if (names_) {
            try {
                names = names_->open();
            } catch (const ScreenCaptureError&) {
                // The picture still shows every code; only the names of windows are missing.
            }
        }
        return std::make_unique<PortalGrabSession>(std::move(names), takePortalScreenshot());
    }

private:
    std::unique_ptr<ScreenGrabber> names_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> makePortalScreenGrabber(std::unique_ptr<ScreenGrabber> names) {
    return std::make_unique<PortalScreenGrabber>(std::move(names));
}

}  // namespace ovra
