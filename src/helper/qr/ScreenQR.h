#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/OverlayCoverage.h"
#include "platform/QRDetector.h"
#include "platform/ScreenGrabber.h"
#include "runtime/HelperError.h"

namespace ovra {

class Permissions;

// Finds the QR codes shown on the screens, with what this process's overlays draw and the
// windows of the excluded processes painted over, and gives their texts in reading order.
class ScreenQR {
public:
    struct Environment {
        Permissions& permissions;
        ScreenGrabber& grabber;
        QRDetector& detector;
        // This process, whose windows (the overlays) never appear in a picture.
        int32_t ownPid = 0;
        // What the overlays draw: only those pixels of their windows are left out, so codes
        // beneath their transparent parts are found. Without it, their whole windows are.
        const OverlayCoverage* overlays = nullptr;
    };

    explicit ScreenQR(Environment environment);

    // One monitor after the other; the cleaned payloads. Throws HelperError.
    std::vector<std::string> scanScreens(const std::vector<int32_t>& excludePids);

    // The texts of the codes in one picture, in reading order, before cleaning. Throws when
    // the detector fails.
    std::vector<std::string> decode(const GreyImage& image);

    // The HelperError a scan fails with for any error of the screen services.
    HelperError classify(const std::exception& error);

    // Indices of `boxes` in reading order: rows of top edges within 0.02 left to right,
    // otherwise higher first; ties keep their given order.
    static std::vector<size_t> readingOrder(const std::vector<NormalizedBox>& boxes);

    // Paints the visible parts of the windows whose pid is listed in a flat colour; of a window
    // listed in `drawn` (at its size) only the drawn pixels. `windows` is bottom of the stack
    // first, `image` shows `area` of the screen.
    static void paintOver(GreyImage& image, const PixelRect& area,
                          const std::vector<ScreenWindow>& windows,
                          const std::vector<int32_t>& sortedPids,
                          const std::vector<OverlayCoverage::Drawn>& drawn = {});

private:
    Environment env_;
};

}  // namespace ovra
