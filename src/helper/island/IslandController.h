#pragma once

#include <memory>
#include <optional>

#include "helper/island/IslandPanel.h"
#include "helper/island/IslandView.h"
#include "helper/island/IslandViewModel.h"
#include "platform/DisplayServices.h"
#include "platform/ScreenSpace.h"
#include "platform/Subscription.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// Builds and places the island's panel on the first screen, shows it with a fade, opens the
// island when the pointer rests on it and closes it when a hover-opened island is left or a
// click lands elsewhere, follows screen changes and applies click-through. Main thread only.
class IslandController {
public:
    static constexpr Clock::duration hoverDelay = std::chrono::milliseconds(600);
    static constexpr std::chrono::milliseconds fadeIn{250};
    // The panel is mapped or unmapped at most once per interval: a flood of visibility toggles
    // ends with the newest one applied within it, instead of queueing window work for each.
    static constexpr std::chrono::milliseconds minToggleInterval{32};

    IslandController(DisplayServices& display, Scheduler& main);
    ~IslandController();
    IslandController(const IslandController&) = delete;
    IslandController& operator=(const IslandController&) = delete;

    // The first screen (the primary); absent when the display has none.
    static std::optional<ScreenInfo> targetScreen(const Screens& screens);

    IslandViewModel& model() { return *model_; }
    IslandView& view() { return *view_; }
    IslandPanel& panel() { return *panel_; }
    // What was asked last; the panel follows within minToggleInterval.
    bool isVisible() const { return isVisible_; }

    void show();
    // The hide step: closes the island, stops watching the pointer and orders the panel out.
    void hide();
    void stopMonitors();
    // Which rectangles take the pointer: the island's while it is shown and not click-through,
    // none otherwise. The input shape follows the island exactly, so a pointer position is not
    // needed; `inside` is accepted for callers that know it.
    void updateInteractivity(std::optional<bool> inside = std::nullopt);
    void relayout();

private:
    void settleSoon();
    void settle();
    void showPanel();
    void hidePanel();
    void cancelHover();
    void startMonitors();
    void handle(const PointerEvent& event);
    void display();
    void settlePolling();
    template <class Body>
    WorkItemRef later(Clock::duration delay, Body body);

    DisplayServices& display_;
    Scheduler& main_;
    std::unique_ptr<IslandViewModel> model_;
    std::unique_ptr<IslandView> view_;
    std::unique_ptr<IslandPanel> panel_;

    std::optional<Subscription> monitor_;
    Subscription polling_;
    WorkItemRef hoverOpen_;
    WorkItemRef hoverClose_;
    Subscription screenObserver_;
    IslandViewModel::Subscription clickThroughObserver_;
    bool isVisible_ = false;
    bool shown_ = false;  // the panel's state
    std::optional<Clock::time_point> lastToggle_;
    WorkItemRef settleTimer_;
    bool displayQueued_ = false;
    AliveToken alive_;
};

}  // namespace ovra
