/*
 * Draws the opened island's control row and caption cards into a display list, and turns a press
 * and release on their hit regions into calls on the model. Model changes reach modelChanged,
 * which notes start times and old positions; the next draw turns these into offsets, opacities and
 * colours by reading the clock, then asks for another frame while something is still recorded as
 * moving. Each draw leaves behind the scroll offset and card positions it used, and the next
 * change animates from those. Region names tie the two halves together: drawing registers them,
 * and owns and act look them up again in a control row rebuilt from the model's current state.
 */
#include "helper/island/IslandOpenedView.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/CaptionPresentation.h"
#include "core/Strings.h"
#include "core/SubtitleContent.h"
#include "helper/island/IslandTokens.h"
#include "platform/Symbols.h"

namespace ovra {

namespace {

constexpr double rowSpacing = 8;
constexpr double pickerSpacing = 2;
constexpr double cardSpacing = 8;
// Padding on all four sides of a card. cardHeight and drawCard both use it, so card sizes and
// contents move together.
constexpr double cardInset = 10;
constexpr double cardStackSpacing = 6;
constexpr double starSize = 16;
// Points an appearing card starts below its resting place.
constexpr double slide = 6;
// The order of the picker's segments from left to right. Sizing, drawing and click handling all
// walk this list, so a display left out of it could be neither drawn nor picked.
constexpr std::array<IslandDisplay, 3> allDisplays{
    IslandDisplay::source, IslandDisplay::translation, IslandDisplay::bilingual};

constexpr Font buttonFont{11, FontWeight::semibold};
constexpr double iconFontSize = 10;

// Names the hit region of a control. The spacer and the picker give an empty name: the spacer
// takes no clicks, and the picker registers one region per segment through displayRegion instead.
// Callers that match names must therefore skip the empty one.
std::string regionOf(IslandControl::Kind kind) {
    using K = IslandControl::Kind;
    switch (kind) {
        case K::resume:
            return "resume";
        case K::pause:
            return "pause";
        case K::stop:
            return "stop";
        case K::translatedSpeech:
            return "tts";
        case K::openMain:
            return "openMain";
        case K::microphone:
            return "microphone";
        case K::leaveMeeting:
            return "leaveMeeting";
        case K::returnToMeeting:
            return "returnToMeeting";
        case K::spacer:
        case K::displayPicker:
            break;
    }
    return {};
}

std::string displayRegion(IslandDisplay d) {
    return "display." + std::string(rawValue(d));
}

// A star's region is this prefix followed by the row id. act cuts off just the prefix, so the rest
// of the id may itself contain dots.
constexpr std::string_view starPrefix = "star.";

// Fast start, slow end: a quarter of the way through gives 1 - 0.75 * 0.75 = 0.4375. Expects t
// between 0 and 1, as progress returns it.
double easeOut(double t) {
    return 1 - (1 - t) * (1 - t);
}
// Slow at both ends, with the two halves meeting at 0.5: 0.25 gives 0.125 and 0.75 gives 0.875.
double easeInOut(double t) {
    return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}
// Blends each channel on its own, alpha included; t = 0 gives a and t = 1 gives b.
Color mix(Color a, Color b, double t) {
    return Color{a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t,
                 a.blue + (b.blue - a.blue) * t, a.alpha + (b.alpha - a.alpha) * t};
}

RoundedRectItem roundedRect(const Rect& rect, double radius, Color fill) {
    return RoundedRectItem{rect, radius, fill, std::nullopt, std::nullopt, true};
}

// A radius of half the height makes the short ends full half circles.
RoundedRectItem capsule(const Rect& rect, Color fill) {
    return roundedRect(rect, rect.height() / 2, fill);
}

TextItem textItem(std::string text, Point origin, const TextLayout& layout, Color color) {
    return TextItem{std::move(text), origin, layout, color, std::nullopt, std::nullopt};
}

// The font of a caption line before wrapping. cardHeight and drawCard both take it from here, so a
// line is measured at the size it is drawn. With a scale of 1.5 a primary line is 21 points and
// the others are 18.
Font lineFont(CaptionRole role, double fontScale) {
    switch (role) {
        case CaptionRole::primary:
            return Font{14 * fontScale, FontWeight::medium};
        case CaptionRole::secondary:
        case CaptionRole::pending:
            break;
    }
    return Font{12 * fontScale, FontWeight::regular};
}

// A primary line that is not done yet is drawn slightly fainter, at 0.85, and reaches full
// strength once it is.
Color lineColor(const CaptionLine& line) {
    switch (line.role) {
        case CaptionRole::primary:
            return islandColor(IslandTint{IslandColor::textPrimary, line.done ? 1.0 : 0.85});
        case CaptionRole::secondary:
            return islandColor(IslandColor::textSecondary);
        case CaptionRole::pending:
            break;
    }
    return islandColor(IslandColor::textTertiary);
}

// What one badge in a card's header needs for drawing. The icon is a view and owns no text, so it
// has to point at something that outlives the frame, as the string literals used here do.
struct BadgeLook {
    std::string text;
    std::string_view icon;
    Color foreground;
    Color fill;
};

constexpr Font badgeFont{10, FontWeight::medium};
constexpr double badgeIconSize = 9;

}  // namespace

Color islandColor(IslandColor color) {
    switch (color) {
        case IslandColor::brand:
            return IslandTokens::brand;
        case IslandColor::card:
            return IslandTokens::card;
        case IslandColor::recording:
            return IslandTokens::recording;
        case IslandColor::surface:
            return IslandTokens::surface;
        case IslandColor::highlight:
            return IslandTokens::highlight;
        case IslandColor::textPrimary:
            return IslandTokens::textPrimary;
        case IslandColor::textSecondary:
            return IslandTokens::textSecondary;
        case IslandColor::textTertiary:
            return IslandTokens::textTertiary;
        case IslandColor::orange:
            return IslandTokens::orange;
        case IslandColor::white:
            return Color::white();
        case IslandColor::black:
            return Color::black();
        case IslandColor::clear:
            break;
    }
    return Color::clear();
}

// The tint's opacity multiplies the alpha the colour already has instead of replacing it: a colour
// with alpha 0.5 and a tint of 0.4 comes out at 0.2.
Color islandColor(const IslandTint& tint) {
    Color c = islandColor(tint.color);
    return c.withAlpha(c.alpha * tint.opacity);
}

// Takes the current rows and highlights as the baseline for later comparisons. Without it the
// first notification would see each existing star as just changed.
IslandOpenedView::IslandOpenedView(IslandViewModel& model, TextMeasurer& text, Scheduler& main)
    : model_(model), text_(text), main_(main) {
    subscription_ = model_.subscribe([this](IslandProperty p) { modelChanged(p); });
    rows_ = model_.snapshot().rows;
    lastHighlighted_ = model_.highlighted();
}

// Compares the model's new state with the copy kept from the last notification and records what
// has to animate. Nothing is drawn here; the recorded times take effect at the next draw.
void IslandOpenedView::modelChanged(IslandProperty property) {
    const auto now = main_.now();
    // Runs on opening and on closing alike. Clearing the press also means that a button held down
    // while the island closes does not act on a later release.
    if (property == IslandProperty::isOpen) {
        // The next opening shows the list from scratch, scrolled without animation.
        shown_ = false;
        scroll_.reset();
        appearing_.clear();
        departing_.clear();
        pressed_.clear();
    } else if (property == IslandProperty::snapshot) {
        const auto& rows = model_.snapshot().rows;
        auto has = [](const std::vector<CaptionRow>& list, const std::string& id) {
            return std::any_of(list.begin(), list.end(),
                               [&](const CaptionRow& r) { return r.id == id; });
        };
        // Ids are compared in order, so a reordering counts as a change while new text in the same
        // rows does not. The size test has to come first: std::equal takes its length from the new
        // rows and would read past the end of a shorter old list.
        const bool sameIds =
            rows.size() == rows_.size() &&
            std::equal(rows.begin(), rows.end(), rows_.begin(),
                       [](const CaptionRow& a, const CaptionRow& b) { return a.id == b.id; });
        // Rows that change while the island is closed are simply there when it opens.
        if (!sameIds && shown_ && model_.isOpen()) {
            for (const auto& row : rows)
                if (!has(rows_, row.id)) appearing_[row.id] = now;
            for (const auto& row : rows_) {
                // A leaving card fades out at the place recorded by the last draw, so a row that
                // was not drawn has nowhere to fade and is dropped at once. When no rows remain,
                // the empty text replaces the list and no fades are started.
                auto drawn = drawnCards_.find(row.id);
                if (!has(rows, row.id) && drawn != drawnCards_.end() && !rows.empty())
                    departing_.push_back({row, drawn->second.first, drawn->second.second, now});
            }
            // Starts from the offset last drawn, not from the old target, so a change in the
            // middle of a scroll carries on from where the list is instead of jumping.
            if (!rows.empty()) scroll_ = Motion{now, drawnOffset_};
        }
        // The baseline moves on even when nothing was animated, so rows that changed while the
        // island was closed do not count as new later.
        rows_ = rows;
    } else if (property == IslandProperty::highlighted) {
        // Animate only the cards whose star changed.
        const auto& current = model_.highlighted();
        // Two passes find the ids in just one of the two sets: first the stars switched on, then
        // those switched off. Both get a start time, and drawCard takes the direction from the
        // model.
        for (const auto& id : current)
            if (!lastHighlighted_.count(id)) highlightChanged_[id] = now;
        for (const auto& id : lastHighlighted_)
            if (!current.count(id)) highlightChanged_[id] = now;
        lastHighlighted_ = current;
    }
}

// How far an animation has come, from 0 to 1, on the scheduler's clock. With a length of 200 ms, a
// start 50 ms ago gives 0.25; a start in the future gives 0, and anything past the end gives 1.
double IslandOpenedView::progress(Clock::time_point start) const {
    const double t = std::chrono::duration<double>(main_.now() - start).count() /
                     std::chrono::duration<double>(animation).count();
    if (t >= 1) return 1;
    return t <= 0 ? 0 : t;
}

// The size of a button from its symbol and optional title. The 4 is the gap between the two and
// the 20 is 10 points of padding on each side; drawControls places the contents with the same
// numbers, so both have to change together.
Size IslandOpenedView::controlSize(const IslandControl& c) {
    Size icon = symbolSize(c.symbol, iconFontSize);
    double width = icon.width;
    double height = icon.height;
    if (!c.title.empty()) {
        auto m = text_.measure(c.title, TextLayout{.font = buttonFont});
        width += 4 + m.size.width;
        height = std::max(height, m.size.height);
    }
    return Size{width + 20, height + 10};
}

// Each segment is its label plus 9 points on either side, with 2 points between segments and 2
// around the whole. Labels 20, 30 and 40 wide give 4 + 38 + (48 + 2) + (58 + 2) = 152. The
// selected label is measured in semibold, as it is drawn, so the width can change with the
// selection.
Size IslandOpenedView::pickerSize() {
    double width = 4;
    double height = 0;
    for (size_t i = 0; i < allDisplays.size(); ++i) {
        const auto d = allDisplays[i];
        Font font{11, d == model_.display() ? FontWeight::semibold : FontWeight::regular};
        auto m = text_.measure(CaptionPresentation::displayLabel(d, model_.locale()),
                               TextLayout{.font = font});
        width += m.size.width + 18 + (i > 0 ? pickerSpacing : 0);
        height = std::max(height, m.size.height + 8);
    }
    return Size{width, height + 4};
}

// Measures the controls first, because the tallest one sets the row height and with it where the
// cards begin. The cards get what is left, clamped to a height of zero when the area is too short.
void IslandOpenedView::draw(DisplayList& list, const Rect& area) {
    const auto controls =
        islandControlRow(model_.snapshot(), model_.confirmingStop(), model_.locale());
    const double top = area.minY() + 6;
    double rowHeight = 0;
    for (const auto& c : controls) {
        if (c.kind == IslandControl::Kind::spacer) continue;
        const Size s = c.kind == IslandControl::Kind::displayPicker ? pickerSize() : controlSize(c);
        rowHeight = std::max(rowHeight, s.height);
    }
    drawControls(list, Rect{{area.minX(), top}, {area.width(), rowHeight}}, controls);
    const double cardsTop = top + rowHeight + 10;
    const double cardsBottom = area.maxY() - 14;
    drawCards(list,
              Rect{{area.minX(), cardsTop}, {area.width(), std::max(0.0, cardsBottom - cardsTop)}});
    // Comes after the drawing, which removes finished animations, so that these do not cause
    // another frame.
    keepAnimating();
}

void IslandOpenedView::drawControls(DisplayList& list, const Rect& row,
                                    const std::vector<IslandControl>& controls) {
    double fixed = 0;
    for (const auto& c : controls) {
        if (c.kind == IslandControl::Kind::spacer) continue;
        fixed += c.kind == IslandControl::Kind::displayPicker ? pickerSize().width
                                                              : controlSize(c).width;
    }
    // The spacer takes the width the other controls and the gaps leave over. The spacer counts as
    // an entry with a gap on each side: a row 400 wide with four entries and 300 points of
    // controls leaves 400 - 300 - 24 = 76. When the controls do not fit, the spacer stays at 4 and
    // the row runs past its right edge. The sum assumes a single spacer.
    const double spacer =
        std::max(4.0, row.width() - fixed - rowSpacing * static_cast<double>(controls.size() - 1));
    double x = row.minX();
    for (const auto& c : controls) {
        if (c.kind == IslandControl::Kind::spacer) {
            x += spacer + rowSpacing;
            continue;
        }
        if (c.kind == IslandControl::Kind::displayPicker) {
            const Size s = pickerSize();
            drawPicker(list, Point{x, row.midY() - s.height / 2}, s.height);
            x += s.width + rowSpacing;
            continue;
        }
        const Size s = controlSize(c);
        const Rect rect{{x, row.midY() - s.height / 2}, s};
        const std::string region = regionOf(c.kind);
        // Disabled wins over pressed, so holding down a disabled control does not change its look.
        const double opacity = !c.enabled ? 0.4 : pressed_ == region ? 0.7 : 1.0;
        // The opacity covers background, symbol and title together; the matching pop below has to
        // stay on every path.
        list.add(PushOpacityItem{opacity});
        list.add(capsule(rect, islandColor(c.fill)));
        const Color fg = islandColor(c.foreground);
        const Size icon = symbolSize(c.symbol, iconFontSize);
        double lx = rect.minX() + 10;
        list.add(
            SymbolItem{std::string(c.symbol), Rect{{lx, rect.midY() - icon.height / 2}, icon}, fg});
        if (!c.title.empty()) {
            lx += icon.width + 4;
            TextLayout layout{.font = buttonFont};
            auto m = text_.measure(c.title, layout);
            list.add(textItem(c.title, {lx, rect.midY() - m.size.height / 2}, layout, fg));
        }
        list.add(PopOpacityItem{});
        // A disabled control takes the pointer (so the click does not fall through) but does
        // nothing.
        list.hitRegions.push_back(HitRegion{region, rect});
        x += s.width + rowSpacing;
    }
}

// Lays out the segments with the same paddings as pickerSize: 2 points in from the edge, 9 on each
// side of a label. The height passed in includes the 2 points above and below a segment.
void IslandOpenedView::drawPicker(DisplayList& list, Point origin, double height) {
    const Size whole = pickerSize();
    list.add(capsule(Rect{origin, {whole.width, height}}, islandColor(IslandColor::card)));
    double x = origin.x + 2;
    for (const auto d : allDisplays) {
        const bool selected = d == model_.display();
        TextLayout layout{.font = Font{11, selected ? FontWeight::semibold : FontWeight::regular}};
        const auto label = CaptionPresentation::displayLabel(d, model_.locale());
        auto m = text_.measure(label, layout);
        const Rect rect{{x, origin.y + 2}, {m.size.width + 18, height - 4}};
        if (selected) list.add(capsule(rect, islandColor(IslandColor::brand)));
        list.add(textItem(label, {rect.minX() + 9, rect.midY() - m.size.height / 2}, layout,
                          islandColor(selected ? IslandColor::black : IslandColor::textSecondary)));
        // The selected segment gets a region too. A click on it is taken by this view, and act
        // then finds there is nothing to send.
        list.hitRegions.push_back(HitRegion{displayRegion(d), rect});
        x += rect.width() + pickerSpacing;
    }
}

double IslandOpenedView::cardHeight(const CaptionRow& row, double width) {
    const double inner = width - 2 * cardInset;
    double height = starSize;
    const UILocale locale = model_.locale();
    // Text or icon, whichever is taller, plus 2 points above and below.
    auto badgeHeight = [&](const std::string& text, std::string_view icon) {
        auto m = text_.measure(text, TextLayout{.font = badgeFont});
        return std::max(m.size.height, symbolSize(icon, badgeIconSize).height) + 4;
    };
    if (row.origin) height = std::max(height, badgeHeight(label(*row.origin, locale), "mic.fill"));
    if (row.synthetic)
        height = std::max(height, badgeHeight(SubtitleContent::syntheticLabel(locale), "waveform"));
    for (const auto& line : CaptionPresentation::cardLines(row, model_.display(), locale)) {
        auto m = text_.measure(
            line.text, TextLayout{.font = lineFont(line.role, model_.fontScale()), .width = inner});
        height += cardStackSpacing + m.size.height;
    }
    return height + 2 * cardInset;
}

// Shows either the centred empty text or the scrolled list, and records what it drew for the next
// change to animate from.
void IslandOpenedView::drawCards(DisplayList& list, const Rect& area) {
    const auto& snapshot = model_.snapshot();
    const UILocale locale = model_.locale();
    if (snapshot.rows.empty()) {
        const Color tertiary = islandColor(IslandColor::textTertiary);
        const Size icon = symbolSize("captions.bubble", 20);
        const std::string text = emptyCardsText(snapshot.status, locale);
        TextLayout layout{.font = Font{12}};
        auto m = text_.measure(text, layout);
        const double total = icon.height + 6 + m.size.height;
        const double y = area.midY() - total / 2;
        list.add(
            SymbolItem{"captions.bubble", Rect{{area.midX() - icon.width / 2, y}, icon}, tertiary});
        list.add(textItem(text, {area.midX() - m.size.width / 2, y + icon.height + 6}, layout,
                          tertiary));
        // The empty text counts as a shown list, so the first row to arrive while the island is
        // open fades in like any later one.
        shown_ = true;
        drawnOffset_ = 0;
        departing_.clear();
        drawnCards_.clear();
        return;
    }

    std::vector<double> heights;
    double content = 0;
    for (const auto& row : snapshot.rows) {
        heights.push_back(cardHeight(row, area.width()));
        content += heights.back();
    }
    // One gap fewer than there are cards. The subtraction cannot wrap, because an empty list has
    // already returned above.
    content += cardSpacing * static_cast<double>(heights.size() - 1);
    // Follow the newest row: its card's bottom on the area's bottom edge.
    const double target = std::max(0.0, content - area.height());
    double offset = target;
    if (!shown_) {
        scroll_.reset();
    } else if (scroll_) {
        const double p = progress(scroll_->start);
        // The target is worked out anew each frame, so a card that grows during the scroll is
        // still followed. Going from 100 to 180, the offset is 100 + 80 * 0.4375 = 135 after 50
        // ms.
        offset = scroll_->from + (target - scroll_->from) * easeOut(p);
        if (p >= 1) scroll_.reset();
    }
    shown_ = true;
    drawnOffset_ = offset;

    list.add(PushClipItem{std::nullopt, area, true});
    // Where the first card's top lies on the panel. Positions kept between frames are relative to
    // this, so they stay valid while the list scrolls.
    const double listTop = area.minY() - offset;
    // Drops finished fades before drawing, so the loop below sees just the cards that are still
    // fading.
    std::erase_if(departing_, [&](const Departing& d) { return progress(d.start) >= 1; });
    // Leaving cards are drawn before the current ones and so lie beneath those that move into
    // their place.
    for (const auto& d : departing_) {
        const Rect rect{{area.minX(), listTop + d.top}, {area.width(), d.height}};
        list.add(PushOpacityItem{1 - easeOut(progress(d.start))});
        drawCard(list, d.row, rect, 1);
        list.add(PopOpacityItem{});
    }
    drawnCards_.clear();
    double y = listTop;
    for (size_t i = 0; i < snapshot.rows.size(); ++i) {
        const auto& row = snapshot.rows[i];
        const Rect rect{{area.minX(), y}, {area.width(), heights[i]}};
        // Recorded before the visibility test, so cards scrolled out of view have a position too
        // and can fade out from it if their row leaves.
        drawnCards_[row.id] = {y - listTop, heights[i]};
        y += heights[i] + cardSpacing;
        if (rect.maxY() < area.minY() || rect.minY() > area.maxY()) continue;
        double appear = 1;
        if (auto it = appearing_.find(row.id); it != appearing_.end()) {
            appear = easeOut(progress(it->second));
            if (appear >= 1) appearing_.erase(it);
        }
        drawCard(list, row, rect, appear);
        // Only the visible part of a star takes the pointer.
        const Rect star{{rect.maxX() - cardInset - starSize, rect.minY() + cardInset},
                        {starSize, starSize}};
        // The star's whole frame has to lie inside the area; a star cut by the top or bottom edge
        // gets no region.
        if (star.minY() >= area.minY() && star.maxY() <= area.maxY())
            list.hitRegions.push_back(HitRegion{std::string(starPrefix) + row.id, star});
    }
    list.add(PopClipItem{});
}

// Draws one card at its resting place, shifted and faded by how far it has appeared: 1 is fully
// there, and 0.5 is half opaque and 3 points low. Leaving cards pass 1, because the caller has
// already pushed their fade.
void IslandOpenedView::drawCard(DisplayList& list, const CaptionRow& row, const Rect& at,
                                double appear) {
    const UILocale locale = model_.locale();
    const bool highlighted = model_.highlighted().count(row.id) > 0;
    // The strength of the highlight, from 0 to 1. While a change is under way it runs up or down
    // with the eased time, so a star switched off starts at full colour: a quarter of the way
    // through, it is at 1 - 0.125 = 0.875.
    double h = highlighted ? 1 : 0;
    if (auto it = highlightChanged_.find(row.id); it != highlightChanged_.end()) {
        const double p = easeInOut(progress(it->second));
        h = highlighted ? p : 1 - p;
        // Removed after its last value is used; from then on the plain 0 or 1 above gives the same
        // result.
        if (p >= 1) highlightChanged_.erase(it);
    }
    const Rect rect{{at.minX(), at.minY() + slide * (1 - appear)}, at.size};
    list.add(PushOpacityItem{appear});
    RoundedRectItem background =
        roundedRect(rect, 12,
                    mix(islandColor(IslandColor::card),
                        islandColor(IslandTint{IslandColor::highlight, 0.16}), h));
    if (h > 0)
        background.stroke = Stroke{islandColor(IslandTint{IslandColor::highlight, 0.45 * h}), 1};
    list.add(background);

    const double inner = rect.width() - 2 * cardInset;
    double x = rect.minX() + cardInset;
    double y = rect.minY() + cardInset;
    std::vector<BadgeLook> badges;
    if (row.origin)
        badges.push_back({label(*row.origin, locale),
                          *row.origin == CaptionOrigin::microphone ? "mic.fill" : "desktopcomputer",
                          islandColor(IslandColor::textSecondary),
                          islandColor(IslandColor::surface)});
    if (row.synthetic)
        badges.push_back({SubtitleContent::syntheticLabel(locale), "waveform",
                          islandColor(IslandColor::orange),
                          islandColor(IslandTint{IslandColor::orange, 0.16})});
    double header = starSize;
    // Sizes are gathered in a pass of their own, in the order of the badges, because centring the
    // first badge already needs the height of the tallest.
    std::vector<std::pair<Size, TextMetrics>> sizes;
    for (const auto& b : badges) {
        auto m = text_.measure(b.text, TextLayout{.font = badgeFont});
        const Size icon = symbolSize(b.icon, badgeIconSize);
        sizes.push_back({icon, m});
        header = std::max(header, std::max(icon.height, m.size.height) + 4);
    }
    for (size_t i = 0; i < badges.size(); ++i) {
        const auto& [icon, m] = sizes[i];
        // 7 points of padding on each side and 3 between icon and text; the positions below use
        // the same numbers.
        const double w = icon.width + 3 + m.size.width + 14;
        const double bh = std::max(icon.height, m.size.height) + 4;
        const Rect b{{x, y + (header - bh) / 2}, {w, bh}};
        list.add(capsule(b, badges[i].fill));
        list.add(SymbolItem{std::string(badges[i].icon),
                            Rect{{b.minX() + 7, b.midY() - icon.height / 2}, icon},
                            badges[i].foreground});
        list.add(textItem(badges[i].text,
                          {b.minX() + 7 + icon.width + 3, b.midY() - m.size.height / 2},
                          TextLayout{.font = badgeFont}, badges[i].foreground));
        x += w + 6;
    }
    // The symbol follows the model's state at once, while the card's background and border fade
    // over.
    const Size star = symbolSize(highlighted ? "star.fill" : "star", 12);
    const Rect starFrame{{rect.maxX() - cardInset - starSize, y + (header - starSize) / 2},
                         {starSize, starSize}};
    list.add(SymbolItem{
        highlighted ? "star.fill" : "star",
        Rect{{starFrame.midX() - star.width / 2, starFrame.midY() - star.height / 2}, star},
        islandColor(highlighted ? IslandColor::highlight : IslandColor::textTertiary)});
    y += header;
    // The lines wrap to the width inside the insets, the same width cardHeight measures with.
    for (const auto& line : CaptionPresentation::cardLines(row, model_.display(), locale)) {
        TextLayout layout{.font = lineFont(line.role, model_.fontScale()), .width = inner};
        auto m = text_.measure(line.text, layout);
        y += cardStackSpacing;
        list.add(textItem(line.text, {rect.minX() + cardInset, y}, layout, lineColor(line)));
        y += m.size.height;
    }
    list.add(PopOpacityItem{});
}

// Cancels the pending frame, whose callback would otherwise be left waiting for a view that is
// gone.
IslandOpenedView::~IslandOpenedView() {
    if (tick_) tick_->cancel();
}

// Whether a region name belongs to this view. Stars match by prefix alone, without checking that
// the row still exists, and buttons match against the row the model gives now.
bool IslandOpenedView::owns(std::string_view region) const {
    if (region.rfind(starPrefix, 0) == 0) return true;
    for (const auto d : allDisplays)
        if (region == displayRegion(d)) return true;
    for (const auto& c :
         islandControlRow(model_.snapshot(), model_.confirmingStop(), model_.locale()))
        if (!regionOf(c.kind).empty() && region == regionOf(c.kind)) return true;
    return false;
}

// Remembers the region and redraws, so that a button shows as pressed. Nothing is sent until the
// release.
bool IslandOpenedView::press(std::string_view region) {
    if (!owns(region)) return false;
    pressed_ = std::string(region);
    if (onNeedsDisplay) onNeedsDisplay();
    return true;
}

// Ends a press and acts if the pointer is still on the same region; no region means it was let go
// elsewhere. True means the click was completed here, even if the control turned out to be
// disabled.
bool IslandOpenedView::release(std::optional<std::string_view> region) {
    if (pressed_.empty()) return false;
    const std::string pressed = std::move(pressed_);
    // Needed after the move, which leaves the string in an unspecified state. It also comes before
    // the redraw and the action, so neither still sees the button as pressed.
    pressed_.clear();
    if (onNeedsDisplay) onNeedsDisplay();
    if (!region || *region != pressed) return false;
    act(pressed);
    return true;
}

// Carries out a completed click. The control row is built again here, so the state at release
// counts: a control that has left the row or become disabled since the press does nothing.
void IslandOpenedView::act(const std::string& region) {
    auto send = [this](const IslandAction& action) {
        if (model_.onAction) model_.onAction(action);
    };
    if (region.rfind(starPrefix, 0) == 0) {
        model_.toggleHighlight(region.substr(starPrefix.size()));
        return;
    }
    for (const auto d : allDisplays) {
        if (region != displayRegion(d)) continue;
        // Picking the current selection yields no action, so neither the model nor its callback is
        // called.
        if (auto action = displayPickAction(model_.display(), d)) {
            model_.applyLocalDisplay(d);
            send(*action);
        }
        return;
    }
    for (const auto& c :
         islandControlRow(model_.snapshot(), model_.confirmingStop(), model_.locale())) {
        if (c.kind == IslandControl::Kind::spacer || regionOf(c.kind) != region) continue;
        if (!c.enabled) return;
        if (c.click == IslandControl::Click::tapStop) model_.tapStop();
        if (c.click == IslandControl::Click::send && c.action) send(*c.action);
        return;
    }
}

// Called at the end of each draw. A frame already waiting is enough, so redraws for other reasons
// do not add more timers.
void IslandOpenedView::keepAnimating() {
    const bool moving =
        scroll_ || !appearing_.empty() || !departing_.empty() || !highlightChanged_.empty();
    if (!moving || tick_) return;
    // One frame at a time, and only while something moves.
    tick_ = main_.asyncAfter(std::chrono::milliseconds(16), [this, alive = alive_.watch()] {
        // Checked before any member is touched, because the callback captures a plain pointer to
        // the view.
        if (!alive) return;
        // Cleared before asking for the redraw: if the owner draws at once, keepAnimating would
        // otherwise find a frame still waiting and the animation would stop.
        tick_.reset();
        if (onNeedsDisplay) onNeedsDisplay();
    });
}

}  // namespace ovra
