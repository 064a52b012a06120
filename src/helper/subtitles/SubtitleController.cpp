/*
 * Turns model state, pointer events, timers and screen changes into one panel's frame, input shape
 * and drawn content. State changes funnel into refreshContent(), which picks the content, arms the
 * next timer, shows or hides the panel and recomputes the rectangles, while relayout() settles the
 * frame. Drawing is separate: changes ask for it through setNeedsDisplay(), and display() builds
 * the list later on the main queue. The rectangles feed back into pointer handling, where zone()
 * decides when the hover bar comes and goes and updateInteractivity() shapes what the panel
 * accepts. While dragging_ is set relayout() does nothing, and finishDrag() settles the frame and
 * records the new placement.
 */
#include "helper/subtitles/SubtitleController.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "helper/subtitles/SubtitleView.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

using std::chrono::milliseconds;

// The fade keeps wall-clock-typed times; ours come from the main queue's clock. The epoch
// offset is the same both ways, so the conversion is exact.
SubtitleFade::Clock::time_point toFade(Clock::time_point t) {
    return SubtitleFade::Clock::time_point(
        std::chrono::duration_cast<SubtitleFade::Clock::duration>(t.time_since_epoch()));
}
Clock::time_point fromFade(SubtitleFade::Clock::time_point t) {
    // The smallest time point is a marker rather than a real time, so it is mapped to its
    // counterpart instead of being converted between clock units.
    if (t == SubtitleFade::Clock::time_point::min()) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(t.time_since_epoch()));
}

// Grows the rectangle on each side, so the size gains twice the margin: origin (10, 10) and size
// 100 x 20 grown by 8 give origin (2, 2) and size 116 x 36.
Rect grown(const Rect& r, double by) {
    return {{r.minX() - by, r.minY() - by}, {r.width() + 2 * by, r.height() + 2 * by}};
}

// Compares origin and size separately; a difference of exactly `by` still counts as equal.
bool differs(const Rect& a, const Rect& b, double by) {
    return std::abs(a.minX() - b.minX()) > by || std::abs(a.minY() - b.minY()) > by ||
           std::abs(a.width() - b.width()) > by || std::abs(a.height() - b.height()) > by;
}

const char* phaseName(SubtitlePhase phase) {
    switch (phase) {
        case SubtitlePhase::hidden:
            return "hidden";
        case SubtitlePhase::paused:
            return "paused";
        case SubtitlePhase::text:
            break;
    }
    return "text";
}

}  // namespace

SubtitleController::SubtitleController(Scheduler& main, DisplayServices& display)
    : main_(main), displayServices_(display), text_(display.text()) {
    main_.assertCurrent();
    // The model reads the scheduler's clock, so its deadlines, the fades and the timers here share
    // one notion of now.
    model_.now = [&main] { return main.now(); };

    // A provisional frame at font scale 1; relayout() replaces it before the panel is first shown.
    const double h = SubtitleMetrics(1.0, SubtitleConfig::defaultMaxLines).windowHeight();
    PanelOptions options;
    options.level = kSubtitlePanelLevel;
    options.frame = Rect{{0, 0}, {600, h}};
    options.name = "subtitles";
    panel_ = display.makePanel(options);
    panel_->setFrame(options.frame);
    panel_->setInputRects({});

    // The callbacks capture this, so they test the token first and do nothing if they are called
    // after the controller is gone.
    const auto alive = alive_.watch();
    model_.onAction = [this, alive](const IslandAction& action) {
        if (alive && onAction) onAction(action);
    };
    model_.onLocalChange = [this, alive](SubtitleLocalChange change) {
        if (alive) onLocalChange(change);
    };
    model_.onPublished = [this] { setNeedsDisplay(); };
    panel_->onEvent = [this, alive](const PanelEvent& event) {
        if (alive) handlePanelEvent(event);
    };
    screensSubscription_ = display.screens().observeChanges([this, alive] {
        if (!alive) return;
        // The frozen offset belongs to the window as it stood on the old screens, so the bar is
        // placed afresh.
        frozenBarOffsetY_.reset();
        relayout();
        refreshContent();
    });
}

SubtitleController::~SubtitleController() {
    for (auto* item : {&showItem_, &hideItem_, &deadlineItem_, &dragFinishItem_, &textFadeTick_,
                       &transitionTick_})
        cancel(*item);
}

Rect SubtitleController::panelFrame() const {
    return panel_->frame();
}

