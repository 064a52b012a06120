#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/ScreenGrabber.h"

namespace ovra {

// The only door to the desktop portal backend (GDBus, Cairo's PNG reader): its system headers
// stay inside this folder. On a Wayland desktop X clients cannot read the screen; the portal's
// Screenshot interface on the session bus can.

// Whether a desktop portal with the Screenshot interface answers on the session bus within
// `limit`; when it does not, `whyNot` says what was missing.
bool portalScreenshotAnswers(std::chrono::milliseconds limit, std::string& whyNot);

// Pictures of the whole desktop through the portal, cut by monitor. The monitors and windows
// come from `names` (the X server of a Wayland session still names them) while it answers;
// without it the picture is one monitor with no windows. Opening a session takes the picture;
// it throws HelperError ("unsupported") when no portal answers and ScreenCaptureError when the
// portal refuses or fails.
std::unique_ptr<ScreenGrabber> makePortalScreenGrabber(std::unique_ptr<ScreenGrabber> names);

}  // namespace ovra
