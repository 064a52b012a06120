/*
 * Turns the model's state into a display list and decides when the next one is needed. Model
 * changes and timers end in request() or frameDue(), which merge their damage and ask for a draw.
 * draw() then aims the springs, lays out header, strip and opened content at a single time, works
 * out the damage and sets the next timer. The drawing steps leave rectangles and tail positions
 * behind that the damage and the timers read, so their order matters. Presses and releases are
 * tested against the last list drawn.
 */
#include "helper/island/IslandView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/Strings.h"
#include "core/UnicodeText.h"
#include "helper/island/IslandTokens.h"
#include "platform/Symbols.h"

namespace ovra {

namespace {

// The strip and the opened content cross-fade on separate lengths, so motion() waits for the
// longer of each pair: 300 ms after opening, 250 ms after closing.
constexpr auto kOpenedFadeIn = std::chrono::milliseconds(300);
constexpr auto kOpenedFadeOut = std::chrono::milliseconds(150);
constexpr auto kStripFade = std::chrono::milliseconds(250);
// Only the end of a caption can be in view; a longer text is cut to this many characters
// before it is measured, so a huge caption costs no more than a long one.
constexpr size_t kTailCharacters = 1000;
// Texts up to this many bytes are returned whole without being split into characters, even if they
// hold more than kTailCharacters. Both limits must be passed before anything is cut.
constexpr size_t kTailBytes = 4096;

// Fractional seconds, so that dividing one duration by another keeps the part below one.
double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Fast at first, then slowing: 0.5 gives 0.75. The clamp lets callers pass times long past the end
// of a fade and still get exactly 1.
double easeOut(double p) {
    p = std::clamp(p, 0.0, 1.0);
    return 1 - (1 - p) * (1 - p);
}

// The smallest rectangle holding both, including any gap between them.
Rect unite(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX());
    const double y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX());
    const double y1 = std::max(a.maxY(), b.maxY());
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

Rect outset(const Rect& r, double by) {
    return {{r.minX() - by, r.minY() - by}, {r.width() + 2 * by, r.height() + 2 * by}};
}

TextItem textItem(std::string text, Point origin, TextLayout layout, Color color) {
    TextItem item;
    item.text = std::move(text);
    item.origin = origin;
    item.layout = layout;
    item.color = color;
    return item;
}

// The result points into the given text and must not outlive it. The cut falls on a grapheme
// boundary, so a combined character is never split. With 5000 one-byte characters the view starts
// at byte 4000.
std::string_view visibleTail(std::string_view text) {
    if (text.size() <= kTailBytes) return text;
    const auto characters = UnicodeText::graphemes(text);
    if (characters.size() <= kTailCharacters) return text;
    const auto& first = characters[characters.size() - kTailCharacters];
    return text.substr(static_cast<size_t>(first.data() - text.data()));
}

// A camera housing 24 points high still gets a 28-point header and one of 38 gets 38. Screens
// without one use 30.
double headerHeight(const IslandGeometry& g) {
    return g.hasNotch ? std::max(28.0, g.notchSize.height) : 30;
}

}  // namespace

