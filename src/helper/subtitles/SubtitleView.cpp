/*
 * Turns the state of the subtitle bar into a list of drawing commands and carries out the presses
 * made on it. The caption block or a pill goes near the bottom of the window, then the hover bar
 * is drawn over it, and its controls record their hit regions as they are drawn; the id of such a
 * region is what a press is looked up by. Block positions repeat the sums of the text measurer's
 * size calculation, so the two must change together. Nothing is kept here between calls: values in
 * motion come in through the transition and win over the model's resting ones.
 */
#include "helper/subtitles/SubtitleView.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/CaptionPresentation.h"
#include "core/MeetingMicrophone.h"
#include "core/SubtitleLayout.h"
#include "helper/island/IslandTokens.h"
#include "platform/Symbols.h"

namespace ovra::SubtitleView {

namespace {

constexpr double barHeight = SubtitleMetrics::barHeight;
constexpr double disabledOpacity = 0.35;
constexpr double outlineOpacity = 0.88;

// Center leaves the switch and takes the final return, as in the other enum mappings below, so
// each function has a result on every path.
TextAlignment textAlignment(SubtitleAlignment a) {
    switch (a) {
        case SubtitleAlignment::left:
            return TextAlignment::left;
        case SubtitleAlignment::right:
            return TextAlignment::right;
        case SubtitleAlignment::center:
            break;
    }
    return TextAlignment::center;
}

// A radius of half the height makes the two ends full half circles.
RoundedRectItem capsule(Rect r, Color fill, std::optional<Stroke> stroke = {}) {
    return RoundedRectItem{r, r.height() / 2, fill, stroke, std::nullopt, true};
}

// x of a box of `width` placed in [left, left + room) at `position` (0 left, 1 right).
double aligned(double left, double room, double width, double position) {
    // With a room of 400 and a width of 100, position 0.5 gives left + 150. Positions between the
    // three fixed ones occur while the alignment moves.
    return left + (room - width) * position;
}

// One fitted text drawn white (or grey) with a dark outline and a soft shadow below it (y grows
// downwards here), its box of `size` at `origin`. It is laid out in the column it was fitted
// in, so that centred text is drawn from the layout its fitting made.
void addOutlined(DisplayList& list, const std::string& text, Point origin, Size size, double column,
                 const Font& font, double lineHeight, double strokeWidth, Color fill,
                 SubtitleAlignment alignment) {
    TextItem item;
    item.text = text;
    item.layout = SubtitleTextMeasurer::layout(font, lineHeight, column, textAlignment(alignment));
    // The layout is as wide as the column, while the origin belongs to the smaller box, so the
    // layout must start further left for the glyphs to land in the box. With a column of 400 and a
    // box of 100, room is -300: centred text shifts by -150, right-aligned text by -300 and
    // left-aligned text not at all.
    const double room = size.width - item.layout.width;
    const double shift = alignment == SubtitleAlignment::left    ? 0
                         : alignment == SubtitleAlignment::right ? room
                                                                 : room / 2;
    item.origin = {origin.x + shift, origin.y};
    item.color = fill;
    item.outline = Stroke{Color::black(outlineOpacity), strokeWidth, true};
    item.shadow = Shadow{Color::black(0.6), 4, {0, 1}};
    list.add(std::move(item));
}

// The point's x is the badge's left edge; only its y is a middle.
void addBadge(DisplayList& list, SubtitleTextMeasurer& text, UILocale locale, Point center) {
    const std::string label = SubtitleContent::syntheticLabel(locale);
    const Font font = SubtitleTextMeasurer::badgeFont();
    const double labelWidth = text.singleLineWidth(label, font);
    // The width of 10000 is there so that the label stays on one line; the 6 added are the 3 above
    // and below the text.
    const double height = std::ceil(text.textSize(label, font, 0, 10000).height) + 6;
    // From left to right: 7 of padding, the symbol's 12, a gap of 3, the label and 7 of padding
    // again. This is 2 less than badgeWidth reserves.
    const Rect box{{center.x, center.y - height / 2}, {labelWidth + 12 + 3 + 14, height}};
    const Color orange = IslandTokens::orange;
    list.add(capsule(box, Color::black(0.85), Stroke{orange.withAlpha(0.5), 0.5, true}));
    list.add(SymbolItem{"waveform", {{box.minX() + 7, center.y - 6}, {12, 12}}, orange});
    TextItem t;
    t.text = label;
    t.layout.font = font;
    t.origin = {box.minX() + 7 + 12 + 3, box.minY() + 3};
    t.color = orange;
    list.add(std::move(t));
}

// The styled block of some lines, its plate's top-left corner at `origin`.
void addTextBlock(DisplayList& list, const SubtitleViewModel& model, const SubtitleLines& lines,
                  Rect plate, const SubtitleMetrics& metrics, SubtitleTextMeasurer& text,
                  double position, double plateOpacity) {
    // A plate at opacity 0 adds no item; the text keeps its place, since the padding is part of
    // the block either way.
    if (plateOpacity > 0)
        list.add(RoundedRectItem{plate, 10, Color::black(plateOpacity), {}, {}, true});
    const double innerLeft = plate.minX() + SubtitleMetrics::platePadH;
    const double innerWidth = plate.width() - 2 * SubtitleMetrics::platePadH;
    const double textWidth = model.textWidth();
    const auto alignment = model.alignment();
    double y = plate.minY() + SubtitleMetrics::platePadV;
    if (lines.secondary) {
        const Font font = SubtitleTextMeasurer::textFont(metrics.secondaryFontSize);
        const double lh = metrics.secondaryLineHeight;
        // The arguments equal those of blockSize, so this is normally a cache hit, and the text
        // has the size the plate was made for.
        const std::string fitted =
            text.fitted(*lines.secondary, font, lh, textWidth, metrics.maxLines);
        const Size size = text.textSize(fitted, font, lh, textWidth);
        if (!fitted.empty())
            addOutlined(list, fitted, {aligned(innerLeft, innerWidth, size.width, position), y},
                        size, textWidth, font, lh, metrics.secondaryStrokeWidth(),
                        Color{0.86, 0.86, 0.86, 1}, alignment);
        // Moves on even if the text was empty, because blockSize counts the gap whenever there is
        // a secondary line.
        y += size.height + metrics.lineGap;
    }
    if (lines.primary) {
        const Font font = SubtitleTextMeasurer::textFont(metrics.primaryFontSize);
        const double lh = metrics.primaryLineHeight;
        const double b = lines.synthetic ? text.badgeWidth(model.locale()) : 0;
        // Must stay the same sum as in blockSize; another width would break the lines differently
        // from the measured ones.
        const double w = lines.synthetic ? std::max(80.0, textWidth - b - 8) : textWidth;
        const std::string fitted = text.fitted(*lines.primary, font, lh, w, metrics.maxLines);
        const Size size = text.textSize(fitted, font, lh, w);
        const double rowWidth = size.width + (lines.synthetic ? b + 8 : 0);
        // Badge, gap and text are aligned as one row, and the text then starts b + 8 further
        // right.
        double x = aligned(innerLeft, innerWidth, rowWidth, position);
        if (lines.synthetic) {
            addBadge(list, text, model.locale(), {x, y + size.height / 2});
            x += b + 8;
        }
        if (!fitted.empty())
            addOutlined(list, fitted, {x, y}, size, w, font, lh, metrics.primaryStrokeWidth(),
                        Color::white(), alignment);
    }
}

// The box must come from pillSize, whose extra 24 and 10 are the insets used here on both sides.
void addPill(DisplayList& list, const std::string& label, Rect box) {
    list.add(capsule(box, Color::black(0.62)));
    TextItem t;
    t.text = label;
    t.layout.font = SubtitleTextMeasurer::pillFont();
    t.origin = {box.minX() + 12, box.minY() + 5};
    t.color = Color::white();
    list.add(std::move(t));
}

// Lays out the hover bar's row from left to right, centred in the bar.
class BarRow {
public:
    // Holds references only, so the list and the measurer must outlive the row.
    BarRow(DisplayList& list, SubtitleTextMeasurer& text) : list_(list), text_(text) {}

