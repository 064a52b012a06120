#include "helper/island/IslandPanel.h"

#include <algorithm>

namespace ovra {

IslandPanel::IslandPanel(DisplayServices& display, IslandView& view)
    : view_(view), panel_(display.makePanel(PanelOptions{kIslandPanelLevel, {}, "island"})) {
    panel_->onEvent = [this](const PanelEvent& event) { sendEvent(event); };
}

Rect IslandPanel::frameFor(const Rect& screen) {
    const double width = std::clamp(screen.width(), 1.0, maxWidth);
    const double height = std::clamp(screen.height(), 1.0, maxHeight);
    return {{screen.midX() - width / 2, screen.maxY() - height}, {width, height}};
}

void IslandPanel::setFrame(const Rect& frame) {
    // Set even when the points are the same: a new primary screen moves the origin of the
    // points, so the same frame can be another place in pixels.
    panel_->setFrame(frame);
    view_.setPanelSize(frame.size);
}

void IslandPanel::display() {
    DisplayList list = view_.draw();
    panel_->setContent(std::move(list), view_.damage());
}

void IslandPanel::setInputRects(std::vector<Rect> rects) {
    if (rects != panel_->inputRects()) panel_->setInputRects(std::move(rects));
}

void IslandPanel::sendEvent(const PanelEvent& event) {
    if (event.button != 1) return;
    const bool press = event.kind == PanelEvent::Kind::press;
    const bool release = event.kind == PanelEvent::Kind::release;
    if (!press && !release) return;
    if (press) {
        // A press on a transparent part of the panel lets the pointer through from now on.
        if (!view_.hits(event.location)) {
            setInputRects({});
            return;
        }
        view_.press(event.location);
    } else {
        view_.release(event.location);
    }
}

}  // namespace ovra