CapsuleLook capsuleLook(MeetingMicrophone microphone) {
    using namespace IslandTokens;
    switch (microphone) {
        case MeetingMicrophone::on:
            return {"mic.fill", brand, brand.withAlpha(0.18)};
        case MeetingMicrophone::off:
            return {"mic.slash.fill", textSecondary, card};
        case MeetingMicrophone::locked:
            return {"hand.raised", orange, orange.withAlpha(0.16)};
        case MeetingMicrophone::requested:
            return {"hand.raised.fill", brand, card};
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return {"mic.fill", brand, brand.withAlpha(0.18)};
}

Color statusDotColor(IslandStatus status) {
    using namespace IslandTokens;
    switch (status) {
        case IslandStatus::connecting:
        case IslandStatus::processing:
            return textSecondary;
        case IslandStatus::recording:
        case IslandStatus::error:
            return recording;
        case IslandStatus::paused:
            return orange;
        case IslandStatus::idle:
        case IslandStatus::finished:
            return textTertiary;
    }
    return textTertiary;
}

IslandView::IslandView(IslandViewModel& model, TextMeasurer& text, Scheduler& main)
    : model_(model), text_(text), main_(main) {
    // The callback captures this, so the subscription is held as a member beside the state it
    // touches.
    subscription_ = model_.subscribe([this](IslandProperty p) { modelChanged(p); });
}

// Both timers capture this. Cancelling them here backs up the alive check inside each callback.
IslandView::~IslandView() {
    if (frameItem_) frameItem_->cancel();
    if (tickItem_) tickItem_->cancel();
}

// The island is centred in the panel, so a new width moves everything: the next draw reports no
// damage rectangle, which means the whole panel. An unchanged size asks for no draw.
void IslandView::setPanelSize(Size size) {
    if (size == panelSize_) return;
    panelSize_ = size;
    fullNext_ = true;
    request(Damage::island);
}

void IslandView::setNeedsDisplay() {
    request(Damage::island);
}

void IslandView::modelChanged(IslandProperty property) {
    // A new screen places the island at once; everything else animates.
    if (property == IslandProperty::geometry) jumpNext_ = true;
    request(Damage::island);
}

// Draws through onFrame unless it is unset or a draw is already asked for. In those cases the
// damage only joins the waiting request.
void IslandView::frameDue(Damage damage) {
    // A timer is already its own main-loop step: draw in it rather than post another.
    if (!onFrame || needsDisplay_) {
        request(damage);
        return;
    }
    // Set before onFrame() because draw() reads pending_ to choose its damage. With needsDisplay_
    // already true, a request made before that draw merges into it instead of calling
    // onNeedsDisplay.
    pending_ = std::max(pending_, damage);
    needsDisplay_ = true;
    onFrame();
}

// Damage is ordered none, header, strip, island, and each level covers the ones before it, so the
// larger value wins. Reordering the enumerators would break this. After the first call the owner
// is not told again until draw() clears needsDisplay_.
void IslandView::request(Damage damage) {
    pending_ = std::max(pending_, damage);
    if (needsDisplay_) return;
    needsDisplay_ = true;
    if (onNeedsDisplay) onNeedsDisplay();
}

// Uses the model's sizes, not the springs, so it gives the final place even in the middle of an
// animation. In a 960-point panel a 300-point island starts at x 330.
Rect IslandView::islandRect() const {
    const Size size = model_.isOpen() ? model_.openedSize() : model_.closedSize();
    return {{(panelSize_.width - size.width) / 2, 0}, size};
}

// Runs at the start of each draw, so a change of state or size reaches the springs only when the
// view is drawn.
void IslandView::updateTargets(Clock::time_point now) {
    const bool open = model_.isOpen();
    const Size size = open ? model_.openedSize() : model_.closedSize();
    const IslandShape shape = open ? IslandShape::opened() : IslandShape::closed();
    const double targets[] = {
        size.width,         size.height,     shape.topCornerRadius, shape.bottomCornerRadius,
        open ? 23.0 : 22.0, open ? 0.7 : 0.0};
    // Must stay in the same order as targets: the two arrays are matched by index.
    SpringValue* springs[] = {&width_, &height_, &topRadius_, &bottomRadius_, &inset_, &shadow_};
    if (!targetsSet_ || jumpNext_) {
        for (size_t i = 0; i < std::size(targets); ++i) springs[i]->jump(targets[i]);
        // A jump places the shape at once, but a change between open and closed still starts the
        // fades. The very first draw sets no time, so it shows its state at full opacity.
        if (targetsSet_ && open != lastOpen_) (open ? openedAt_ : closedAt_) = now;
    } else {
        // True only on the first draw after closing, because lastOpen_ is updated at the end.
        // Opening and resizing use openAnimation.
        const bool closing = lastOpen_ && !open;
        const auto spec = closing ? IslandTokens::closeAnimation : IslandTokens::openAnimation;
        for (size_t i = 0; i < std::size(targets); ++i) springs[i]->animate(targets[i], spec, now);
        if (open != lastOpen_) (open ? openedAt_ : closedAt_) = now;
    }
    targetsSet_ = true;
    jumpNext_ = false;
    lastOpen_ = open;
}

// A spring may pass its target, so the size is held to at least one point. The centre is worked
// out again from the animated width, which keeps the island in the middle while it grows.
Rect IslandView::animatedRect(Clock::time_point now) const {
    const double w = std::max(1.0, width_.value(now));
    const double h = std::max(1.0, height_.value(now));
    return {{(panelSize_.width - w) / 2, 0}, {w, h}};
}

// Shape motion is checked first because its frames are the most frequent and repaint the whole
// island, which covers sliding captions too. openedAt_ and closedAt_ are not cleared; they simply
// grow too old to count.
IslandView::Motion IslandView::motion(Clock::time_point now) const {
    for (const SpringValue* s : {&width_, &height_, &topRadius_, &bottomRadius_, &inset_, &shadow_})
        if (!s->settled(now)) return Motion::shape;
    if (openedAt_ && now - *openedAt_ < std::max<Clock::duration>(kOpenedFadeIn, kStripFade))
        return Motion::shape;
    if (closedAt_ && now - *closedAt_ < std::max<Clock::duration>(kOpenedFadeOut, kStripFade))
        return Motion::shape;
    // A tail whose two ends are equal is at rest whatever its start time, as after its first
    // placement.
    for (const auto& tail : tails_)
        if (tail.shiftFrom != tail.shiftTo && now - tail.start < tailShift) return Motion::tails;
    return Motion::none;
}

DisplayList IslandView::draw() {
    const Clock::time_point now = main_.now();
    // Must come before the springs are read below, or this draw would still show the old targets.
    updateTargets(now);

    DisplayList list;
    list.size = panelSize_;
    const Rect island = animatedRect(now);
    const IslandShape shape{topRadius_.value(now), bottomRadius_.value(now)};
    const Path outline = shape.path(island);

    // The shadow is its own item under the body, so the body's fill never depends on how a
    // renderer composes a shadow with its shape.
    const double shadowOpacity = std::clamp(shadow_.value(now), 0.0, 1.0);
    // The closed island's target is 0, so once the spring has settled no shadow item is added.
    if (shadowOpacity > 0.001) {
        list.add(PathItem{outline, std::nullopt, std::nullopt,
                          Shadow{Color::black(shadowOpacity), shadowRadius, {}}});
    }
    list.add(PathItem{outline, IslandTokens::background, std::nullopt, std::nullopt});
    list.hitRegions.push_back({"island", island});
    // Keeps the strip and the opened content inside the outline while it is still growing or
    // shrinking. The matching pop comes after both.
    list.add(PushClipItem{outline, island, true});

    const double inset = inset_.value(now);
    const double header = headerHeight(model_.geometry());
    const double columnWidth = std::max(0.0, island.width() - 2 * inset);
    drawHeader(list, {{island.minX() + inset, island.minY()}, {columnWidth, header}}, now);

    const Rect below{{island.minX() + inset, island.minY() + header},
                     {columnWidth, std::max(0.0, island.height() - header)}};
    const bool open = model_.isOpen();
    double stripOpacity = 0;
    double openedOpacity = 0;
    // The two layers overlap while they change places. At 150 ms after opening, the content is
    // halfway through its 300 ms and at 0.75; the strip is at 0.6 of its 250 ms and down to 0.16.
    if (open) {
        openedOpacity = openedAt_ ? easeOut(seconds(now - *openedAt_) / seconds(kOpenedFadeIn)) : 1;
        stripOpacity = openedAt_ ? 1 - easeOut(seconds(now - *openedAt_) / seconds(kStripFade)) : 0;
    } else {
        openedOpacity =
            closedAt_ ? 1 - easeOut(seconds(now - *closedAt_) / seconds(kOpenedFadeOut)) : 0;
        stripOpacity = closedAt_ ? easeOut(seconds(now - *closedAt_) / seconds(kStripFade)) : 1;
    }
    // Recorded before the strip's 2-point top gap is taken off, so strip damage reaches up to the
    // header.
    stripRect_ = below;
    if (stripOpacity > 0) {
        const bool fading = stripOpacity < 1;
        if (fading) list.add(PushOpacityItem{stripOpacity});
        drawStrip(list, {{below.minX(), below.minY() + 2}, {below.width(), below.height() - 2}},
                  now);
        if (fading) list.add(PopOpacityItem{});
    }
    // Also true for up to 150 ms after closing, so the content must be able to draw into an area
    // that is already shrinking.
    if (openedOpacity > 0 && opened.draw) {
        const bool fading = openedOpacity < 1;
        if (fading) list.add(PushOpacityItem{openedOpacity});
        opened.draw(list, below);
        if (fading) list.add(PopOpacityItem{});
    }
    list.add(PopClipItem{});

    // Twice the shadow radius, 12 points a side, leaves room for the soft edge. The shadow has no
    // offset, so all sides get the same.
    const Rect bounds = outset(island, 2 * shadowRadius);
    if (fullNext_) {
        damage_.reset();
    } else if (pending_ == Damage::header) {
        damage_ = leadingRect_;
    } else if (pending_ == Damage::strip) {
        // A slide frame draws the dot and clock at the current time too, so their rectangle is
        // included.
        damage_ = unite(stripRect_, leadingRect_);
    } else {
        // Joins the old and new bounds: when the island shrinks, the area it leaves must be
        // repainted as well.
        damage_ = lastBounds_ ? unite(*lastBounds_, bounds) : bounds;
    }
    lastBounds_ = bounds;
    fullNext_ = false;
    pending_ = Damage::none;
    needsDisplay_ = false;
    // Kept for press(), release() and hits(), so the pointer is matched with what was last drawn.
    last_ = list;
    scheduleFrames(now);
    return list;
}

// Called last in draw(), after shiftOf() has updated the tails that motion() looks at. At most one
// frame timer and one tick timer are held at a time.
void IslandView::scheduleFrames(Clock::time_point now) {
    const bool dotRecording =
        model_.snapshot().meetingLive() || model_.snapshot().status == IslandStatus::recording;
    // Set only when recording begins. Setting it on each draw would keep the dot at the start of
    // its breath.
    if (dotRecording && !pulsing_) pulseStart_ = now;
    pulsing_ = dotRecording;

    // The model and CaptionPresentation each name their own clock, so only the time since arrival
    // is carried over, added to a zero starting point.
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - model_.receivedAt());
    const CaptionPresentation::Clock::time_point arrived{};
    const int64_t liveMs = CaptionPresentation::liveElapsedMs(
        model_.snapshot(), arrived,
        arrived + std::chrono::duration_cast<CaptionPresentation::Clock::duration>(since));
    const bool ticking = clockRuns();

    const auto alive = alive_.watch();
    const Motion moving = motion(now);
    if (moving != Motion::none || pulsing_) {
        const Damage damage = moving == Motion::shape   ? Damage::island
                              : moving == Motion::tails ? Damage::strip
                                                        : Damage::header;
        Clock::duration interval = moving == Motion::shape   ? frameInterval
                                   : moving == Motion::tails ? tailFrameInterval
                                                             : pulseInterval;
        if (moving == Motion::none && ticking) {
            // Breaths fall on the clock's tenths, so the second's tick rides on one of them.
            const int64_t step =
                std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
            // At 12340 ms with a step of 100 the wait is 60, which lands on 12400. Later breaths
            // then reach 13000 exactly, when the shown second changes.
            interval = std::chrono::milliseconds(step - liveMs % step);
        }
        // Every draw is a frame: the next one counts from it, so captions arriving between
        // frames take their place instead of adding to them.
        if (frameItem_) frameItem_->cancel();
        frameItem_ = main_.asyncAfter(interval, [this, alive, damage] {
            if (!alive) return;
            // Cleared before frameDue(), which may draw at once and store a new timer here.
            // Clearing it afterwards would drop that one.
            frameItem_.reset();
            frameDue(damage);
        });
    }
    // While the dot breathes its frames carry the clock, so no tick is started. Otherwise the wait
    // runs to the next whole second: at 12340 ms it is 660. A tick already waiting is left alone,
    // so frequent draws don't put it off.
    if (!tickItem_ && ticking && !pulsing_) {
        const auto delay = std::chrono::milliseconds(1000 - liveMs % 1000);
        tickItem_ = main_.asyncAfter(delay, [this, alive] {
            if (!alive) return;
            tickItem_.reset();
            frameDue(Damage::header);
        });
    }
}

