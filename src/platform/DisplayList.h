#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Geometry.h"

namespace ovra {

// What a view draws, as a plain value. Coordinates are points in the panel's own space with the
// origin at the top left and y growing downwards (as views lay out); the renderer scales them to
// pixels. Items are drawn in order.

// sRGB components and opacity, each 0...1, not premultiplied.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr Color rgb255(double r, double g, double b, double a = 1) {
        return Color{r / 255, g / 255, b / 255, a};
    }
    static constexpr Color white(double a = 1) { return Color{1, 1, 1, a}; }
    static constexpr Color black(double a = 1) { return Color{0, 0, 0, a}; }
    static constexpr Color clear() { return Color{0, 0, 0, 0}; }
    Color withAlpha(double a) const { return Color{red, green, blue, a}; }
    bool operator==(const Color&) const = default;
};

enum class FontWeight { regular, medium, semibold, bold };
// monospaced: a monospaced family; monospacedDigits: tabular figures in the normal family.
enum class FontDesign { regular, monospaced };

struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    FontDesign design = FontDesign::regular;
    bool monospacedDigits = false;
    bool operator==(const Font&) const = default;
};

enum class TextAlignment { left, center, right };
// Where "…" replaces text that does not fit the run's width on its lines.
enum class Ellipsis { none, start, end };

// How a text is laid out (measuring and drawing use the same value, so what is measured is
// what is drawn).
struct TextLayout {
    Font font;
    // Width available for wrapping by words; 0 lays the text out on one line at its natural width.
    double width = 0;
    // Every line exactly this tall; 0 uses the font's natural line height.
    double lineHeight = 0;
    // With a width: at most this many lines (0 = no limit); the rest is cut, with the ellipsis.
    int maxLines = 0;
    Ellipsis ellipsis = Ellipsis::none;
    TextAlignment alignment = TextAlignment::left;
    bool operator==(const TextLayout&) const = default;
};

struct Shadow {
    Color color = Color::black(0.5);
    double radius = 0;
    Point offset;
    bool operator==(const Shadow&) const = default;
};

struct Stroke {
    Color color;
    double width = 1;
    bool roundJoins = true;
    bool operator==(const Stroke&) const = default;
};

// A path made of moves, lines, quadratic and cubic curves.
struct PathElement {
    enum class Kind { move, line, quad, cubic, close };
    Kind kind = Kind::move;
    Point p1;  // end point (move, line); control point (quad, cubic)
    Point p2;  // end point (quad); second control point (cubic)
    Point p3;  // end point (cubic)
    bool operator==(const PathElement&) const = default;
};

struct Path {
    std::vector<PathElement> elements;

    Path& moveTo(Point p) { return add({PathElement::Kind::move, p, {}, {}}); }
    Path& lineTo(Point p) { return add({PathElement::Kind::line, p, {}, {}}); }
    Path& quadTo(Point control, Point end) {
        return add({PathElement::Kind::quad, control, end, {}});
    }
    Path& curveTo(Point c1, Point c2, Point end) {
        return add({PathElement::Kind::cubic, c1, c2, end});
    }
    Path& close() { return add({PathElement::Kind::close, {}, {}, {}}); }
    bool empty() const { return elements.empty(); }
    bool operator==(const Path&) const = default;

private:
    Path& add(PathElement e) {
        elements.push_back(e);
        return *this;
    }
};

// A rectangle with rounded corners; radius height/2 makes a capsule. continuous: the smoother
// corner curve (drawn as a slightly larger circular radius).
struct RoundedRectItem {
    Rect rect;
    double radius = 0;
    Color fill;
    std::optional<Stroke> stroke = std::nullopt;
    std::optional<Shadow> shadow = std::nullopt;
    bool continuous = false;
    bool operator==(const RoundedRectItem&) const = default;
};

struct EllipseItem {
    Rect rect;
    Color fill;
    bool operator==(const EllipseItem&) const = default;
};

struct PathItem {
    Path path;
    std::optional<Color> fill = std::nullopt;
    std::optional<Stroke> stroke = std::nullopt;
    std::optional<Shadow> shadow = std::nullopt;
    bool operator==(const PathItem&) const = default;
};