    // Drawing is put off in a callback, because the place of the first item depends on the widths
    // of all of them.
    struct Item {
        double width;
        std::function<void(DisplayList&, Rect)> draw;
    };
    void add(double width, std::function<void(DisplayList&, Rect)> draw) {
        items_.push_back({width, std::move(draw)});
    }
    // Items of 22, 100 and 1 with two gaps of 5 take 133, so in a bar of 400 they start at 133.5.
    // A row too wide for the bar starts 10 from the left and runs over on the right. The callbacks
    // run here, in the order of adding.
    void layout(Rect bar) {
        double total = 0;
        for (const auto& i : items_) total += i.width;
        // The empty case is kept apart because size() - 1 is unsigned and would wrap to a huge
        // number.
        total += spacing * static_cast<double>(items_.empty() ? 0 : items_.size() - 1);
        double x = bar.minX() + std::max(10.0, (bar.width() - total) / 2);
        for (const auto& i : items_) {
            i.draw(list_, {{x, bar.minY()}, {i.width, bar.height()}});
            x += i.width + spacing;
        }
    }

    // A capsule button with a text or a symbol label.
    void button(std::string_view id, const std::string& label, bool symbol, const Font& font,
                bool selected, bool enabled) {
        const Color brand = IslandTokens::brand;
        const double labelWidth =
            symbol ? symbolSize(label, font.size).width : text_.singleLineWidth(label, font);
        // A label narrower than 24 still gets a button of 38; one of 40 gets 54.
        const double width = std::max(24.0, labelWidth) + 14;
        // Measured on a fixed letter, so buttons with the same font are equally high whatever
        // their label.
        const double height = std::ceil(text_.textSize("A", font, 0, 1000).height) + 8;
        // Captures by value, since the callback runs after this method has returned and its
        // parameters are gone.
        add(width, [=, id = std::string(id)](DisplayList& l, Rect slot) {
            const Rect box{{slot.minX(), slot.midY() - height / 2}, {width, height}};
            // Must be matched by the pop below under the same condition, or the fading would reach
            // the items after this button.
            if (!enabled) l.add(PushOpacityItem{disabledOpacity});
            l.add(capsule(box, selected ? brand.withAlpha(0.28) : Color::white(0.08)));
            const Color fg = selected ? brand : Color::white();
            if (symbol) {
                const Size s = symbolSize(label, font.size);
                l.add(SymbolItem{
                    label, {{box.midX() - s.width / 2, box.midY() - s.height / 2}, s}, fg});
            } else {
                TextItem t;
                t.text = label;
                t.layout.font = font;
                // The button's width less its padding, so at least the label's own width: the
                // label is centred and has room on one line.
                t.layout.width = width - 14;
                t.layout.alignment = TextAlignment::center;
                t.origin = {box.minX() + 7, box.minY() + 4};
                t.color = fg;
                l.add(std::move(t));
            }
            if (!enabled) l.add(PopOpacityItem{});
            // Disabled buttons record a region too, so it is press that has to turn down a step
            // beyond the font limits.
            l.hitRegions.push_back({id, box});
        });
    }
    void divider() {
        add(1, [](DisplayList& l, Rect slot) {
            l.add(RoundedRectItem{
                {{slot.minX(), slot.midY() - 8}, {1, 16}}, 0, Color::white(0.18), {}, {}, false});
        });
    }