// Asks CaptionPresentation whether one second would change the elapsed time, so the rule for when
// the clock runs is kept in one place.
bool IslandView::clockRuns() const {
    const CaptionPresentation::Clock::time_point arrived{};
    return CaptionPresentation::liveElapsedMs(model_.snapshot(), arrived,
                                              arrived + std::chrono::seconds(1)) !=
           CaptionPresentation::liveElapsedMs(model_.snapshot(), arrived, arrived);
}

std::string IslandView::elapsedText(Clock::time_point now) const {
    const CaptionPresentation::Clock::time_point arrived{};
    const auto since =
        std::chrono::duration_cast<CaptionPresentation::Clock::duration>(now - model_.receivedAt());
    return CaptionPresentation::formatElapsed(
        CaptionPresentation::liveElapsedMs(model_.snapshot(), arrived, arrived + since));
}

double IslandView::pulseOpacity(Clock::time_point now) const {
    if (!pulsing_) return 1;
    // Ease in and out from 1 to 0.35 and back, for ever.
    const double period = seconds(pulsePeriod);
    // One way takes 800 ms and a full breath 1600. At 400 ms the phase is 0.5 and the opacity
    // 0.675, at 800 ms it is 0.35, and at 1200 ms phase 1.5 folds back to 0.5.
    double phase = std::fmod(seconds(now - pulseStart_), 2 * period) / period;
    if (phase > 1) phase = 2 - phase;
    const double eased = (1 - std::cos(std::numbers::pi * phase)) / 2;
    return 1 - 0.65 * eased;
}