// A text laid out with `layout`, its layout box's top-left corner at `origin`. With an outline
// the glyphs are widened by half the outline's width in its colour, then filled over it; an
// outlined text's shadow is drawn in the outline's colour, under the outline, at the shadow's
// opacity.
struct TextItem {
    std::string text;
    Point origin;
    TextLayout layout;
    Color color;
    std::optional<Stroke> outline = std::nullopt;
    std::optional<Shadow> shadow = std::nullopt;
    bool operator==(const TextItem&) const = default;
};

// A named symbol ("mic.fill", "pause.fill", "xmark", "chevron.down", …; see Symbols.h) drawn to
// fit `rect`, centred.
struct SymbolItem {
    std::string name;
    Rect rect;
    Color color;
    bool operator==(const SymbolItem&) const = default;
};

// Later items are clipped to the rectangle or path (intersected with any outer clip) until the
// matching PopClip.
struct PushClipItem {
    std::optional<Path> path = std::nullopt;  // absent: the rectangle
    Rect rect;
    bool antialias = true;
    bool operator==(const PushClipItem&) const = default;
};
struct PopClipItem {
    bool operator==(const PopClipItem&) const = default;
};

// Later items are drawn as a group at this opacity, until the matching PopOpacity.
struct PushOpacityItem {
    double opacity = 1;
    bool operator==(const PushOpacityItem&) const = default;
};
struct PopOpacityItem {
    bool operator==(const PopOpacityItem&) const = default;
};

// Later items move by this offset (added to outer offsets) until the matching PopTranslate.
struct PushTranslateItem {
    Point offset;
    bool operator==(const PushTranslateItem&) const = default;
};
struct PopTranslateItem {
    bool operator==(const PopTranslateItem&) const = default;
};

using DisplayItem =
    std::variant<RoundedRectItem, EllipseItem, PathItem, TextItem, SymbolItem, PushClipItem,
                 PopClipItem, PushOpacityItem, PopOpacityItem, PushTranslateItem, PopTranslateItem>;

// A rectangle that takes the pointer, named for the view that owns it ("island", "pause", …).
struct HitRegion {
    std::string id;
    Rect rect;
    bool operator==(const HitRegion&) const = default;
};

struct DisplayList {
    Size size;  // the panel content size in points
    std::vector<DisplayItem> items;
    // The regions that take the pointer; everything else lets clicks through to what is below.
    std::vector<HitRegion> hitRegions;

    template <typename Item>
    DisplayList& add(Item item) {
        items.emplace_back(std::move(item));
        return *this;
    }
    // The topmost (last added) region containing the point, if any.
    const HitRegion* hitTest(Point p) const {
        for (auto it = hitRegions.rbegin(); it != hitRegions.rend(); ++it)
            if (it->rect.contains(p)) return &*it;
        return nullptr;
    }
    // All items of one kind, in order (for tests and hit testing).
    template <typename Item>
    std::vector<Item> all() const {
        std::vector<Item> out;
        for (const auto& item : items)
            if (auto* p = std::get_if<Item>(&item)) out.push_back(*p);
        return out;
    }
    bool operator==(const DisplayList&) const = default;
};

// Pixels produced by a renderer: premultiplied ARGB in native-endian 32-bit words, rows of
// `width` words.
struct ImageBuffer {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    static uint8_t alphaOf(uint32_t p) { return static_cast<uint8_t>(p >> 24); }
    static uint8_t redOf(uint32_t p) { return static_cast<uint8_t>(p >> 16); }
    static uint8_t greenOf(uint32_t p) { return static_cast<uint8_t>(p >> 8); }
    static uint8_t blueOf(uint32_t p) { return static_cast<uint8_t>(p); }
};

// Draws display lists into pixels (the panels use it; tests and the bench may use it directly).
class DisplayRenderer {
public:
    virtual ~DisplayRenderer() = default;
    // Draws `list` scaled by `scale` (pixels per point) into `into`, which is resized to the
    // list's size in pixels when it differs. With `damage` (points) only that rectangle is
    // cleared and redrawn.
    virtual void render(const DisplayList& list, double scale, ImageBuffer& into,
                        std::optional<Rect> damage = std::nullopt) = 0;
};

}  // namespace ovra