// Read anew on each call, so a layout never works from a screen list that has since changed.
std::vector<SubtitleScreen> SubtitleController::layoutScreens() const {
    std::vector<SubtitleScreen> out;
    for (const auto& s : displayServices_.screens().screens())
        out.push_back({s.displayID, s.frame, s.visibleFrame});
    return out;
}

// The first screen is the primary one.
std::optional<uint32_t> SubtitleController::mainDisplayId() const {
    const auto all = displayServices_.screens().screens();
    if (all.empty()) return std::nullopt;
    return all.front().displayID;
}

Point SubtitleController::mouseLocation() const {
    return displayServices_.pointer().location();
}

// The body is skipped once the controller is gone. A caller that keeps the returned item in a
// member clears that member first thing in the body, because a set item is read as still pending.
WorkItemRef SubtitleController::after(milliseconds delay, std::function<void()> body) {
    return main_.asyncAfter(delay, [alive = alive_.watch(), body = std::move(body)] {
        if (alive) body();
    });
}

// Accepts an empty item. The reset matters as much as the cancel: updatePolling() and
// handleMouse() take a set item to mean that a timer is waiting.
void SubtitleController::cancel(WorkItemRef& item) {
    if (item) item->cancel();
    item.reset();
}

void SubtitleController::onLocalChange(SubtitleLocalChange change) {
    switch (change) {
        case SubtitleLocalChange::display:
        case SubtitleLocalChange::backdrop:
        case SubtitleLocalChange::alignment:
            refreshContent();
            break;
        // The scale changes the window's size, so the frame is settled before the content is
        // measured; the changes above leave the frame alone.
        case SubtitleLocalChange::fontScale:
            relayout();
            refreshContent();
            break;
        // Monitoring stops first, so no waiting hover timer can bring the bar back, and the input
        // shape is emptied so that clicks pass through.
        case SubtitleLocalChange::lock:
            stopMonitors();
            refreshContent();
            acceptsMouse_ = false;
            panel_->setInputRects({});
            break;
    }
}

// Takes over a whole configuration, with defaults standing in for an absent one. The armed flag is
// stored before refreshContent(), because updateShown() reads it to decide whether the panel
// belongs on screen.
void SubtitleController::apply(bool armed, const std::optional<SubtitleConfig>& config,
                               std::optional<IslandDisplay> display) {
    const SubtitleConfig given = config.value_or(SubtitleConfig{});
    const SubtitleConfigDelta delta = model_.apply(given, display);
    const bool wasArmed = isArmed_;
    isArmed_ = armed;
    model_.armed = armed;
    if (armed && !wasArmed) loggedDisplays_ = false;
    // Live text already on screen shows the new settings by itself, so a preview starts only
    // without it, and never while paused.
    const bool showingText =
        model_.visibleContent() == SubtitleVisibleContent::text && model_.contentShowing();
    if (delta.preview && model_.phase() != SubtitlePhase::paused && !showingText)
        model_.previewUntil = model_.now() + previewDuration;
    // No refresh is asked of setBarVisible() because refreshContent() follows just below.
    if (delta.becameLocked) {
        stopMonitors();
        setBarVisible(false, false);
    }
    const bool wasShown = isShown_;
    refreshContent();
    // If the panel has just appeared, updateShown() has already laid it out and started the
    // monitors; if it is hidden, that happens when it next appears.
    if (!wasShown || !isShown_) return;
    if (delta.becameUnlocked) {
        startMonitors();
        relayout();
    } else if (delta.fontScaleChanged || delta.placementChanged || delta.preferredDisplayChanged ||
               delta.maxLinesChanged || delta.widthChanged) {
        relayout();
    }
}

void SubtitleController::setLocale(UILocale locale) {
    if (model_.locale() == locale) return;
    model_.setLocale(locale);
    if (isShown_) relayout();
    refreshContent();
}

// A locked bar stays hidden whatever is asked. Pass refresh as false from code that
// refreshContent() itself runs, such as updateShown(), or from a caller about to refresh;
// otherwise the refresh would nest or run twice.
void SubtitleController::setBarVisible(bool visible, bool refresh) {
    const bool shown = visible && !model_.locked();
    model_.setBarVisible(shown);
    if (!shown) {
        frozenBarOffsetY_.reset();
        cancel(showItem_);
        cancel(hideItem_);
        updatePolling();
    }
    if (refresh) refreshContent();
}

// A preview outlives its end time while the hover bar is visible or a drag is running, so it does
// not vanish under the pointer. With an end at 5000 ms, a check at 5000 ms is already past it and
// depends on those two.
bool SubtitleController::previewActive(TimePoint t) const {
    if (!model_.previewUntil) return false;
    if (t < *model_.previewUntil) return true;
    return model_.barVisible() || dragging_;
}