Size IslandView::textSize(const std::string& text, const Font& font) {
    // Frames redraw the same few texts: measure each once (a layout is not free).
    MeasureKey key{text, font.size, static_cast<int>(font.weight), static_cast<int>(font.design),
                   font.monospacedDigits};
    if (auto it = measured_.find(key); it != measured_.end()) return it->second;
    // Each change to a streaming caption adds a new key, so the cache is emptied at 64 entries.
    // Sizes are returned by value, so callers keep theirs.
    if (measured_.size() >= 64) measured_.clear();
    const Size size{text_.singleLineWidth(text, font),
                    text_.measure(text, TextLayout{font}).size.height};
    measured_.emplace(std::move(key), size);
    return size;
}

// Also records leadingRect_, which draw() uses as the damage of a breath or clock tick. Anything
// added here that changes on those frames must lie inside that rectangle.
void IslandView::drawHeader(DisplayList& list, const Rect& row, Clock::time_point now) {
    const CaptionSnapshot& snapshot = model_.snapshot();
    const double midY = row.midY();

    // Leading group: the status dot and the running time.
    const IslandStatus dotStatus =
        snapshot.meetingLive() ? IslandStatus::recording : snapshot.status;
    const Rect dot{{row.minX(), midY - 3.5}, {7, 7}};
    const double dotOpacity = dotStatus == IslandStatus::recording ? pulseOpacity(now) : 1;
    list.add(EllipseItem{dot, statusDotColor(dotStatus).withAlpha(dotOpacity)});

    const Font clockFont{12, FontWeight::semibold, FontDesign::monospaced, true};
    const std::string clock = elapsedText(now);
    const Size clockSize = textSize(clock, clockFont);
    const double clockHeight = clockSize.height;
    const Point clockOrigin{dot.maxX() + 6, midY - clockHeight / 2};
    list.add(textItem(clock, clockOrigin, TextLayout{clockFont}, IslandTokens::textPrimary));
    const double clockWidth = clockSize.width;
    // Two points of margin take in soft edges around the dot and the digits.
    leadingRect_ =
        outset(unite(dot, Rect{clockOrigin, {clockWidth, std::max(clockHeight, 1.0)}}), 2);
    drawTrailing(list, row);
}

