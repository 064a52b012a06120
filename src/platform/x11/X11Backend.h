#pragma once

#include <memory>
#include <string>

#include "platform/DisplayServices.h"

namespace ovra {

class MainLoop;
class OverlayCoverage;

// The only door to the X11 display backend: its system headers stay inside this folder.
// Connects to $DISPLAY and runs the connection on `loop` (whose thread must be the caller's).
// Returns nothing, with the reason in `whyNot`, when no usable display can be opened; the
// caller then runs without overlays. The panels keep `coverage` (when given) up to date with
// what they draw.
std::unique_ptr<DisplayServices> openX11Display(
    MainLoop& loop, std::string& whyNot, std::shared_ptr<OverlayCoverage> coverage = nullptr);

}  // namespace ovra