std::optional<SubtitleLines> SubtitleController::currentLines() const {
    return SubtitleContent::lines(model_.snapshot().rows, model_.display());
}

void SubtitleController::refreshContent() {
    const TimePoint t = model_.now();
    // Expired toasts and previews are dropped before anything is chosen, so the rest of the method
    // can treat a set value as still in force.
    if (model_.toastUntil && t >= *model_.toastUntil) model_.toastUntil.reset();
    if (model_.previewUntil && !previewActive(t)) model_.previewUntil.reset();
    const SubtitlePhase phase = model_.phase();
    const auto lines = currentLines();
    // Phase, display mode and caption lines together identify what could be read on screen; a
    // change in one of them gives the fade a new signature.
    std::string signature = std::string(phaseName(phase)) + "|" +
                            std::string(rawValue(model_.display())) + "|" +
                            (lines ? lines->signature() : std::string());
    fade_.note(signature, toFade(t));

    SubtitleVisibleContent content;
    bool showing;
    // The order is the precedence: a toast covers live text, text covers a preview, and a pause
    // does too. The text phase without lines falls through to the last branch, which shows a
    // preview or nothing.
    if (model_.toastUntil) {
        content = SubtitleVisibleContent::toast;
        showing = true;
    } else if (phase == SubtitlePhase::text && lines) {
        content = SubtitleVisibleContent::text;
        showing = fade_.isShowing(toFade(t), model_.barVisible());
    } else if (phase == SubtitlePhase::paused) {
        content = SubtitleVisibleContent::paused;
        showing = true;
    } else {
        showing = previewActive(t);
        content = showing ? SubtitleVisibleContent::preview : SubtitleVisibleContent::none;
    }
    const bool wasText = model_.visibleContent() == SubtitleVisibleContent::text;
    model_.setVisibleContent(content);
    model_.setContentShowing(showing);
    if (content != SubtitleVisibleContent::text || !wasText) {
        // Text that appears in place of other content shows at once.
        cancel(textFadeTick_);
        textFade_.reset();
        textOpacity_ = showing ? 1 : 0;
    } else {
        // Text that stays text fades between shown and hidden, for instance when its time runs out
        // or the hover bar brings it back.
        animateTextOpacity();
    }
    // The order counts: updateShown() may move the window or hide the bar, the rectangles are
    // derived from that result, and the input shape is derived from the rectangles.
    scheduleDeadline(content, showing, t);
    updateShown();
    recomputeRects();
    updateInteractivity(std::nullopt);
}

// Keeps a single timer for the nearest moment at which the content can change by itself. Each
// refresh replaces it, so with text ending in 3200 ms and a preview in 5000 ms the timer is set
// for 3210 ms, and the refresh it runs arms the next one.
void SubtitleController::scheduleDeadline(SubtitleVisibleContent content, bool showing,
                                          TimePoint now) {
    cancel(deadlineItem_);
    std::optional<TimePoint> earliest;
    auto consider = [&](TimePoint candidate) {
        if (!earliest || candidate < *earliest) earliest = candidate;
    };
    // While the bar is visible no text deadline is set; hiding the bar with a refresh comes back
    // here and sets one.
    if (content == SubtitleVisibleContent::text && showing && !model_.barVisible())
        consider(fromFade(fade_.deadline()));
    // A preview kept past its end by the bar or a drag must not count, or the timer would fire
    // every 10 ms until they were gone.
    if (model_.previewUntil && *model_.previewUntil > now) consider(*model_.previewUntil);
    if (model_.toastUntil) consider(*model_.toastUntil);
    if (!earliest) return;
    // The extra 10 ms and the rounding up make the timer fire after the deadline, not just before
    // it. With 3.2 ms left the delay is 13.2 ms, rounded to 14; an overdue deadline waits 10 ms.
    const auto delay =
        std::max<Clock::duration>(*earliest - now + milliseconds(10), milliseconds(10));
    deadlineItem_ = after(std::chrono::ceil<milliseconds>(delay), [this] { refreshContent(); });
}