// right is the edge still free: each item ends there and then moves it left by its own width and
// the gap. The order of the code is therefore the order on screen from right to left.
double IslandView::drawTrailing(DisplayList& list, const Rect& row) {
    const CaptionSnapshot& snapshot = model_.snapshot();
    const UILocale locale = model_.locale();
    const double midY = row.midY();
    double right = row.maxX();

    // Laid out from the right edge leftwards, 6 apart.
    const auto placeText = [&](const std::string& text, const Font& font, const Color& color) {
        const auto [w, h] = textSize(text, font);
        list.add(textItem(text, {right - w, midY - h / 2}, TextLayout{font}, color));
        right -= w + 6;
    };

    const bool tts = snapshot.ttsEnabled;
    const std::string_view speaker = tts ? "speaker.wave.2.fill" : "speaker.slash.fill";
    const Size speakerSize = symbolSize(speaker, 11);
    list.add(SymbolItem{std::string(speaker),
                        {{right - speakerSize.width, midY - speakerSize.height / 2}, speakerSize},
                        tts ? IslandTokens::brand : IslandTokens::textTertiary});
    right -= speakerSize.width + 6;

    const auto mic = snapshot.effectiveMicrophone();
    const bool open = model_.isOpen();
    // Without a microphone state there is no capsule: the open island shows the status and the
    // closed one its display mode.
    if (!mic) {
        if (open) {
            placeText(CaptionPresentation::statusLabel(snapshot.status, locale),
                      Font{11, FontWeight::medium}, IslandTokens::textSecondary);
        } else {
            placeText(CaptionPresentation::displayLabel(model_.display(), locale),
                      Font{10, FontWeight::semibold}, IslandTokens::textSecondary);
        }
        return right;
    }

    // The microphone capsule: symbol and label on a filled capsule, at its ideal size.
    const CapsuleLook look = capsuleLook(*mic);
    const std::string label = ovra::label(*mic, locale);
    const Font labelFont{10, FontWeight::semibold};
    const Size symbol = symbolSize(look.symbol, 9);
    const auto [labelWidth, labelHeight] = textSize(label, labelFont);
    const double contentHeight = std::max(symbol.height, labelHeight);
    // The 14 is 7 points of padding at each end and the 3 is the gap after the symbol. A 9-point
    // symbol and a 30-point label make 56: the label starts at 19 and ends at 49, leaving 7.
    const Size capsule{symbol.width + 3 + labelWidth + 14, contentHeight + 4};
    const Rect box{{right - capsule.width, midY - capsule.height / 2}, capsule};
    list.add(RoundedRectItem{box, capsule.height / 2, look.fill, std::nullopt, std::nullopt, true});
    list.add(SymbolItem{std::string(look.symbol),
                        {{box.minX() + 7, midY - symbol.height / 2}, symbol},
                        look.foreground});
    list.add(textItem(label, {box.minX() + 7 + symbol.width + 3, midY - labelHeight / 2},
                      TextLayout{labelFont}, look.foreground));
    right -= capsule.width + 6;
    if (open) {
        placeText(CaptionPresentation::statusLabel(snapshot, locale), Font{11, FontWeight::medium},
                  IslandTokens::textSecondary);
    }
    return right;
}

