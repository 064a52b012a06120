#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Panel.h"
#include "platform/PointerMonitor.h"
#include "platform/Screens.h"
#include "platform/TextMeasurer.h"

namespace ovra {

// Everything the overlays use of the display, from one connection. Main thread only.
class DisplayServices {
public:
    virtual ~DisplayServices() = default;
    virtual Screens& screens() = 0;
    virtual PointerMonitor& pointer() = 0;
    virtual TextMeasurer& text() = 0;
    virtual std::unique_ptr<Panel> makePanel(const PanelOptions& options) = 0;
    // False once the display went away; panels then do nothing.
    virtual bool isConnected() const = 0;
    // Called once, on the main thread, when the display goes away; the overlays drop their
    // panels (which stay safe to call) and stay off.
    std::function<void()> onLost;
};

// What came of opening a display: its services, or none with the reason.
struct DisplayOpening {
    std::unique_ptr<DisplayServices> services;
    std::string whyNot;
    // The display may answer on a later try (it refused the connection or went away meanwhile);
    // false when it never can (no display named, a server without what the overlays need).
    bool worthRetrying = false;
};

// Opens a display without waiting for it: `done` is called later, on the main thread.
using DisplayOpener = std::function<void(std::function<void(DisplayOpening)> done)>;

}  // namespace ovra
