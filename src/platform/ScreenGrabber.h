#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ScreenSpace.h"

namespace ovra {

// Eight-bit luminance, one byte per pixel, rows `width` bytes apart, top row first.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// A top-level window as the screen shows it.
struct ScreenWindow {
    uint32_t id = 0;
    // The process that says it owns the window (_NET_WM_PID), when it says so.
    std::optional<int32_t> pid;
    PixelRect frame;
};

// A failure of the screen service, with the service's own text.
class ScreenCaptureError : public std::runtime_error {
public:
    explicit ScreenCaptureError(const std::string& message, bool userDeclined = false)
        : std::runtime_error(message), userDeclined_(userDeclined) {}
    // The user refused the picture (a desktop that asks); never the case on a plain X server.
    bool userDeclined() const { return userDeclined_; }

private:
    bool userDeclined_;
};

// One connection to the display, used by one thread for one scan.
class ScreenGrabSession {
public:
    virtual ~ScreenGrabSession() = default;
    // The monitors as the server lists them; the whole screen as one when it lists none.
    // Throws ScreenCaptureError.
    virtual std::vector<MonitorPixels> monitors() = 0;
    // The mapped top-level windows, bottom of the stack first. Throws ScreenCaptureError.
    virtual std::vector<ScreenWindow> windows() = 0;
    // The pixels of `area` as grey, without the cursor. Throws ScreenCaptureError.
    virtual GreyImage grab(const PixelRect& area) = 0;
};

// Takes pictures of what the screens show.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // Throws ScreenCaptureError when the display cannot be reached.
    virtual std::unique_ptr<ScreenGrabSession> open() = 0;
};

}  // namespace ovra
