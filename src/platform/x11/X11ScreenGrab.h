#pragma once

#include <memory>
#include <string>

#include "platform/ScreenGrabber.h"

namespace ovra {

// Whether the display named by DISPLAY (or `display` when given) accepts a connection now.
bool x11DisplayReachable(const std::string& display = {});

// Pictures of the X display named by DISPLAY (or `display`); each session is its own
// connection, so scans on different threads share nothing.
std::unique_ptr<ScreenGrabber> makeX11ScreenGrabber(const std::string& display = {});

}  // namespace ovra
