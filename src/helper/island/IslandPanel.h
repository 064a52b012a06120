#pragma once

#include <memory>
#include <vector>

#include "core/Geometry.h"
#include "helper/island/IslandView.h"
#include "platform/DisplayServices.h"
#include "platform/Panel.h"

namespace ovra {

// The island's window: a transparent panel hanging from the top centre of the target screen,
// above every ordinary window, showing one IslandView. Only the rectangles it is told take the
// pointer; a press that finds no region of the view turns the panel click-through at once and is
// dropped. Main thread only.
class IslandPanel {
public:
    // The most the island can cover on a screen without a camera housing: 924 x 591 points
    // opened at the largest scale, plus its shadow. The rest of the top strip would only be
    // transparent and let every click through, and each point of it costs memory and redraws.
    static constexpr double maxWidth = 960;
    static constexpr double maxHeight = 620;

    IslandPanel(DisplayServices& display, IslandView& view);

    // The panel for a screen: centred on its top edge, hanging from it, as wide and tall as the
    // island can grow (less on a smaller screen); never smaller than a point.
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