    static constexpr double spacing = 5;

private:
    DisplayList& list_;
    SubtitleTextMeasurer& text_;
    std::vector<Item> items_;
};

// The reverse of the first three cases in press; a new display mode needs both.
std::string_view displayHit(IslandDisplay d) {
    switch (d) {
        case IslandDisplay::source:
            return Hit::displaySource;
        case IslandDisplay::translation:
            return Hit::displayTranslation;
        case IslandDisplay::bilingual:
            break;
    }
    return Hit::displayBilingual;
}

std::string_view alignmentSymbol(SubtitleAlignment a) {
    switch (a) {
        case SubtitleAlignment::left:
            return "text.alignleft";
        case SubtitleAlignment::right:
            return "text.alignright";
        case SubtitleAlignment::center:
            break;
    }
    return "text.aligncenter";
}

// The margin absorbs rounding from repeated steps: a scale of 0.8000001 already counts as the
// smallest. Drawing and press share this test, so a button drawn as disabled also refuses its
// press.
bool fontDownEnabled(const SubtitleViewModel& m) {
    return m.fontScale() > 0.801;
}
bool fontUpEnabled(const SubtitleViewModel& m) {
    // The same margin at the upper end: from 1.599 on, the scale counts as the largest.
    return m.fontScale() < 1.6 - 0.001;
}

// Collects the controls in the order in which they appear, then places them all at once. Text
// widths depend on the language and the microphone button may be absent, so the row's start is
// worked out anew each time.
void addHoverBar(DisplayList& list, const SubtitleViewModel& model, Rect bar,
                 SubtitleTextMeasurer& text) {
    list.add(capsule(bar, Color::black(0.72), Stroke{Color::white(0.12), 0.5, true}));
    const UILocale locale = model.locale();
    BarRow row(list, text);
    // The handle's hit region is 26 high, not the full height of the bar. Its id has no case in
    // press.
    row.add(22, [](DisplayList& l, Rect slot) {
        const Rect box{{slot.minX(), slot.midY() - 13}, {22, 26}};
        TextItem t;
        t.text = std::string(dragGlyph);
        t.layout.font = Font{16, FontWeight::bold};
        t.layout.width = 22;
        t.layout.alignment = TextAlignment::center;
        t.origin = {box.minX(), box.minY() + 2};
        t.color = Color::white(0.85);
        l.add(std::move(t));
        l.hitRegions.push_back({std::string(Hit::dragHandle), box});
    });

    // The display picker: one segment per mode on a shared capsule.
    struct Segment {
        IslandDisplay display;
        std::string label;
        Font font;
        double width;
    };
    std::vector<Segment> segments;
    // Starts with the inner margin of 2 at either end; each segment after the first adds a gap of
    // 2. Segments of 50, 60 and 70 give 188, which is also where the drawing below ends.
    double pickerWidth = 4;
    for (const auto& [d, word] : EnumWords<IslandDisplay>::table) {
        (void)word;
        const bool selected = d == model.display();
        // The selected label is semibold, so it must be measured in that weight; picking another
        // mode can change the picker's width.
        const Font font{12, selected ? FontWeight::semibold : FontWeight::regular};
        std::string label = CaptionPresentation::displayLabel(d, locale);
        const double w = text.singleLineWidth(label, font) + 16;
        pickerWidth += w + (segments.empty() ? 0 : 2);
        segments.push_back({d, std::move(label), font, w});
    }
    const IslandDisplay selection = model.display();
    // The segments are copied, but the measurer is taken by reference; that holds because the row
    // is laid out before this function returns.
    row.add(pickerWidth, [segments, selection, &text](DisplayList& l, Rect slot) {
        // Uses the regular weight for every segment, so the height does not depend on the
        // selection.
        const double h = std::ceil(text.textSize("A", Font{12}, 0, 1000).height) + 6;
        const Rect outer{{slot.minX(), slot.midY() - h / 2 - 2}, {slot.width(), h + 4}};
        l.add(capsule(outer, Color::white(0.08)));
        double x = outer.minX() + 2;
        for (const auto& s : segments) {
            const Rect box{{x, outer.minY() + 2}, {s.width, h}};
            const bool selected = s.display == selection;
            if (selected) l.add(capsule(box, IslandTokens::brand));
            TextItem t;
            t.text = s.label;
            t.layout.font = s.font;
            t.origin = {box.minX() + 8, box.minY() + 3};
            t.color = selected ? Color::black() : Color::white(0.8);
            l.add(std::move(t));
            // Regions cover the segments only; the gaps of 2 between them belong to none.
            l.hitRegions.push_back({std::string(displayHit(s.display)), box});
            x += s.width + 2;
        }
    });
    row.divider();
    const Font labelFont{13, FontWeight::medium};
    const Font symbolFont{12, FontWeight::semibold};
    row.button(Hit::fontDown, "A\u2212", false, labelFont, false, fontDownEnabled(model));
    row.button(Hit::fontUp, "A+", false, labelFont, false, fontUpEnabled(model));
    row.button(Hit::backdrop, Strings::text("背景", locale), false, labelFont, model.backdrop(),
               true);
    // The symbol shows the alignment in force, not the one a press would lead to.
    row.button(Hit::alignment, std::string(alignmentSymbol(model.alignment())), true, symbolFont,
               false, true);
    row.divider();
    // Without a microphone state the button is left out altogether, and the rest of the row is
    // centred without it. A state of requested shows it disabled.
    if (const auto m = model.snapshot().effectiveMicrophone()) {
        row.button(Hit::microphone, std::string(look(*m).symbol), true, symbolFont,
                   *m == MeetingMicrophone::on, *m != MeetingMicrophone::requested);
    }
    row.button(Hit::lock, "lock", true, symbolFont, false, true);
    row.button(Hit::close, "xmark", true, Font{11, FontWeight::bold}, false, true);
    // Must come last: until now nothing of the row has been drawn, and items added later would be
    // lost.
    row.layout(bar);
}

}  // namespace

// Makes no exception for a null rectangle, so a caller has to check for one first, as cover does.
Rect unionOf(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// These are the resting values; during a change of alignment, build takes a value in between from
// the transition.
double alignmentPosition(SubtitleAlignment alignment) {
    switch (alignment) {
        case SubtitleAlignment::left:
            return 0;
        case SubtitleAlignment::right:
            return 1;
        case SubtitleAlignment::center:
            break;
    }
    return 0.5;
}

// Draws the block first and the bar after it, so the bar lies on top where they meet. If drawn is
// given, it receives the area that was painted, or a null rectangle when there was nothing to
// paint.
DisplayList build(const SubtitleViewModel& model, Size window, SubtitleTextMeasurer& text,
                  const Transition& transition, Rect* drawn) {
    auto unit = [](std::optional<double> v, double otherwise) {
        // A missing, infinite or NaN value gives way to the fallback, and others are limited to 0
        // to 1, so an animation that overshoots to 1.2 counts as 1.
        return v && std::isfinite(*v) ? std::clamp(*v, 0.0, 1.0) : otherwise;
    };
    DisplayList list;
    list.size = window;
    Rect bounds = Rect::null();
    // The outline and the shadow stay inside the plate's padding; the margin is for rounding.
    auto cover = [&bounds](const Rect& r) {
        const Rect grown{{r.minX() - 4, r.minY() - 4}, {r.width() + 8, r.height() + 8}};
        bounds = bounds.isNull() ? grown : unionOf(bounds, grown);
    };
    const SubtitleMetrics metrics(model.fontScale(), model.maxLines());
    const auto content = model.visibleContent();
    std::optional<SubtitleLines> lines;
    if (content == SubtitleVisibleContent::text)
        lines = SubtitleContent::lines(model.snapshot().rows, model.display());
    if (content == SubtitleVisibleContent::preview)
        lines = SubtitleContent::previewSample(model.locale());
    const bool pill =
        content == SubtitleVisibleContent::paused || content == SubtitleVisibleContent::toast;
    // Only live captions fade; pills and the preview are drawn at full strength whatever the
    // transition says.
    const double opacity = content != SubtitleVisibleContent::text
                               ? 1
                               : unit(transition.textOpacity, model.contentShowing() ? 1 : 0);
    const bool shown = content != SubtitleVisibleContent::none && opacity > 0;
    // Live content without any lines stops here, so the lines are present wherever they are read
    // below.
    if (shown && (pill || lines)) {
        const Size size =
            text.blockSize(content, lines, metrics, model.textWidth(), model.locale());
        // Pills stay centred whatever alignment is chosen.
        const double position =
            pill ? 0.5 : unit(transition.alignment, alignmentPosition(model.alignment()));
        // The same placement the controller computes for the hover zone, in window points,
        // between the left and the right one while the alignment moves.
        const Point anchor{window.width / 2, 0};
        const double left =
            SubtitleLayout::contentRect(anchor, size, SubtitleAlignment::left, model.textWidth())
                .minX();
        const double right =
            SubtitleLayout::contentRect(anchor, size, SubtitleAlignment::right, model.textWidth())
                .minX();
        // Tied to the window's bottom edge: a block that gains a line grows upwards. With a left
        // of 100 and a right of 300, position 0.5 puts it at 200.
        const Rect box{
            {left + (right - left) * position, window.height - SubtitleMetrics::edge - size.height},
            size};
        if (pill || (size.width > 0 && size.height > 0)) cover(box);
        if (pill) {
            addPill(list,
                    content == SubtitleVisibleContent::paused
                        ? SubtitleContent::pausedLabel(model.locale())
                        : SubtitleContent::lockedToast(model.locale()),
                    box);
        } else if (size.width > 0 && size.height > 0) {
            // A running transition decides first; at rest, the plate has the model's opacity if
            // the backdrop is on and none if it is off.
            const double plate = unit(transition.plateOpacity,
                                      model.backdrop() ? unit(model.backdropOpacity(), 0) : 0);
            // The block is faded as a group, so text, outline and plate lose strength together;
            // the pop below needs the same condition.
            if (opacity < 1) list.add(PushOpacityItem{opacity});
            addTextBlock(list, model, *lines, box, metrics, text, position, plate);
            if (opacity < 1) list.add(PopOpacityItem{});
        }
    }
    // A lock hides the bar even while the model calls it visible.
    const bool barShown = model.barVisible() && !model.locked();
    const double barOpacity = unit(transition.barOpacity, barShown ? 1 : 0);
    // A bar that should show is built even at opacity 0, so it can be pressed from the first
    // moment of its fade-in; one that is leaving is built until its opacity reaches 0.
    if (barOpacity > 0 || barShown) {
        const Rect bar{{(window.width - model.barWidth()) / 2, model.barTopInset()},
                       {model.barWidth(), barHeight}};
        cover(bar);
        // The regions from this index on are the bar's, which lets the line further down remove
        // exactly those.
        const size_t regions = list.hitRegions.size();
        if (barOpacity < 1) list.add(PushOpacityItem{barOpacity});
        addHoverBar(list, model, bar, text);
        if (barOpacity < 1) list.add(PopOpacityItem{});
        // A bar on its way out takes no press.
        if (!barShown) list.hitRegions.resize(regions);
    }
    if (drawn != nullptr) *drawn = bounds;
    return list;
}

// True means the id led to an action, false that nothing was done: an unknown id, a font step at
// its limit, or a microphone state without an action.
bool press(SubtitleViewModel& model, std::string_view id) {
    if (id == Hit::displaySource) {
        model.pickDisplay(IslandDisplay::source);
    } else if (id == Hit::displayTranslation) {
        model.pickDisplay(IslandDisplay::translation);
    } else if (id == Hit::displayBilingual) {
        model.pickDisplay(IslandDisplay::bilingual);
    } else if (id == Hit::fontDown) {
        // Tested again here because the region is recorded for a disabled button as well.
        if (!fontDownEnabled(model)) return false;
        model.stepFont(-1);
    } else if (id == Hit::fontUp) {
        if (!fontUpEnabled(model)) return false;
        model.stepFont(1);
    } else if (id == Hit::backdrop) {
        model.toggleBackdrop();
    } else if (id == Hit::alignment) {
        model.cycleAlignment();
    } else if (id == Hit::microphone) {
        // The state at the moment of the press decides.
        const auto m = model.snapshot().effectiveMicrophone();
        if (!m) return false;
        // The action comes from the same look-up as the symbol; a state that has none makes the
        // press do nothing.
        const auto action = look(*m).action;
        if (!action) return false;
        // The callback may be unset, and calling an empty std::function throws. The press counts
        // as handled in that case too.
        if (model.onAction) model.onAction(*action);
    } else if (id == Hit::lock) {
        model.lock();
    } else if (id == Hit::close) {
        if (model.onAction) model.onAction(IslandAction::subtitlesClose());
    } else {
        return false;
    }
    return true;
}

}  // namespace ovra::SubtitleView