// Gives the x offset, zero or negative, that keeps the end of a line in view. State is kept by row
// index, not by caption, so a new text in the same row slides on from where the old one stood.
double IslandView::shiftOf(size_t index, const std::string& text, const Font& font, double width,
                           Clock::time_point now) {
    if (tails_.size() <= index) tails_.resize(index + 1);
    Tail& tail = tails_[index];
    const bool fresh = tail.text.empty() && tail.fontSize == 0;
    // The width is measured again only when the text or font size changes. The target below is
    // worked out on each call, since the row's width changes while the island animates.
    if (tail.text != text || tail.fontSize != font.size) {
        tail.text = text;
        tail.fontSize = font.size;
        tail.textWidth = textSize(text, font).width;
    }
    const auto current = [&] {
        const double p = std::clamp(seconds(now - tail.start) / seconds(tailShift), 0.0, 1.0);
        return tail.shiftFrom + (tail.shiftTo - tail.shiftFrom) * p;
    };
    // A 500-point text in a 300-point row gives -200; a text that fits gives 0 and stays at the
    // left edge.
    const double target = -std::max(0.0, tail.textWidth - width);
    // A row's first text appears in place, with its end already in view, and does not slide.
    if (fresh) {
        tail.shiftFrom = tail.shiftTo = target;
    } else if (target != tail.shiftTo) {
        // Must be read before shiftTo and start change. Halfway from -200 to -260 the text stands
        // at -230, and a new target of -280 slides on from there without a jump.
        tail.shiftFrom = current();
        tail.shiftTo = target;
        tail.start = now;
    }
    return current();
}

