#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/Geometry.h"
#include "core/IslandAction.h"
#include "core/SubtitleConfig.h"
#include "core/SubtitleFade.h"
#include "core/SubtitleLayout.h"
#include "helper/subtitles/SubtitleSurface.h"
#include "helper/subtitles/SubtitleTextMeasurer.h"
#include "helper/subtitles/SubtitleViewModel.h"
#include "platform/DisplayList.h"
#include "platform/DisplayServices.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// Runs the bottom subtitle bar: when its click-through panel is on screen, what it shows and for
// how long, where it stands on which display, the hover bar, dragging and position reset. The
// panel takes the pointer only on the hover bar. Main thread only.
class SubtitleController final : public SubtitleSurface {
public:
    using TimePoint = SubtitleViewModel::TimePoint;

    static constexpr std::chrono::milliseconds previewDuration{5000};
    static constexpr std::chrono::milliseconds finishAfterMouseUp{120};
    static constexpr std::chrono::milliseconds finishRecheck{300};
    static constexpr double moveThreshold = 2;
    static constexpr std::chrono::milliseconds textFadeIn{150};
    static constexpr std::chrono::milliseconds textFadeOut{600};
    static constexpr std::chrono::milliseconds barFade{120};
    static constexpr std::chrono::milliseconds alignmentMove{150};
    static constexpr std::chrono::milliseconds backdropFade{150};
    static constexpr std::chrono::milliseconds transitionFrame{16};

    SubtitleController(Scheduler& main, DisplayServices& display);
    ~SubtitleController() override;
    SubtitleController(const SubtitleController&) = delete;
    SubtitleController& operator=(const SubtitleController&) = delete;

    SubtitleViewModel& model() { return model_; }
    const SubtitleViewModel& model() const { return model_; }

    void apply(bool armed, const std::optional<SubtitleConfig>& config,
               std::optional<IslandDisplay> display) override;
    void setLocale(UILocale locale) override;
    void refreshContent() override;
    void relayout() override;
    void applySnapshot(const CaptionSnapshot& snapshot) override { model_.apply(snapshot); }
    void applyLocalDisplay(IslandDisplay display) override { model_.applyLocalDisplay(display); }
    double barTargetWidth() const override { return model_.barTargetWidth(); }
    void setModelLocale(UILocale locale) override { model_.setLocale(locale); }
    void setModelDisplay(IslandDisplay display) override { model_.setDisplay(display); }
    void setBarVisible(bool visible, bool refresh);

    // Pointer tracking and dragging.
    void resetPosition();
    void dragBegan();
    void dragReturned();
    void finishDrag();

    bool isArmed() const { return isArmed_; }
    bool isShown() const override { return isShown_; }
    bool isDragging() const { return dragging_; }
    std::optional<SubtitleScreen> currentScreen() const { return currentScreen_; }
    const Rect& contentRect() const { return contentRect_; }
    const Rect& barRect() const { return barRect_; }
    Rect panelFrame() const;
    // What the panel shows now (the last list handed to it).
    const DisplayList& content() const { return content_; }

    std::chrono::milliseconds revealDelay{150};
    std::chrono::milliseconds hideDelay{1000};
    std::chrono::milliseconds fadeInDuration{200};

private:
    bool previewActive(TimePoint t) const;
    void scheduleDeadline(SubtitleVisibleContent content, bool showing, TimePoint now);
    void updateShown();
    void logDisplaysOnce();
    void setFrame(Point anchor, const SubtitleScreen& screen, const SubtitleMetrics& metrics);
    void recomputeRects();
    void onLocalChange(SubtitleLocalChange change);

    void startMonitors();
    void stopMonitors();
    void handlePointer(const PointerEvent& event);
    void handleMouse(PointerEvent::Kind kind);
    void handlePanelEvent(const PanelEvent& event);
    Rect zone() const;
    void updateInteractivity(std::optional<Point> p);
    void scheduleDragFinishCheck(std::chrono::milliseconds after);
    void windowDidMove();
    void followDrag(Point global);
    void cancel(WorkItemRef& item);
    void updatePolling();
    std::optional<SubtitleLines> currentLines() const;

    void setNeedsDisplay();
    void display();
    // The caption text fades in and out rather than blinking.
    void animateTextOpacity();
    void stepTextOpacity();

    std::vector<SubtitleScreen> layoutScreens() const;
    std::optional<uint32_t> mainDisplayId() const;
    Point mouseLocation() const;

    // Delayed work that does nothing once this controller is gone.
    WorkItemRef after(std::chrono::milliseconds delay, std::function<void()> body);

    Scheduler& main_;
    DisplayServices& displayServices_;
    AliveToken alive_;
    SubtitleViewModel model_;
    SubtitleTextMeasurer text_;
    std::unique_ptr<Panel> panel_;
    Rect interactiveRectLocal_ = Rect::null();
    DisplayList content_;
    Rect contentDrawn_ = Rect::null();  // what content_ draws
    bool displayPending_ = false;
    struct TextFade {
        double from;
        double to;
        Clock::time_point start;
        std::chrono::milliseconds duration;
    };
    double textOpacity_ = 0;
    std::optional<TextFade> textFade_;
    WorkItemRef textFadeTick_;
    // A drawn value easing in and out towards where the model puts it.
    struct Eased {
        double from = 0;
        double to = 0;
        Clock::time_point start{};
        Clock::duration duration{};
        bool placed = false;
        // Heads for `target` from where it is now; the first target is taken at once.
        void aim(double target, Clock::time_point now, Clock::duration length);
        double at(Clock::time_point now) const;
        bool moving(Clock::time_point now) const { return from != to && now < start + duration; }
    };
    // The hover bar's opacity, the block's place across its column, the plate's opacity.
    Eased barOpacity_, alignment_, plateOpacity_;
    WorkItemRef transitionTick_;

    bool isArmed_ = false;
    bool isShown_ = false;
    bool dragging_ = false;
    std::optional<SubtitleScreen> currentScreen_;
    Rect contentRect_ = Rect::null();
    Rect barRect_ = Rect::null();
    SubtitleFade fade_;
    Subscription pointerSubscription_;
    Subscription pollToken_;
    Subscription screensSubscription_;
    WorkItemRef showItem_;
    WorkItemRef hideItem_;
    WorkItemRef deadlineItem_;
    WorkItemRef dragFinishItem_;
    std::optional<Point> dragStartOrigin_;
    std::optional<double> frozenBarOffsetY_;
    bool loggedDisplays_ = false;
    bool acceptsMouse_ = false;

    // The window drag that the drag handle runs: where the press was and the frame's origin
    // then; it ends when the left button is released.
    struct WindowDrag {
        Point pressGlobal;
        Point startOrigin;
        bool panelMotion = false;
    };
    std::optional<WindowDrag> windowDrag_;
    bool leftButtonDown_ = false;
};

}  // namespace ovra
