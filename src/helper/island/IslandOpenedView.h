#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/island/IslandControls.h"
#include "helper/island/IslandViewModel.h"
#include "platform/DisplayList.h"
#include "platform/TextMeasurer.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// The resolved value of one of the island's named colours.
Color islandColor(IslandColor color);
Color islandColor(const IslandTint& tint);

// The opened island below its header: the control row and the caption cards. It draws into the
// island's display list and handles clicks on its own hit regions ("pause", "stop",
// "display.translation", "star.<row id>", …). Main thread only.
class IslandOpenedView {
public:
    static constexpr Clock::duration animation = std::chrono::milliseconds(200);

    IslandOpenedView(IslandViewModel& model, TextMeasurer& text, Scheduler& main);
    ~IslandOpenedView();
    IslandOpenedView(const IslandOpenedView&) = delete;
    IslandOpenedView& operator=(const IslandOpenedView&) = delete;

    // Draws into `list` inside `area` (panel points, y down; the island's horizontal inset is
    // already taken off) and adds the hit regions of the controls and stars.
    void draw(DisplayList& list, const Rect& area);

    // Pointer on a hit region of this view; false when the region is not one of ours. A click
    // acts on release over the region it was pressed on.
    bool press(std::string_view region);
    bool release(std::optional<std::string_view> region);

    // Asks for a redraw while something moves; the owner draws again.
    std::function<void()> onNeedsDisplay;

    // The scroll offset last drawn (0: the first card at the top).
    double scrollOffset() const { return drawnOffset_; }

private:
    struct Motion {
        Clock::time_point start;
        double from = 0;
    };
    // A card whose row left the snapshot, fading out where it was last drawn.
    struct Departing {
        CaptionRow row;
        double top;  // in the list, from its first card
        double height;
        Clock::time_point start;
    };

    void modelChanged(IslandProperty property);
    void drawControls(DisplayList& list, const Rect& row, const std::vector<IslandControl>& cs);
    void drawPicker(DisplayList& list, Point origin, double rowHeight);
    Size controlSize(const IslandControl& c);
    Size pickerSize();
    void drawCards(DisplayList& list, const Rect& area);
    double cardHeight(const CaptionRow& row, double width);
    void drawCard(DisplayList& list, const CaptionRow& row, const Rect& rect, double progress);
    void act(const std::string& region);
    bool owns(std::string_view region) const;
    double progress(Clock::time_point start) const;
    void keepAnimating();

    IslandViewModel& model_;
    TextMeasurer& text_;
    Scheduler& main_;
    IslandViewModel::Subscription subscription_;

    std::vector<CaptionRow> rows_;
    std::map<std::string, std::pair<double, double>> drawnCards_;  // id -> top, height
    std::vector<Departing> departing_;
    bool shown_ = false;  // the card list has been drawn since the island opened
    std::optional<Motion> scroll_;
    double drawnOffset_ = 0;
    std::map<std::string, Clock::time_point> appearing_;
    std::map<std::string, Clock::time_point> highlightChanged_;
    std::set<std::string> lastHighlighted_;
    std::string pressed_;
    WorkItemRef tick_;
    bool animatingNow_ = false;
    AliveToken alive_;
};

}  // namespace ovra
