#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Geometry.h"
#include "platform/DisplayList.h"

namespace ovra {

// Window levels: higher is in front. Both are above every ordinary window.
constexpr int kSubtitlePanelLevel = 25;
constexpr int kIslandPanelLevel = 27;

struct PanelOptions {
    int level = kIslandPanelLevel;
    Rect frame;        // global points, y up
    std::string name;  // for logs and the window's class name
};

// A pointer event delivered to a panel (only inside its input rectangles).
struct PanelEvent {
    enum class Kind { press, release, motion, leave };
    Kind kind = Kind::motion;
    int button = 0;  // 1 left, 2 middle, 3 right; 0 for motion and leave
    Point location;  // panel points, origin top left, y down
    Point global;    // global points, y up
    int clickCount = 1;
};

// A borderless, transparent overlay window that never takes focus and stays above ordinary
// windows. Main thread only. It starts ordered out, with alpha 1 and click-through.
class Panel {
public:
    virtual ~Panel() = default;

    virtual void setFrame(const Rect& frame) = 0;  // global points, y up
    virtual Rect frame() const = 0;

    // Replaces what the panel shows (its size should be the frame's); with `damage` (panel
    // points) only that rectangle changed since the last list.
    virtual void setContent(DisplayList list, std::optional<Rect> damage = std::nullopt) = 0;

    virtual void setAlpha(double alpha) = 0;
    virtual double alpha() const = 0;
    // Moves the alpha to `alpha` over `duration` on main-loop timers (at once when 0).
    virtual void fadeTo(double alpha, std::chrono::milliseconds duration) = 0;

    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;

    // The rectangles (panel points) that take the pointer; everywhere else clicks reach the
    // windows below. Empty: the whole panel is click-through.
    virtual void setInputRects(std::vector<Rect> rects) = 0;
    virtual const std::vector<Rect>& inputRects() const = 0;

    // Pointer events inside the input rectangles.
    std::function<void(const PanelEvent&)> onEvent;
};

}  // namespace ovra