// The panel is on screen while armed or while a preview lasts, so a preview can be seen without
// arming. Repeated calls in the same state change nothing.
void SubtitleController::updateShown() {
    if (!isArmed_ && !previewActive(model_.now())) {
        if (isShown_) {
            isShown_ = false;
            setBarVisible(false, false);
            stopMonitors();
            acceptsMouse_ = false;
            panel_->setInputRects({});
            panel_->orderOut();
        }
        return;
    }
    if (isShown_) return;
    // Set before relayout(), because updateInteractivity() refuses the pointer while the panel
    // counts as hidden.
    isShown_ = true;
    relayout();
    display();  // the first frame is drawn before the panel shows
    // Alpha goes to zero before the panel is ordered front, so it does not flash at full strength
    // ahead of its fade.
    if (fadeInDuration.count() > 0) {
        panel_->setAlpha(0);
        panel_->orderFront();
        panel_->fadeTo(1, fadeInDuration);
    } else {
        panel_->setAlpha(1);
        panel_->orderFront();
    }
    if (!model_.locked()) startMonitors();
    logDisplaysOnce();
}

// Writes one line per arming: apply() clears the flag when armed turns from false to true. A
// preview shown while unarmed logs nothing.
void SubtitleController::logDisplaysOnce() {
    if (!isArmed_ || loggedDisplays_) return;
    loggedDisplays_ = true;
    auto id = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("nil"); };
    std::string screens;
    for (const auto& s : layoutScreens()) {
        if (!screens.empty()) screens += ",";
        screens += std::to_string(s.id);
    }
    Log::info("[subtitles] preferred=" + id(model_.preferredDisplayId()) +
              " main=" + id(mainDisplayId()) + " screens=[" + screens + "] on=" +
              id(currentScreen_ ? std::optional<uint32_t>(currentScreen_->id) : std::nullopt));
}

void SubtitleController::relayout() {
    // The pointer owns the frame during a drag; moving the window here would pull it from under
    // the press.
    if (dragging_) return;
    // Placement, preferred display and main display decide the screen. A recorded position gives
    // the anchor, otherwise the screen's default does, and clamping then fits it to the current
    // metrics and bar width. Without a usable screen the old frame stays.
    const auto resolved = SubtitleLayout::resolve(layoutScreens(), model_.placement(),
                                                  model_.preferredDisplayId(), mainDisplayId());
    if (!resolved) return;
    const SubtitleMetrics metrics(model_.fontScale(), model_.maxLines());
    const Point anchor = resolved->position
                             ? SubtitleLayout::anchor(*resolved->position, resolved->screen)
                             : SubtitleLayout::defaultAnchor(resolved->screen);
    const Point clamped =
        SubtitleLayout::clampAnchor(anchor, metrics, resolved->screen, model_.barTargetWidth());
    setFrame(clamped, resolved->screen, metrics);
    currentScreen_ = resolved->screen;
    recomputeRects();
    updateInteractivity(std::nullopt);
}

// The text width depends on the anchor, so it is worked out here for each new place. Small
// differences are ignored to avoid needless updates: a width going from 800 to 800.2 is not
// written to the model, and a frame moves only when an edge or size differs by more than 0.5.
void SubtitleController::setFrame(Point anchor, const SubtitleScreen& screen,
                                  const SubtitleMetrics& metrics) {
    const double tw = SubtitleLayout::effectiveTextWidth(anchor, screen, fraction(model_.width()));
    if (std::abs(tw - model_.textWidth()) > 0.25) model_.setTextWidth(tw);
    const Size size = SubtitleLayout::windowSize(metrics, tw, model_.barTargetWidth());
    const Rect frame = SubtitleLayout::windowFrame(anchor, size);
    if (differs(frame, panel_->frame(), 0.5)) {
        panel_->setFrame(frame);
        setNeedsDisplay();
    }
}

