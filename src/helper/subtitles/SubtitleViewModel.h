/*
 * Holds the subtitle bar's state and tells listeners when it changes. Setters and both apply()
 * overloads go through publish(), which compares, stores and then calls `onPublished`. The button
 * methods also call `onLocalChange` and `onAction`, in that order, after the new value is stored.
 * Placement, preferred display, arming and the two deadlines change without a redraw call, so
 * whoever changes them has to act on it.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/CaptionEnums.h"
#include "core/CaptionSnapshot.h"
#include "core/EchoGuard.h"
#include "core/IslandAction.h"
#include "core/SubtitleAlignment.h"
#include "core/SubtitleConfig.h"
#include "core/SubtitleContent.h"
#include "core/SubtitlePlacement.h"
#include "core/SubtitleWidth.h"
#include "core/UILocale.h"
#include "runtime/Scheduler.h"

namespace ovra {

// What the bar shows.
enum class SubtitleVisibleContent { none, paused, preview, toast, text };

// A setting the user changed on the bar itself.
enum class SubtitleLocalChange { display, fontScale, backdrop, lock, alignment };

// Which settings a configuration changed.
struct SubtitleConfigDelta {
    bool fontScaleChanged = false;
    bool placementChanged = false;
    // Set only when the configuration names a display and it differs from the stored one; an
    // absent id is no change.
    bool preferredDisplayChanged = false;
    // At most one of this and becameUnlocked is true, as both come from a single real change of
    // the lock.
    bool becameLocked = false;
    bool becameUnlocked = false;
    bool backdropChanged = false;
    // Stays false when the incoming mode was dismissed as an echo of the one the user just left.
    bool displayChanged = false;
    // Copied from the configuration as it is: a request rather than a difference, so it can be
    // true when nothing else changed.
    bool preview = false;
    bool alignmentChanged = false;
    bool maxLinesChanged = false;
    bool widthChanged = false;
    bool backdropOpacityChanged = false;

    // Comparing with a default-constructed delta tells whether there is anything to act on.
    bool operator==(const SubtitleConfigDelta&) const = default;
};

// The state of the bottom subtitle bar. Views draw from the published values; every published
// write that changes something calls `onPublished` at once, so a view can redraw. Main thread.
class SubtitleViewModel {
public:
    using TimePoint = Clock::time_point;
    // How long a display mode chosen here holds out against snapshots that carry another one.
    static constexpr std::chrono::milliseconds displayGuardWindow{1500};
    // lock() adds this to the current time to get `toastUntil`.
    static constexpr std::chrono::milliseconds toastDuration{2500};

    SubtitleViewModel();

    // Published.
    const CaptionSnapshot& snapshot() const { return snapshot_; }
    IslandDisplay display() const { return display_; }
    bool backdrop() const { return backdrop_; }
    bool locked() const { return locked_; }
    double fontScale() const { return fontScale_; }
    SubtitleAlignment alignment() const { return alignment_; }
    int64_t maxLines() const { return maxLines_; }
    SubtitleWidth width() const { return width_; }
    double backdropOpacity() const { return backdropOpacity_; }
    double textWidth() const { return textWidth_; }
    bool barVisible() const { return barVisible_; }
    double barWidth() const { return barWidth_; }
    double barTopInset() const { return barTopInset_; }
    bool contentShowing() const { return contentShowing_; }
    SubtitleVisibleContent visibleContent() const { return visibleContent_; }
    UILocale locale() const { return locale_; }

    // Written by the controller; each publishes only a real change.
    void setTextWidth(double value) { publish(textWidth_, value); }
    void setBarVisible(bool value) { publish(barVisible_, value); }
    void setBarWidth(double value) { publish(barWidth_, value); }
    void setBarTopInset(double value) { publish(barTopInset_, value); }
    void setContentShowing(bool value) { publish(contentShowing_, value); }
    void setVisibleContent(SubtitleVisibleContent value) { publish(visibleContent_, value); }
    void setLocale(UILocale value) { publish(locale_, value); }
    // Leaves the local display note alone, so the value set here gets no protection from the next
    // snapshot.
    void setDisplay(IslandDisplay value) { publish(display_, value); }

    // Not published.
    bool armed = false;
    // Not written by this class; of the two deadlines it sets only `toastUntil`, in lock().
    std::optional<TimePoint> previewUntil;
    std::optional<TimePoint> toastUntil;
    // A change here does not reach `onPublished`; after a configuration, look at placementChanged.
    const SubtitlePlacement& placement() const { return placement_; }
    std::optional<uint32_t> preferredDisplayId() const { return preferredDisplayId_; }
    std::function<void(const IslandAction&)> onAction;
    std::function<void(SubtitleLocalChange)> onLocalChange;
    // Runs synchronously inside the write, once per changed field, so a configuration with three
    // new published values calls it three times and the earlier calls see the later fields still
    // old.
    std::function<void()> onPublished;
    std::function<TimePoint()> now;

    double barTargetWidth() const;
    SubtitlePhase phase() const;

    void apply(const CaptionSnapshot& snapshot);
    // The result lists what was accepted, not what was asked for: values that are equal or stale
    // leave their flag false.
    SubtitleConfigDelta apply(const SubtitleConfig& config, std::optional<IslandDisplay> display);
    // A display mode picked on the island; the island already told the application.
    void applyLocalDisplay(IslandDisplay display);

    // The hover bar's buttons.
    void pickDisplay(IslandDisplay display);
    void stepFont(int step);
    void toggleBackdrop();
    void cycleAlignment();
    void lock();

    // After a drag or a reset; the controller reports it itself.
    void setPlacementLocally(const SubtitlePlacement& placement);

private:
    // The latest display choice. Snapshots are checked against `display`, configurations against
    // `previous`.
    struct LocalDisplay {
        IslandDisplay display;
        // Equals `display` when the choice came from a configuration, since there is then no left
        // mode to watch for.
        IslandDisplay previous;
        TimePoint at;
    };

    // The field is stored before the callback, so a view that redraws at once reads the new value.
    // Doubles are compared exactly; callers that want a tolerance apply it first.
    template <typename T>
    void publish(T& field, const T& value) {
        if (field == value) return;
        field = value;
        published();
    }
    void published() {
        if (onPublished) onPublished();
    }
    // Called after the field is stored, so a listener can read the new value from the model.
    void signal(SubtitleLocalChange change) {
        if (onLocalChange) onLocalChange(change);
    }
    void send(const IslandAction& action) {
        if (onAction) onAction(action);
    }
    bool localDisplayFresh(TimePoint t) const;

    CaptionSnapshot snapshot_;
    IslandDisplay display_ = IslandDisplay::bilingual;
    bool backdrop_ = false;
    bool locked_ = false;
    double fontScale_ = 1.0;
    SubtitleAlignment alignment_ = SubtitleAlignment::center;
    int64_t maxLines_ = SubtitleConfig::defaultMaxLines;
    SubtitleWidth width_ = SubtitleWidth::standard;
    double backdropOpacity_ = SubtitleConfig::defaultBackdropOpacity;
    double textWidth_ = 600;
    bool barVisible_ = false;
    double barWidth_ = 460;
    double barTopInset_ = 8;
    bool contentShowing_ = false;
    SubtitleVisibleContent visibleContent_ = SubtitleVisibleContent::none;
    UILocale locale_ = UILocale::zhHans;

    SubtitlePlacement placement_;
    std::optional<uint32_t> preferredDisplayId_;
    // Empty until a mode is chosen, and again once a snapshot is allowed to set the display.
    std::optional<LocalDisplay> localDisplay_;
    // One guard for each setting besides the display that can be changed locally. Line count,
    // width and plate opacity have no local control here and so need none.
    EchoGuard<double> fontGuard_;
    EchoGuard<bool> backdropGuard_;
    EchoGuard<bool> lockedGuard_;
    EchoGuard<SubtitlePlacement> placementGuard_;
    EchoGuard<SubtitleAlignment> alignmentGuard_;
};

}  // namespace ovra
