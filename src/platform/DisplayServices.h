#pragma once

#include <functional>
#include <memory>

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

}  // namespace ovra
