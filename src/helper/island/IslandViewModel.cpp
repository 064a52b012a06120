/*
 * Keeps the island's state and turns snapshots, configurations and user input into changes that
 * observers hear of one property at a time. Every change is stored before it is published, so an
 * observer can read the new value back from the model. Mode picks are remembered in localDisplay_
 * with their time, and both apply overloads consult that record to tell a late echo from a real
 * change. Sizes are worked out afresh from this state on each call, and hitRect builds on them, so
 * no cached layout can go stale.
 */
#include "helper/island/IslandViewModel.h"

#include <algorithm>
#include <cmath>

#include "core/CaptionPresentation.h"

namespace ovra {

namespace {

// A size never smaller than a point, never larger than the screen allows; a screen of no
// size still gives a drawable point.
double clampExtent(double value, double limit) {
    // NaN has to go before the comparisons below, which cannot order it. The lower bound is
    // applied last so that it wins over the limit: a screen of width 0 gives a limit of -40, and
    // the result is still 1.
    if (!std::isfinite(value)) value = 1;
    if (std::isfinite(limit)) value = std::min(value, limit);
    return std::max(1.0, value);
}

double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

}  // namespace

IslandViewModel::IslandViewModel(Scheduler& main, IslandGeometry geometry)
    : main_(main), receivedAt_(main.now()), geometry_(geometry) {}

IslandViewModel::~IslandViewModel() {
    if (confirmStopItem_) confirmStopItem_->cancel();
}

// The list holds the token weakly, so dropping the returned token is all it takes to unsubscribe.
IslandViewModel::Subscription IslandViewModel::subscribe(Observer observer) {
    auto token = std::make_shared<Observer>(std::move(observer));
    observers_.push_back(token);
    return token;
}

void IslandViewModel::publish(IslandProperty property) {
    // Observers may subscribe or drop their token while being told; walk a copy.
    auto observers = observers_;
    // Pruning touches the member list only. The walk still locks each entry, because one observer
    // may drop another's token on the way, and the lock keeps an observer alive while it runs even
    // if it drops its own. One that subscribes during the walk first hears of the next change.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    for (auto& weak : observers) {
        if (auto observer = weak.lock()) (*observer)(property);
    }
}

bool IslandViewModel::guardActive() const {
    return localDisplay_ && main_.now() - localDisplay_->at < displayGuard;
}

void IslandViewModel::apply(const CaptionSnapshot& snapshot) {
    snapshot_ = snapshot;
    publish(IslandProperty::snapshot);
    receivedAt_ = main_.now();
    publish(IslandProperty::receivedAt);

    // A mode the user just picked holds against snapshots that still carry the old one.
    if (!(guardActive() && localDisplay_->display != snapshot.display)) {
        // Reached when no pick is held, when the guard has run out, or when the snapshot agrees
        // with the pick. Agreement ends the guard early. With a pick at 0 ms, a snapshot with the
        // old mode is ignored at 300 ms and accepted at 1600 ms.
        localDisplay_.reset();
        if (display_ != snapshot.display) {
            display_ = snapshot.display;
            publish(IslandProperty::display);
        }
    }

    // Rows that scrolled out lose their star.
    const auto stillThere = [&](const std::string& id) {
        return std::any_of(snapshot.rows.begin(), snapshot.rows.end(),
                           [&](const CaptionRow& row) { return row.id == id; });
    };
    // With no stars this test is true at once, so nothing is published.
    if (!std::all_of(highlighted_.begin(), highlighted_.end(), stillThere)) {
        std::erase_if(highlighted_, [&](const std::string& id) { return !stillThere(id); });
        publish(IslandProperty::highlighted);
    }
}

void IslandViewModel::apply(const IslandConfig& config) {
    if (config.locale && *config.locale != locale_) {
        locale_ = *config.locale;
        publish(IslandProperty::locale);
    }
    // Unlike the locale, this and the font scale are published whenever the configuration carries
    // them, even with an unchanged value.
    if (config.clickThrough) {
        clickThrough_ = *config.clickThrough;
        publish(IslandProperty::clickThrough);
    }
    if (config.fontScale) {
        fontScale_ = *config.fontScale;
        publish(IslandProperty::fontScale);
    }
    if (config.display) {
        const IslandDisplay d = *config.display;
        // Within the guard time, only the mode the user just left counts as an echo; a third mode
        // is taken as a real change.
        const bool echoOfLeftMode =
            guardActive() && d == localDisplay_->previous && d != localDisplay_->display;
        if (!echoOfLeftMode && d != display_) {
            // Recorded like a local pick, so an older snapshot waits out the guard too.
            localDisplay_ = LocalDisplay{d, d, main_.now()};
            display_ = d;
            publish(IslandProperty::display);
        }
    }
    // Checked on every configuration, so even an island opened for a demo closes with the next one
    // that arrives while click-through is on.
    if (clickThrough_ && isOpen_) close();
}