// Works back from the panel's actual frame rather than a stored anchor, so it also holds after a
// drag. Null rectangles mean nothing to hover over and no bar to press.
void SubtitleController::recomputeRects() {
    const auto content = model_.visibleContent();
    const SubtitleMetrics metrics(model_.fontScale(), model_.maxLines());
    const Size size =
        text_.blockSize(content, currentLines(), metrics, model_.textWidth(), model_.locale());
    const Rect window = panel_->frame();
    const Point anchor = SubtitleLayout::anchorFromWindowFrame(window);
    if (model_.contentShowing() && size.width != 0 && size.height != 0) {
        // Toasts and the paused notice are centred whatever alignment is configured.
        const bool textual =
            content == SubtitleVisibleContent::text || content == SubtitleVisibleContent::preview;
        const auto alignment = textual ? model_.alignment() : SubtitleAlignment::center;
        contentRect_ = SubtitleLayout::contentRect(anchor, size, alignment, model_.textWidth());
    } else {
        contentRect_ = Rect::null();
    }
    if (!model_.barVisible() || model_.locked()) {
        barRect_ = Rect::null();
        frozenBarOffsetY_.reset();
    } else {
        const Rect fresh =
            SubtitleLayout::barRect(anchor, contentRect_, window, model_.barTargetWidth());
        // The offset is kept from call to call while the bar is visible, so the bar can hold its
        // height as the caption block changes. Only the vertical place comes from it: with the
        // window's bottom at 100 and an offset of 90, the bar starts at 190, while its x and size
        // are fresh.
        const double offset = SubtitleLayout::frozenBarOffset(frozenBarOffsetY_, fresh, window);
        frozenBarOffsetY_ = offset;
        barRect_ = Rect{{fresh.minX(), window.minY() + offset}, fresh.size};
        if (std::abs(model_.barWidth() - barRect_.width()) > 0.5)
            model_.setBarWidth(barRect_.width());
        // Distance from the window's top edge down to the bar's: a window ending at 300 and a bar
        // ending at 280 give 20.
        const double inset = window.maxY() - barRect_.maxY();
        if (std::abs(model_.barTopInset() - inset) > 0.25) model_.setBarTopInset(inset);
    }
    interactiveRectLocal_ = SubtitleLayout::flippedLocalRect(barRect_, window);
}

// Pointer tracking.

void SubtitleController::startMonitors() {
    // Calling this again while already observing keeps the one subscription.
    if (pointerSubscription_) return;
    const auto alive = alive_.watch();
    pointerSubscription_ = displayServices_.pointer().observe([this, alive](const PointerEvent& e) {
        if (alive) handlePointer(e);
    });
}

// Dropping the hover timers with the subscription keeps a reveal already counting down from firing
// later. Polling goes on only if a window drag still needs it.
void SubtitleController::stopMonitors() {
    pointerSubscription_.reset();
    cancel(showItem_);
    cancel(hideItem_);
    updatePolling();
}

// Must run after each change to the two hover items or windowDrag_, or the polling token would be
// missing when needed or held for nothing.
void SubtitleController::updatePolling() {
    // Some pointer movements raise no event: poll only while a hover decision or a drag waits.
    const bool pending = showItem_ || hideItem_ || windowDrag_;
    if (pending && !pollToken_) pollToken_ = displayServices_.pointer().pollWhilePending();
    if (!pending) pollToken_.reset();
}

void SubtitleController::handlePointer(const PointerEvent& event) {
    using K = PointerEvent::Kind;
    if (event.kind == K::leftDown) leftButtonDown_ = true;
    if (event.kind == K::leftUp) leftButtonDown_ = false;
    // A global event's location is read when it is handled, not where it happened: the panel's
    // own events, exact while its press holds the pointer, lead the drag when they come.
    if (windowDrag_ && !windowDrag_->panelMotion && event.kind == K::moved)
        followDrag(event.location);
    // The release ends the window drag first. handleMouse() then sets the 120 ms finish check, and
    // dragReturned() finishes at once because the button is up, which cancels that check again.
    if (windowDrag_ && event.kind == K::leftUp) {
        windowDrag_.reset();
        updatePolling();
        handleMouse(event.kind);
        dragReturned();
        return;
    }
    handleMouse(event.kind);
}

void SubtitleController::handleMouse(PointerEvent::Kind kind) {
    using K = PointerEvent::Kind;
    if (kind == K::leftUp && dragging_) scheduleDragFinishCheck(finishAfterMouseUp);
    if (!isShown_ || model_.locked()) {
        updateInteractivity(std::nullopt);
        return;
    }
    const Point p = mouseLocation();
    if (kind == K::leftDown) updateInteractivity(p);
    // Being inside the zone cancels a pending hide, and being outside cancels a pending reveal, so
    // a brief crossing leaves the bar as it was.
    if (zone().contains(p)) {
        cancel(hideItem_);
        // A timer already waiting is not restarted, so steady movement cannot postpone the reveal:
        // with the default 150 ms it comes 150 ms after entry. The pointer's place is checked
        // again when it fires.
        if (!model_.barVisible() && !showItem_) {
            showItem_ = after(revealDelay, [this] {
                showItem_.reset();
                updatePolling();
                if (isShown_ && !model_.locked() && zone().contains(mouseLocation()))
                    setBarVisible(true, true);
            });
        }
    } else {
        cancel(showItem_);
        // The bar stays during a drag, since it carries the handle being held.
        if (model_.barVisible() && !hideItem_ && !dragging_) {
            hideItem_ = after(hideDelay, [this] {
                hideItem_.reset();
                updatePolling();
                if (!dragging_ && !zone().contains(mouseLocation())) setBarVisible(false, true);
            });
        }
    }
    updatePolling();
    updateInteractivity(p);
}

