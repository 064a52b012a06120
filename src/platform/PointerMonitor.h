#pragma once

#include <functional>

#include "core/Geometry.h"
#include "platform/Subscription.h"

namespace ovra {

// A pointer event anywhere on the display.
struct PointerEvent {
    enum class Kind { moved, leftDown, leftUp, rightDown, rightUp, otherDown, otherUp };
    Kind kind = Kind::moved;
    Point location;  // global points, y up
    // The press or release landed in an input rectangle of one of this process's panels
    // (the "local" monitor); false for events that go to other applications.
    bool local = false;
};

// Global pointer tracking; main thread only.
class PointerMonitor {
public:
    virtual ~PointerMonitor() = default;
    // Off every screen: where `location` says the pointer is when the display cannot tell.
    static constexpr Point nowhere{-1e9, -1e9};

    // The pointer's current location, global points, y up; `nowhere` once the pointer has left
    // this process's panels on a display that cannot follow it over other programs' windows
    // (XWayland over native Wayland windows).
    virtual Point location() const = 0;
    // Every pointer event while the subscription lives.
    virtual Subscription observe(std::function<void(const PointerEvent&)> handler) = 0;
    // While any token lives the location is also polled at 60 Hz and a change reported as
    // `moved` (some pointer movements produce no event); hold one only while a hover decision
    // is pending.
    virtual Subscription pollWhilePending() = 0;
};

}  // namespace ovra
