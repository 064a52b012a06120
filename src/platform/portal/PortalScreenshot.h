#pragma once

#include <chrono>
#include <string>

#include "platform/ScreenGrabber.h"

namespace ovra {

// How long each step of a portal screenshot may take.
struct PortalLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds call{5000};
    // The desktop may ask the user for permission before it answers.
    std::chrono::milliseconds response{30000};
};

// A non-interactive screenshot of the whole desktop through org.freedesktop.portal.Screenshot,
// as grey pixels; the file the portal wrote is deleted once read. Throws HelperError
// ("unsupported") when no portal answers, ScreenCaptureError when it refuses or fails.
GreyImage takePortalScreenshot(const PortalLimits& limits = {});

// Grey pixels of a PNG file. Throws ScreenCaptureError.
GreyImage readGreyPNG(const std::string& path);

}  // namespace ovra