// With the bar visible the zone is the box around both text and bar, so crossing the gap between
// them does not start a hide. The margin also widens from 6 to 8, which keeps a pointer at the
// edge from flickering in and out.
Rect SubtitleController::zone() const {
    if (!model_.contentShowing() || contentRect_.isNull()) return Rect::null();
    if (model_.barVisible() && !barRect_.isNull())
        return grown(SubtitleView::unionOf(contentRect_, barRect_), 8);
    return grown(contentRect_, 6);
}

void SubtitleController::updateInteractivity(std::optional<Point>) {
    // The panel's input shape is the hover bar itself, so the pointer need not be over it for
    // the bar to take the press: everywhere else clicks reach the windows below.
    const bool accepts =
        dragging_ || (!model_.locked() && model_.barVisible() && !barRect_.isNull() && isShown_);
    // A bar that moved or changed size also counts as a change, so the input shape follows it.
    const bool changed = accepts != acceptsMouse_ ||
                         (accepts && (panel_->inputRects().empty() ||
                                      panel_->inputRects().front() != interactiveRectLocal_));
    acceptsMouse_ = accepts;
    if (!changed) return;
    if (accepts && !interactiveRectLocal_.isNull()) {
        panel_->setInputRects({interactiveRectLocal_});
    } else if (accepts) {
        // A drag keeps the panel accepting input even without a bar rectangle; the whole window,
        // in its own coordinates, then takes the pointer.
        const Rect f = panel_->frame();
        panel_->setInputRects({Rect{{0, 0}, f.size}});
    } else {
        panel_->setInputRects({});
    }
}

void SubtitleController::handlePanelEvent(const PanelEvent& event) {
    using K = PanelEvent::Kind;
    if (event.kind == K::motion && windowDrag_) {
        // From here on the panel's events lead this drag, and handlePointer() stops following
        // global moves.
        windowDrag_->panelMotion = true;
        followDrag(event.global);
        return;
    }
    // The last position is applied before the drag ends. If the global release arrives afterwards
    // it finds no window drag, and dragging_ is normally already cleared.
    if (event.kind == K::release && event.button == 1 && windowDrag_) {
        followDrag(event.global);
        windowDrag_.reset();
        leftButtonDown_ = false;
        updatePolling();
        dragReturned();
        return;
    }
    if (event.kind != K::press || event.button != 1) return;
    leftButtonDown_ = true;
    // Tests against the list last handed to the panel, so a press hits what is drawn, not a change
    // still waiting for display().
    const HitRegion* hit = content_.hitTest(event.location);
    if (hit == nullptr) return;
    if (hit->id == SubtitleView::Hit::dragHandle) {
        // The first click of the pair has begun and ended a drag without moving, so the second one
        // resets instead of dragging.
        if (event.clickCount == 2) {
            resetPosition();
            return;
        }
        dragBegan();
        windowDrag_ = WindowDrag{event.global, panel_->frame().origin, false};
        // Needed again here, because dragBegan() updated the polling before windowDrag_ was set.
        updatePolling();
        return;
    }
    SubtitleView::press(model_, hit->id);
}

// Measures from the press, not from the previous event, so rounding cannot add up. With the frame
// at (100, 50) and the press at (400, 60), a pointer at (430, 55) puts the frame at (130, 45).
void SubtitleController::followDrag(Point global) {
    if (!windowDrag_) return;
    Rect frame = panel_->frame();
    const Point origin{windowDrag_->startOrigin.x + global.x - windowDrag_->pressGlobal.x,
                       windowDrag_->startOrigin.y + global.y - windowDrag_->pressGlobal.y};
    if (origin == frame.origin) return;
    frame.origin = origin;
    panel_->setFrame(frame);
    windowDidMove();
}

void SubtitleController::windowDidMove() {
    if (dragging_) scheduleDragFinishCheck(finishRecheck);
}

void SubtitleController::dragBegan() {
    // Taken before the window moves; finishDrag() and resetPosition() measure the travel from it.
    dragStartOrigin_ = panel_->frame().origin;
    dragging_ = true;
    cancel(dragFinishItem_);
    cancel(hideItem_);
    updatePolling();
    updateInteractivity(std::nullopt);
}

