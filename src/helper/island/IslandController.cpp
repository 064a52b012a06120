/*
 * Ties the island's model, view and panel together and drives them from show and hide requests,
 * pointer events and screen changes. `isVisible_` holds what was asked and `shown_` what the panel
 * does; `settleSoon` and `settle` bring the second in line with the first. `handle` turns pointer
 * events into delayed hover work, which checks the pointer again before it acts. Work put off
 * through `later` or the main queue carries a token and does nothing once the controller is gone.
 */
#include "helper/island/IslandController.h"

namespace ovra {

namespace {

IslandGeometry geometryOf(const std::optional<ScreenInfo>& screen) {
    // Linux screens have no camera housing.
    return IslandGeometry{screen ? screen->frame : Rect{}, false, {0, 0}};
}

}  // namespace

IslandController::IslandController(DisplayServices& display, Scheduler& main)
    : display_(display), main_(main) {
    const auto screen = targetScreen(display_.screens());
    // Each part is built from the one before it, and the members are declared in the same order,
    // so destruction runs panel, view, model.
    model_ = std::make_unique<IslandViewModel>(main_, geometryOf(screen));
    view_ = std::make_unique<IslandView>(*model_, display_.text(), main_);
    panel_ = std::make_unique<IslandPanel>(display_, *view_);
    panel_->setFrame(IslandPanel::frameFor(model_->geometry().screenFrame));

    const auto alive = alive_.watch();
    view_->onNeedsDisplay = [this, alive] {
        // Merges requests: three made before the queued step runs lead to one drawing.
        if (displayQueued_) return;
        displayQueued_ = true;
        main_.async([this, alive] {
            if (alive) this->display();
        });
    };
    view_->onFrame = [this] { this->display(); };
    model_->onOpenChanged = [this, alive] {
        if (alive) updateInteractivity();
    };
    // Applied after the new value is stored, as its own main-queue step.
    clickThroughObserver_ = model_->subscribe([this, alive](IslandProperty property) {
        if (property != IslandProperty::clickThrough) return;
        main_.async([this, alive] {
            if (alive) updateInteractivity();
        });
    });
    screenObserver_ = display_.screens().observeChanges([this, alive] {
        if (alive) relayout();
    });
}

IslandController::~IslandController() {
    if (hoverOpen_) hoverOpen_->cancel();
    if (hoverClose_) hoverClose_->cancel();
    if (settleTimer_) settleTimer_->cancel();
}

std::optional<ScreenInfo> IslandController::targetScreen(const Screens& screens) {
    auto all = screens.screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

// Hands the controller to `body` as an argument, so the bodies need no captures and run only while
// the token holds.
template <class Body>
WorkItemRef IslandController::later(Clock::duration delay, Body body) {
    return main_.asyncAfter(delay, [this, alive = alive_.watch(), body] {
        if (alive) body(*this);
    });
}

void IslandController::relayout() {
    const auto screen = targetScreen(display_.screens());
    // The geometry goes first, since the panel's frame is computed from the model's copy of it.
    model_->setGeometry(geometryOf(screen));
    panel_->setFrame(IslandPanel::frameFor(model_->geometry().screenFrame));
    updateInteractivity();
}

void IslandController::display() {
    // Cleared before the early return; if it stayed set, a request made while hidden would block
    // each later one.
    displayQueued_ = false;
    // A hidden island draws nothing and so runs no animation frames; showing draws it again.
    if (!shown_ || !view_->needsDisplay()) return;
    panel_->display();
    updateInteractivity();
}

void IslandController::show() {
    if (isVisible_) return;
    isVisible_ = true;
    settleSoon();
    updateInteractivity();
}

// The island closes and gives up the pointer at once, even when `settleSoon` has to put off the
// unmapping.
void IslandController::hide() {
    if (!isVisible_) return;
    isVisible_ = false;
    model_->close();
    cancelHover();
    updateInteractivity();
    settleSoon();
}

void IslandController::settleSoon() {
    if (settleTimer_) return;  // it applies the newest wish when it runs
    const auto now = main_.now();
    if (!lastToggle_ || now - *lastToggle_ >= minToggleInterval) {
        settle();
        return;
    }
    // Waits out the rest of the interval. After a toggle at 0 ms, a hide at 10 ms sets a 22 ms
    // timer; a show at 20 ms leaves that timer alone, and at 32 ms `settle` finds nothing to
    // change.
    settleTimer_ = later(*lastToggle_ + minToggleInterval - now, [](IslandController& self) {
        self.settleTimer_.reset();
        self.settle();
    });
}

void IslandController::settle() {
    // A wish that was reversed in time costs no window work and leaves `lastToggle_` untouched, so
    // it does not delay the next real toggle.
    if (isVisible_ == shown_) {
        updateInteractivity();
        return;
    }
    lastToggle_ = main_.now();
    if (isVisible_)
        showPanel();
    else
        hidePanel();
}

void IslandController::showPanel() {
    shown_ = true;
    // Needs `shown_` already set, because `relayout` also updates the input rectangles, which stay
    // empty for a panel that is not shown.
    relayout();
    Panel& window = panel_->window();
    // Made transparent and drawn before it is ordered front, so the fade starts from finished
    // content instead of flashing an old or empty frame.
    window.setAlpha(0);
    panel_->display();
    window.orderFront();
    window.fadeTo(1, fadeIn);
    startMonitors();
    updateInteractivity();
}

void IslandController::hidePanel() {
    shown_ = false;
    stopMonitors();
    panel_->setInputRects({});
    panel_->window().orderOut();
}

void IslandController::startMonitors() {
    if (monitor_) return;
    monitor_ = display_.pointer().observe([this, alive = alive_.watch()](const PointerEvent& e) {
        if (alive) handle(e);
    });
}

void IslandController::stopMonitors() {
    monitor_.reset();
    cancelHover();
}

void IslandController::cancelHover() {
    if (hoverOpen_) hoverOpen_->cancel();
    if (hoverClose_) hoverClose_->cancel();
    hoverOpen_.reset();
    hoverClose_.reset();
    settlePolling();
}

void IslandController::updateInteractivity(std::optional<bool>) {
    const bool takesPointer = isVisible_ && shown_ && !model_->clickThrough();
    if (!takesPointer) {
        panel_->setInputRects({});
        return;
    }
    panel_->setInputRects({view_->islandRect()});
}

void IslandController::settlePolling() {
    // The pointer is also polled while a hover decision waits, since some movements send no
    // event.
    const bool pending = hoverOpen_ || hoverClose_;
    // A poll already held is kept, so going from one pending hover to another does not restart it.
    if (pending && !polling_) polling_ = display_.pointer().pollWhilePending();
    if (!pending) polling_.reset();
}

void IslandController::handle(const PointerEvent& event) {
    // Uses the pointer's current location, not one carried by the event.
    const bool inside = model_->hitRect().contains(display_.pointer().location());
    if (event.kind == PointerEvent::Kind::leftDown && !event.local && !inside) model_->close();
    updateInteractivity(inside);
    if (model_->clickThrough()) return;

    if (inside) {
        if (hoverClose_) hoverClose_->cancel();
        hoverClose_.reset();
        // An open already waiting is left alone, so moving about inside does not restart the
        // delay: entering at 0 ms and moving at 300 ms still opens at 600 ms, while leaving at 500
        // ms cancels it.
        if (!model_->isOpen() && !hoverOpen_) {
            hoverOpen_ = later(hoverDelay, [](IslandController& self) {
                self.hoverOpen_.reset();
                self.settlePolling();
                if (self.model_->hitRect().contains(self.display_.pointer().location()))
                    self.model_->open(IslandOpenReason::hover);
            });
        }
    } else {
        if (hoverOpen_) hoverOpen_->cancel();
        hoverOpen_.reset();
        // Only an island opened by hover closes when the pointer leaves; one opened for another
        // reason stays open here.
        if (model_->isOpen() && model_->openReason() == IslandOpenReason::hover && !hoverClose_) {
            hoverClose_ = later(hoverDelay, [](IslandController& self) {
                self.hoverClose_.reset();
                self.settlePolling();
                if (!self.model_->hitRect().contains(self.display_.pointer().location()))
                    self.model_->close();
            });
        }
    }
    settlePolling();
}

}  // namespace ovra
