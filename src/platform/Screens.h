#pragma once

#include <functional>
#include <vector>

#include "platform/ScreenSpace.h"
#include "platform/Subscription.h"

namespace ovra {

// The screens of the display; main thread only.
class Screens {
public:
    virtual ~Screens() = default;
    // Primary first; empty when the display has no usable monitor.
    virtual std::vector<ScreenInfo> screens() const = 0;
    // The conversion for the current screens.
    virtual ScreenSpace space() const = 0;
    // Called on the main thread after the screens changed (monitors added, removed, moved,
    // resized, the primary or the work area changed).
    virtual Subscription observeChanges(std::function<void()> onChange) = 0;
};

}  // namespace ovra