void SubtitleController::dragReturned() {
    if (!dragging_) return;
    if (leftButtonDown_) {
        scheduleDragFinishCheck(finishRecheck);
    } else {
        finishDrag();
    }
}

// Keeps one check pending, each call replacing the last. While the button is down it rearms every
// 300 ms, so a drag still finishes if no other event ends it after the button flag clears.
void SubtitleController::scheduleDragFinishCheck(milliseconds delay) {
    cancel(dragFinishItem_);
    dragFinishItem_ = after(delay, [this] {
        dragFinishItem_.reset();
        if (!dragging_) return;
        if (leftButtonDown_) {
            scheduleDragFinishCheck(finishRecheck);
        } else {
            finishDrag();
        }
    });
}

// Stays marked as dragging until the new placement is in the model, so a relayout() arriving in
// between cannot send the window back to its old place. The action is reported after that.
void SubtitleController::finishDrag() {
    if (!dragging_) return;
    cancel(dragFinishItem_);
    windowDrag_.reset();
    updatePolling();
    const Rect frame = panel_->frame();
    const Point start = dragStartOrigin_.value_or(frame.origin);
    dragStartOrigin_.reset();
    auto stop = [this] {
        dragging_ = false;
        updateInteractivity(std::nullopt);
    };
    // Less than 2 units of travel counts as a click and records nothing: a shift of (1, 1) is
    // about 1.41 and is ignored, while (2, 0) is exactly 2 and counts as a move.
    if (std::hypot(frame.minX() - start.x, frame.minY() - start.y) < moveThreshold) return stop();
    const auto screens = layoutScreens();
    const Point anchor = SubtitleLayout::anchorFromWindowFrame(frame);
    const auto screen = SubtitleLayout::screenContaining(anchor, screens);
    if (!screen) return stop();
    const SubtitleMetrics metrics(model_.fontScale(), model_.maxLines());
    const Point clamped =
        SubtitleLayout::clampAnchor(anchor, metrics, *screen, model_.barTargetWidth());
    setFrame(clamped, *screen, metrics);
    currentScreen_ = screen;
    const SubtitlePosition position = SubtitleLayout::normalized(clamped, *screen);
    SubtitlePlacement placement = model_.placement();
    placement.record(screen->id, position);
    model_.setPlacementLocally(placement);
    dragging_ = false;
    if (onAction) onAction(IslandAction::SubtitlesMoved{screen->id, position.x, position.y});
    refreshContent();
}

void SubtitleController::resetPosition() {
    // A drag that has really moved wins over the reset. One that has not is dropped here, since
    // relayout() would do nothing while dragging_ is set.
    if (dragging_) {
        const Point start = dragStartOrigin_.value_or(panel_->frame().origin);
        const Point now = panel_->frame().origin;
        if (std::hypot(now.x - start.x, now.y - start.y) >= moveThreshold) return;
        cancel(dragFinishItem_);
        dragStartOrigin_.reset();
        windowDrag_.reset();
        dragging_ = false;
        updatePolling();
    }
    frozenBarOffsetY_.reset();
    const auto screens = layoutScreens();
    std::optional<uint32_t> id;
    if (currentScreen_) {
        id = currentScreen_->id;
    } else if (const auto resolved = SubtitleLayout::resolve(
                   screens, model_.placement(), model_.preferredDisplayId(), mainDisplayId())) {
        id = resolved->screen.id;
    }
    if (!id) return;
    const auto fallback =
        SubtitleLayout::fallbackDisplayId(screens, model_.preferredDisplayId(), mainDisplayId());
    SubtitlePlacement placement = model_.placement();
    // The flag is true when the reset display is not the one the layout would fall back to, or
    // when there is no fallback: display 2 with fallback 1 gives true, display 1 gives false.
    placement.reset(*id, !fallback || *fallback != *id);
    model_.setPlacementLocally(placement);
    if (onAction) onAction(IslandAction::SubtitlesPositionReset{*id, placement.lastDisplayId});
    relayout();
    refreshContent();
}

// Drawing: one redraw per batch of changes, on the main queue.

void SubtitleController::setNeedsDisplay() {
    if (displayPending_) return;
    displayPending_ = true;
    main_.async([this, alive = alive_.watch()] {
        if (alive) display();
    });
}

void SubtitleController::animateTextOpacity() {
    const double target = model_.contentShowing() ? 1 : 0;
    // A fade already heading for the target runs on undisturbed. A reversal starts from the
    // present opacity, so text at 0.4 on its way out climbs from 0.4 without a jump.
    if (textFade_ ? textFade_->to == target : textOpacity_ == target) return;
    textFade_ = TextFade{textOpacity_, target, main_.now(), target > 0 ? textFadeIn : textFadeOut};
    stepTextOpacity();
}

