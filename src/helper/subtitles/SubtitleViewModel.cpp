/*
 * Reconciles the subtitle bar's settings between incoming snapshots and configurations on one side
 * and the user's own changes on the other. A button press notes the old value, updates the field,
 * signals the change and sends an action. Incoming values are checked against those notes, so a
 * message that still carries the old value does not undo a fresh choice. The display mode has a
 * timed note of its own, which both apply() overloads consult.
 */
#include "helper/subtitles/SubtitleViewModel.h"

#include <algorithm>
#include <cmath>

#include "core/Rounding.h"
#include "core/SubtitleMetrics.h"

namespace ovra {

// `now` can be replaced but must stay callable: unlike the other callbacks, it is invoked without
// a test for empty.
SubtitleViewModel::SubtitleViewModel()
    : now([] { return Clock::now(); }), snapshot_(CaptionSnapshot::empty()) {}

double SubtitleViewModel::barTargetWidth() const {
    return SubtitleMetrics::barWidth(snapshot_.isMeeting(), locale_);
}

SubtitlePhase SubtitleViewModel::phase() const {
    return SubtitleContent::phase(armed, snapshot_.status, snapshot_.isMeeting());
}

// The window's end is excluded: 1499 ms after the choice it is still fresh, at 1500 ms it is not.
bool SubtitleViewModel::localDisplayFresh(TimePoint t) const {
    return localDisplay_ && t - localDisplay_->at < displayGuardWindow;
}

void SubtitleViewModel::apply(const CaptionSnapshot& snapshot) {
    snapshot_ = snapshot;
    published();
    // A display picked here a moment ago outlives snapshots that still carry the old one.
    if (localDisplayFresh(now()) && snapshot.display != localDisplay_->display) return;
    // Reached when the snapshot agrees with the local choice or the window has run out. A
    // differing mode 1000 ms after a pick is ignored; the same one at 1500 ms is taken.
    localDisplay_.reset();
    publish(display_, snapshot.display);
}

// Takes each setting that is present, different and, where it has a guard, not stale. Absent
// settings keep their value.
SubtitleConfigDelta SubtitleViewModel::apply(const SubtitleConfig& config,
                                             std::optional<IslandDisplay> display) {
    const TimePoint t = now();
    SubtitleConfigDelta delta;
    if (config.fontScale) {
        // Rounded before the comparison, so 1.204 against a current 1.2 is no change.
        const double r = Rounding::round(*config.fontScale, 2);
        if (r != fontScale_ && !fontGuard_.isStale(r, t)) {
            publish(fontScale_, r);
            // Accepting a new value drops the noted old ones, so they no longer count against a
            // later configuration.
            fontGuard_.stale.clear();
            delta.fontScaleChanged = true;
        }
    }
    if (config.backdrop && *config.backdrop != backdrop_ &&
        !backdropGuard_.isStale(*config.backdrop, t)) {
        publish(backdrop_, *config.backdrop);
        backdropGuard_.stale.clear();
        delta.backdropChanged = true;
    }
    if (config.locked && *config.locked != locked_ && !lockedGuard_.isStale(*config.locked, t)) {
        publish(locked_, *config.locked);
        lockedGuard_.stale.clear();
        if (locked_) {
            // Locking takes the hover bar away; unlike lock(), this path sets no toastUntil.
            publish(barVisible_, false);
            delta.becameLocked = true;
        } else {
            delta.becameUnlocked = true;
        }
    }
    if (config.alignment && *config.alignment != alignment_ &&
        !alignmentGuard_.isStale(*config.alignment, t)) {
        publish(alignment_, *config.alignment);
        alignmentGuard_.stale.clear();
        delta.alignmentChanged = true;
    }
    if (config.maxLines && *config.maxLines != maxLines_) {
        publish(maxLines_, *config.maxLines);
        delta.maxLinesChanged = true;
    }
    if (config.width && *config.width != width_) {
        publish(width_, *config.width);
        delta.widthChanged = true;
    }
    // Differences up to 0.001 are ignored: 0.6 followed by 0.6005 causes no redraw.
    if (config.backdropOpacity && std::abs(*config.backdropOpacity - backdropOpacity_) > 0.001) {
        publish(backdropOpacity_, *config.backdropOpacity);
        delta.backdropOpacityChanged = true;
    }
    if (config.placement && *config.placement != placement_ &&
        !placementGuard_.isStale(*config.placement, t)) {
        // Written without publish(), so the caller learns of the move only through the delta.
        placement_ = *config.placement;
        placementGuard_.stale.clear();
        delta.placementChanged = true;
    }
    if (config.preferredDisplayId && preferredDisplayId_ != config.preferredDisplayId) {
        preferredDisplayId_ = config.preferredDisplayId;
        delta.preferredDisplayChanged = true;
    }
    if (display && *display != display_) {
        // The mode the user just left on the bar is an echo; any other mode is a new choice.
        const bool echo = localDisplayFresh(t) && localDisplay_->previous == *display;
        if (!echo) {
            // Starts the window against snapshots with the older mode. With `previous` equal to
            // the mode itself, no other mode is mistaken for an echo.
            localDisplay_ = LocalDisplay{*display, *display, t};
            publish(display_, *display);
            delta.displayChanged = true;
        }
    }
    delta.preview = config.preview;
    return delta;
}

void SubtitleViewModel::applyLocalDisplay(IslandDisplay display) {
    if (display == display_) return;
    // Must come before the publish, while display_ still holds the mode being left.
    localDisplay_ = LocalDisplay{display, display_, now()};
    publish(display_, display);
    signal(SubtitleLocalChange::display);
}

void SubtitleViewModel::pickDisplay(IslandDisplay display) {
    applyLocalDisplay(display);
    // Sent even when the mode was already showing and applyLocalDisplay() changed nothing.
    send(IslandAction::SetDisplay{display});
}

void SubtitleViewModel::stepFont(int step) {
    const auto range = SubtitleConfig::fontScaleRange;
    // Snaps to tenths: with a step size of 0.1, 1.23 goes to 1.33, then 13.3, 13 and finally 1.3.
    double target =
        Rounding::round((fontScale_ + step * SubtitleConfig::fontScaleStep) * 10, 0) / 10;
    target = std::clamp(target, range.lowerBound, range.upperBound);
    // At either end of the range the clamped target equals the current scale, so nothing is noted
    // or sent.
    if (std::abs(target - fontScale_) <= 0.001) return;
    fontGuard_.record(fontScale_, now());
    publish(fontScale_, target);
    signal(SubtitleLocalChange::fontScale);
    send(IslandAction::SubtitlesFontScaleChanged{target});
}

void SubtitleViewModel::toggleBackdrop() {
    // Noted before the flip; the action below then carries the new value.
    backdropGuard_.record(backdrop_, now());
    publish(backdrop_, !backdrop_);
    signal(SubtitleLocalChange::backdrop);
    send(IslandAction::SubtitlesBackdropChanged{backdrop_});
}

void SubtitleViewModel::cycleAlignment() {
    alignmentGuard_.record(alignment_, now());
    publish(alignment_, next(alignment_));
    signal(SubtitleLocalChange::alignment);
    send(IslandAction::SubtitlesAlignmentChanged{alignment_});
}

void SubtitleViewModel::lock() {
    if (locked_) return;
    const TimePoint t = now();
    // The early return above guarantees that the value being left is false.
    lockedGuard_.record(false, t);
    publish(locked_, true);
    // Set directly and followed by an unconditional published(), so listeners are called even if
    // the bar was already hidden.
    barVisible_ = false;
    published();
    toastUntil = t + toastDuration;
    signal(SubtitleLocalChange::lock);
    send(IslandAction::SubtitlesLockChanged{true});
}

void SubtitleViewModel::setPlacementLocally(const SubtitlePlacement& placement) {
    if (placement == placement_) return;
    placementGuard_.record(placement_, now());
    placement_ = placement;
}

}  // namespace ovra
