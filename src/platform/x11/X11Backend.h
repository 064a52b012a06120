#pragma once

#include <functional>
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

// The same without holding up `loop`: the server is asked on a thread of its own (a server that
// accepts the connection but is stopped answers nothing), and `done` runs on `loop` once it has
// answered, refused or gone away. One opening at a time, while no other display is open.
void openX11DisplayLater(MainLoop& loop, std::function<void(DisplayOpening)> done,
                         std::shared_ptr<OverlayCoverage> coverage = nullptr);

}  // namespace ovra
