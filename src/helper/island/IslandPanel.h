#pragma once

#include <memory>
#include <vector>

#include "core/Geometry.h"
#include "helper/island/IslandView.h"
#include "platform/DisplayServices.h"
#include "platform/Panel.h"

namespace ovra {

// The island's window: a transparent strip across the top of the target screen, above every
// ordinary window, showing one IslandView. Only the rectangles it is told take the pointer;
// a press that finds no region of the view turns the panel click-through at once and is
// dropped. Main thread only.
class IslandPanel {
public:
    static constexpr double maxHeight = 820;

    IslandPanel(DisplayServices& display, IslandView& view);

    // The strip for a screen: its full width, at most maxHeight tall, hanging from its top edge
    // (global points, y up); never smaller than a point.
    static Rect frameFor(const Rect& screenFrame);

    void setFrame(const Rect& frame);
    Rect frame() const { return panel_->frame(); }
    // Draws the view into the window, with the view's damage.
    void display();

    // Empty: every click goes through to what is below.
    void setInputRects(std::vector<Rect> rects);
    const std::vector<Rect>& inputRects() const { return panel_->inputRects(); }

    Panel& window() { return *panel_; }

private:
    void sendEvent(const PanelEvent& event);

    IslandView& view_;
    std::unique_ptr<Panel> panel_;
};

}  // namespace ovra