void SubtitleController::stepTextOpacity() {
    cancel(textFadeTick_);
    if (!textFade_) return;
    // Progress comes from elapsed time, so a late tick skips ahead instead of lengthening the
    // fade. Halfway through, both directions stand at 0.75: 1 - 0.5 * 0.5 when appearing and 1 -
    // 0.25 when fading from 1.
    const double t = std::chrono::duration<double>(main_.now() - textFade_->start).count() /
                     std::chrono::duration<double>(textFade_->duration).count();
    const double u = std::clamp(t, 0.0, 1.0);
    // Ease out when appearing, ease in when fading away.
    const double eased = textFade_->to > textFade_->from ? 1 - (1 - u) * (1 - u) : u * u;
    textOpacity_ = textFade_->from + (textFade_->to - textFade_->from) * eased;
    setNeedsDisplay();
    if (u >= 1) {
        // Lands on the exact target, which animateTextOpacity() later compares for equality.
        textOpacity_ = textFade_->to;
        textFade_.reset();
        return;
    }
    textFadeTick_ = after(milliseconds(16), [this] { stepTextOpacity(); });
}

void SubtitleController::Eased::aim(double target, Clock::time_point now, Clock::duration length) {
    if (!std::isfinite(target)) return;
    if (!placed) {
        from = to = target;
        placed = true;
        return;
    }
    // display() aims on each pass, so restarting for an unchanged target would keep the value from
    // ever arriving.
    if (target == to) return;
    // Must come first: at() reads the old target, start and duration that the next lines
    // overwrite.
    from = at(now);
    to = target;
    start = now;
    duration = length;
}

// Returns the exact target once the time is up, and never divides by a zero duration. Going from 0
// to 1 in 120 ms, it gives 0.125 at 30 ms and 0.5 at 60 ms.
double SubtitleController::Eased::at(Clock::time_point now) const {
    if (!moving(now) || duration <= Clock::duration::zero()) return to;
    const double u = std::clamp(std::chrono::duration<double>(now - start).count() /
                                    std::chrono::duration<double>(duration).count(),
                                0.0, 1.0);
    const double eased = u < 0.5 ? 2 * u * u : 1 - 2 * (1 - u) * (1 - u);
    return from + (to - from) * eased;
}

void SubtitleController::display() {
    // Cleared at the start, so a change made while drawing can queue another pass. After the
    // direct call in updateShown() a queued pass may still run; it sends nothing if the list is
    // unchanged.
    displayPending_ = false;
    const auto now = main_.now();
    barOpacity_.aim(model_.barVisible() && !model_.locked() ? 1 : 0, now, barFade);
    alignment_.aim(SubtitleView::alignmentPosition(model_.alignment()), now, alignmentMove);
    plateOpacity_.aim(model_.backdrop() ? model_.backdropOpacity() : 0, now, backdropFade);
    const SubtitleView::Transition transition{textOpacity_, barOpacity_.at(now), alignment_.at(now),
                                              plateOpacity_.at(now)};
    // Frames only while something moves.
    if (!transitionTick_ &&
        (barOpacity_.moving(now) || alignment_.moving(now) || plateOpacity_.moving(now))) {
        // One tick at a time; each pass arms the next while a value is still moving, and the chain
        // ends by itself.
        transitionTick_ = after(transitionFrame, [this] {
            transitionTick_.reset();
            setNeedsDisplay();
        });
    }
    Rect drawn = Rect::null();
    DisplayList list = SubtitleView::build(model_, panel_->frame().size, text_, transition, &drawn);
    if (list == content_) return;
    // Only what was or is now drawn is cleared, drawn and sent: the rest of the wide window
    // stays transparent.
    std::optional<Rect> damage;
    // The old and new drawn areas are joined so that what disappeared is cleared too. After a size
    // change the old area no longer fits the new window, so no damage is given.
    if (list.size == content_.size) {
        if (drawn.isNull())
            damage = contentDrawn_.isNull() ? Rect{} : contentDrawn_;
        else
            damage = contentDrawn_.isNull() ? drawn : SubtitleView::unionOf(drawn, contentDrawn_);
    }
    // Copied before the list is moved away, because the next comparison and hit testing both need
    // it.
    content_ = list;
    contentDrawn_ = drawn;
    panel_->setContent(std::move(list), damage);
}

}  // namespace ovra