void IslandView::drawStrip(DisplayList& list, const Rect& area, Clock::time_point now) {
    const double fs = model_.fontScale();
    const auto lines = CaptionPresentation::stripLines(model_.snapshot().rows, model_.display());
    if (lines.empty()) {
        // Forgets the old rows, so the first caption after the hint is placed without sliding.
        tails_.clear();
        const Font font{12 * fs, FontWeight::regular};
        const std::string hint = CaptionPresentation::listening(model_.locale());
        const double rowHeight = 17 * fs;
        const double h = textSize(hint, font).height;
        list.add(textItem(hint, {area.minX(), area.minY() + (rowHeight - h) / 2},
                          TextLayout{font, area.width(), 0, 1, Ellipsis::end},
                          IslandTokens::textTertiary));
        return;
    }
    // Drops the state of rows that are gone. A row that comes back later starts fresh.
    tails_.resize(std::min(tails_.size(), lines.size()));
    double y = area.minY();
    for (size_t i = 0; i < lines.size(); ++i) {
        const CaptionLine& line = lines[i];
        const bool secondary = line.role == CaptionRole::secondary;
        const double rowHeight = (secondary ? 15 : 19) * fs;
        const Font font =
            secondary ? Font{11 * fs, FontWeight::regular} : Font{13.5 * fs, FontWeight::medium};
        const Color color = secondary ? IslandTokens::textSecondary
                                      : IslandTokens::textPrimary.withAlpha(line.done ? 1 : 0.88);
        // The same shortened text is used for the shift, the height and the drawing, so the
        // measured width matches what is drawn.
        const std::string text(visibleTail(line.text));
        const double shift = shiftOf(i, text, font, area.width(), now);
        const double h = textSize(text, font).height;
        const Rect rowRect{{area.minX(), y}, {area.width(), rowHeight}};
        // The text is drawn at full length and moved left, so without this clip its start would
        // show outside the row.
        list.add(PushClipItem{std::nullopt, rowRect, false});
        list.add(textItem(text, {area.minX() + shift, y + (rowHeight - h) / 2}, TextLayout{font},
                          color));
        list.add(PopClipItem{});
        y += rowHeight;
    }
}

// The region is remembered even when the island is closed, because release() needs it to recognise
// a tap. A press that finds no region clears it.
void IslandView::press(Point location) {
    const HitRegion* region = last_.hitTest(location);
    pressed_ = region ? region->id : std::string();
    // The id handed over refers to last_, which the next draw() replaces, so content that wants to
    // keep it must copy it.
    if (region && model_.isOpen() && opened.press) opened.press(region->id);
}

void IslandView::release(Point location) {
    const HitRegion* region = last_.hitTest(location);
    // Taken and cleared in one step, so a second release without a new press cannot count as a
    // tap.
    const std::string pressed = std::exchange(pressed_, {});
    if (!model_.isOpen()) {
        // A tap: pressed and released on the closed island.
        if (region && region->id == "island" && pressed == "island")
            model_.open(IslandOpenReason::click);
        return;
    }
    // Called even when the pointer is over no region, with an empty value, so the content also
    // learns of presses that end elsewhere.
    if (opened.release) {
        opened.release(region ? std::optional<std::string_view>(region->id) : std::nullopt);
    }
}

}  // namespace ovra
