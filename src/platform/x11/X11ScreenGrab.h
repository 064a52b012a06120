#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/ScreenGrabber.h"

namespace ovra {

enum class DisplayAnswer {
    answered,    // the server accepted the connection and answered it
    silent,      // the server accepted the connection but did not answer in time
    unreachable  // no display named, or the connection was refused
};

// How the display named by DISPLAY (or `display` when given) answers a new connection, waiting
// at most `limit`: a server that is stopped accepts connections and answers nothing. The
// connection is tried on a thread of its own, which ends when the server answers or goes away.
// With `xwayland`, also whether the server is XWayland, whose screens X clients cannot read.
DisplayAnswer probeX11Display(std::chrono::milliseconds limit, const std::string& display = {},
                              bool* xwayland = nullptr);

// Pictures of the X display named by DISPLAY (or `display`); each session is its own
// connection, so scans on different threads share nothing.
std::unique_ptr<ScreenGrabber> makeX11ScreenGrabber(const std::string& display = {});

}  // namespace ovra
