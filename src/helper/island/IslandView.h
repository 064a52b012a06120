#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionPresentation.h"
#include "core/MeetingMicrophone.h"
#include "helper/island/IslandShape.h"
#include "helper/island/IslandViewModel.h"
#include "helper/island/SpringValue.h"
#include "platform/DisplayList.h"
#include "platform/TextMeasurer.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"

namespace ovra {

// What the header's small parts look like for a state.
struct CapsuleLook {
    std::string_view symbol;
    Color foreground;
    Color fill;
};
CapsuleLook capsuleLook(MeetingMicrophone microphone);
Color statusDotColor(IslandStatus status);

// The opened island's content below the header (its controls and caption cards), drawn by
// another view into the island's list. `area` is in panel points, y down, inside the island's
// horizontal inset; regions it adds to the list come back through press and release.
struct IslandOpenedContent {
    std::function<void(DisplayList& list, const Rect& area)> draw;
    std::function<bool(std::string_view region)> press;
    std::function<bool(std::optional<std::string_view> region)> release;
};

// The island as a display list: the outline on black, the header (status dot, running time,
// microphone capsule or labels, translated-speech indicator) and, closed, the caption strip
// that keeps the newest words in view. It animates only while something moves: springs when
// opening, closing and resizing, the strip's tail shift, the recording dot's breathing and the
// clock's once-a-second tick. Main thread only.
class IslandView {
public:
    static constexpr Clock::duration frameInterval = std::chrono::milliseconds(16);
    // A caption sliding along its row is followed at 20 frames a second: while captions stream
    // the slide runs all the time, and that is where the frames would go.
    static constexpr Clock::duration tailFrameInterval = std::chrono::milliseconds(50);
    // The breathing dot is small and slow: 10 frames a second are smooth enough, and they
    // also carry the clock's tick.
    static constexpr Clock::duration pulseInterval = std::chrono::milliseconds(100);
    static constexpr Clock::duration pulsePeriod = std::chrono::milliseconds(800);
    static constexpr Clock::duration tailShift = std::chrono::milliseconds(120);
    static constexpr double shadowRadius = 6;

    IslandView(IslandViewModel& model, TextMeasurer& text, Scheduler& main);
    ~IslandView();
    IslandView(const IslandView&) = delete;
    IslandView& operator=(const IslandView&) = delete;

    // The panel's content size in points; the island hangs centred from its top.
    void setPanelSize(Size size);
    Size panelSize() const { return panelSize_; }

    // The island at its target size, panel points, y down.
    Rect islandRect() const;

    // Draws the state at the scheduler's current time. damage() then tells what changed since
    // the previous draw (absent: everything).
    DisplayList draw();
    std::optional<Rect> damage() const { return damage_; }

    // Called when the view wants to be drawn again (a change, an animation frame, a tick); the
    // owner coalesces and calls draw().
    std::function<void()> onNeedsDisplay;
    // Called from an animation frame or tick when set, to draw at once (the frame's timer is a
    // main-loop step of its own); otherwise frames go through onNeedsDisplay.
    std::function<void()> onFrame;
    bool needsDisplay() const { return needsDisplay_; }
    // A change the view cannot see (the opened content moved).
    void setNeedsDisplay();

    IslandOpenedContent opened;

    // A primary-button press or release on the panel, panel points. A tap on the closed island
    // opens it; on the opened island regions go to the opened content.
    void press(Point location);
    void release(Point location);
    // A region of the last drawn list takes the pointer at this point.
    bool hits(Point location) const { return last_.hitTest(location) != nullptr; }

    // True while a frame timer runs (springs, tail shifts, fades, the breathing dot).
    bool isAnimating() const { return frameItem_ != nullptr; }
    // The damage of a frame that only slides captions: their strip.
    Rect stripRect() const { return stripRect_; }

private:
    struct Tail {
        std::string text;
        double fontSize = 0;
        double textWidth = 0;
        double shiftFrom = 0;
        double shiftTo = 0;
        Clock::time_point start{};
    };
    enum class Damage { none, header, strip, island };
    enum class Motion { none, tails, shape };

    void modelChanged(IslandProperty property);
    void request(Damage damage);
    void frameDue(Damage damage);
    void updateTargets(Clock::time_point now);
    Rect animatedRect(Clock::time_point now) const;
    Motion motion(Clock::time_point now) const;
    void scheduleFrames(Clock::time_point now);

    void drawHeader(DisplayList& list, const Rect& row, Clock::time_point now);
    double drawTrailing(DisplayList& list, const Rect& row);
    void drawStrip(DisplayList& list, const Rect& area, Clock::time_point now);
    double shiftOf(size_t index, const std::string& text, const Font& font, double width,
                   Clock::time_point now);
    double pulseOpacity(Clock::time_point now) const;
    Size textSize(const std::string& text, const Font& font);
    std::string elapsedText(Clock::time_point now) const;
    bool clockRuns() const;

    IslandViewModel& model_;
    TextMeasurer& text_;
    Scheduler& main_;
    IslandViewModel::Subscription subscription_;

    Size panelSize_;
    SpringValue width_, height_, topRadius_, bottomRadius_, inset_, shadow_;
    bool targetsSet_ = false;
    bool jumpNext_ = true;
    bool lastOpen_ = false;
    std::optional<Clock::time_point> openedAt_;
    std::optional<Clock::time_point> closedAt_;
    Clock::time_point pulseStart_{};
    bool pulsing_ = false;

    std::vector<Tail> tails_;
    using MeasureKey = std::tuple<std::string, double, int, int, bool>;
    std::map<MeasureKey, Size> measured_;
    std::optional<Rect> lastBounds_;  // the island and its shadow as last drawn
    Rect leadingRect_;                // the dot and the clock as last drawn
    Rect stripRect_;                  // the caption strip as last drawn
    std::optional<Rect> damage_;
    Damage pending_ = Damage::island;
    bool fullNext_ = true;
    bool needsDisplay_ = false;
    DisplayList last_;
    std::string pressed_;

    WorkItemRef frameItem_;
    WorkItemRef tickItem_;
    AliveToken alive_;
};

}  // namespace ovra