// A pending stop confirmation is dropped with the island, but its timer keeps running; it finds
// the flag cleared, or the next tapStop cancels it. The callback comes last, when both properties
// are settled.
void IslandViewModel::close() {
    if (!isOpen_) return;
    isOpen_ = false;
    publish(IslandProperty::isOpen);
    if (confirmingStop_) {
        confirmingStop_ = false;
        publish(IslandProperty::confirmingStop);
    }
    if (onOpenChanged) onOpenChanged();
}

void IslandViewModel::open(IslandOpenReason reason) {
    if (isOpen_) return;
    if (clickThrough_ && reason != IslandOpenReason::demo) return;
    openReason_ = reason;
    isOpen_ = true;
    publish(IslandProperty::isOpen);
    if (onOpenChanged) onOpenChanged();
}

void IslandViewModel::applyLocalDisplay(IslandDisplay display) {
    // The record must be made before display_ is overwritten, since it takes the mode being left
    // from there.
    localDisplay_ = LocalDisplay{display, display_, main_.now()};
    display_ = display;
    publish(IslandProperty::display);
}

// Stopping takes two taps: the first arms the confirmation for three seconds, the second sends the
// action. The state is cleared before onAction runs, so a handler that looks at the model finds no
// confirmation pending.
void IslandViewModel::tapStop() {
    if (confirmingStop_) {
        if (confirmStopItem_) confirmStopItem_->cancel();
        confirmStopItem_.reset();
        confirmingStop_ = false;
        publish(IslandProperty::confirmingStop);
        if (onAction) onAction(IslandAction::stop());
        return;
    }
    confirmingStop_ = true;
    publish(IslandProperty::confirmingStop);
    // An earlier timer left running by a close would end this confirmation early.
    if (confirmStopItem_) confirmStopItem_->cancel();
    confirmStopItem_ = main_.asyncAfter(stopConfirmation, [this, alive = alive_.watch()] {
        if (!alive) return;
        if (!confirmingStop_) return;
        confirmingStop_ = false;
        publish(IslandProperty::confirmingStop);
    });
}

void IslandViewModel::toggleHighlight(const std::string& id) {
    // erase returns how many entries it removed; zero means the row had no star, so it gets one.
    if (!highlighted_.erase(id)) highlighted_.insert(id);
    publish(IslandProperty::highlighted);
}

void IslandViewModel::setGeometry(const IslandGeometry& geometry) {
    if (geometry == geometry_) return;
    geometry_ = geometry;
    publish(IslandProperty::geometry);
}

// The width grows only once 0.95 times the font scale reaches 1. Without a notch, scale 1 keeps
// 340, while scale 1.2 gives 1.14 * 340 = 387.6. The height always follows the scale: one line
// that is not secondary at 1.2 takes 22.8 + 30 + 10 = 62.8.
Size IslandViewModel::closedSize() const {
    const double fs = finiteOr(fontScale_, 1.0);
    const auto lines = CaptionPresentation::stripLines(snapshot_.rows, display_);
    double textHeight = 0;
    for (const auto& line : lines)
        textHeight += (line.role == CaptionRole::secondary ? 15 : 19) * fs;
    if (lines.empty()) textHeight = 17 * fs;

    const bool notch = geometry_.hasNotch;
    const double base =
        notch ? geometry_.notchSize.width + 224 + 2 * IslandMetrics::closedExtraSideWidth(locale_)
              : 340;
    const double s = 0.95 * fs;
    const double width = s >= 1 ? s * base : base;
    const double topBand = notch ? std::max(28.0, geometry_.notchSize.height) : 30;

    const Size screen = geometry_.screenFrame.size;
    return {clampExtent(width, screen.width - 40),
            clampExtent(textHeight + topBand + 10, screen.height)};
}

Size IslandViewModel::openedSize() const {
    // A font scale below 1 does not shrink the opened island, and growth is capped at 1.4 in width
    // and 1.5 in height. At scale 2 without a notch the height is 82 + 495 + 14 = 591, before the
    // screen limit.
    const double sc = std::max(finiteOr(fontScale_, 1.0), 1.0);
    const double content = (580 + IslandMetrics::openedExtraWidth(locale_)) * std::min(sc, 1.4);
    const bool notch = geometry_.hasNotch;
    const double minimum = 260 + (notch ? geometry_.notchSize.width : 0);
    const double width = std::max(minimum, content);

    const double nH = geometry_.notchSize.height;
    // The two notch cases meet at a height of 28, where both give 80, so the band does not jump.
    const double topBand = notch ? (nH <= 28 ? 80 : nH + 52) : 82;
    const double height = topBand + 330 * std::min(sc, 1.5) + 14;

    const Size screen = geometry_.screenFrame.size;
    return {clampExtent(width, screen.width - 40), clampExtent(height, 0.75 * screen.height)};
}

Rect IslandViewModel::hitRect() const {
    const Size size = isOpen_ ? openedSize() : closedSize();
    const Rect& frame = geometry_.screenFrame;
    // With y upwards, the island hangs from the top edge, centred. On a 1000 by 800 screen at the
    // origin, a size of 340 by 59 lands at x 330, y 741.
    return {{frame.midX() - size.width / 2, frame.maxY() - size.height}, size};
}

}  // namespace ovra
