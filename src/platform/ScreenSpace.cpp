/*
 * Converts between root pixels, whose y grows downwards, and global points, whose y grows upwards
 * from the primary monitor's bottom-left corner. A space holds that corner and a clamped scale,
 * and its two directions undo each other, apart from the rounding of rectangles to whole pixels.
 * Arranging the monitors puts the primary first and measures each one in the primary's space.
 * Rebuilding a space from the resulting list relies on that order.
 */
#include "platform/ScreenSpace.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ovra {

namespace {

// The result is used as a divisor, so zero, negative and non-finite scales become 1, while 0.1 is
// raised to 0.5.
double saneScale(double scale) {
    if (!std::isfinite(scale) || scale <= 0) return 1;
    return std::clamp(scale, 0.5, 8.0);
}

std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width);
    const int y1 = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that only touch along an edge share no pixel and count as disjoint.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

ScreenSpace::ScreenSpace(PixelRect primary, double scale)
    : originX_(primary.x), bottomY_(double(primary.y) + primary.height), scale_(saneScale(scale)) {}

Point ScreenSpace::toPoints(double pixelX, double pixelY) const {
    // With a 1920 x 1080 primary at the root origin and scale 2, pixel (20, 1040) becomes point
    // (10, 20).
    return Point{(pixelX - originX_) / scale_, (bottomY_ - pixelY) / scale_};
}

Rect ScreenSpace::toPoints(const PixelRect& pixels) const {
    const Point bottomLeft = toPoints(pixels.x, double(pixels.y) + pixels.height);
    return Rect{bottomLeft, Size{pixels.width / scale_, pixels.height / scale_}};
}

Point ScreenSpace::toPixels(Point points) const {
    return Point{originX_ + points.x * scale_, bottomY_ - points.y * scale_};
}

PixelRect ScreenSpace::toPixels(const Rect& points) const {
    if (points.isNull()) return PixelRect{0, 0, 1, 1};
    const Point topLeft = toPixels(Point{points.minX(), points.maxY()});
    const Point bottomRight = toPixels(Point{points.maxX(), points.minY()});
    // Far outside any screen X coordinates stop meaning anything; keep them in 16-bit range.
    auto clampCoord = [](double v) { return std::clamp(v, -30000.0, 30000.0); };
    // A hair of tolerance so that exact pixel edges computed in floating point stay exact.
    const double x0 = std::floor(clampCoord(topLeft.x) + 1e-6);
    const double y0 = std::floor(clampCoord(topLeft.y) + 1e-6);
    const double x1 = std::ceil(clampCoord(bottomRight.x) - 1e-6);
    const double y1 = std::ceil(clampCoord(bottomRight.y) - 1e-6);
    // Infinite edges were already clamped; this catches NaN, which passes through the clamp and
    // has no defined conversion to int.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return PixelRect{0, 0, 1, 1};
    return PixelRect{int(x0), int(y0), std::max(1, int(x1 - x0)), std::max(1, int(y1 - y0))};
}

std::vector<ScreenInfo> ScreenSpace::arrange(const std::vector<MonitorPixels>& monitors,
                                             double scale, std::optional<PixelRect> workArea) {
    std::vector<const MonitorPixels*> usable;
    for (const auto& m : monitors)
        if (m.rect.width > 0 && m.rect.height > 0) usable.push_back(&m);
    if (usable.empty()) return {};
    auto primary = std::find_if(usable.begin(), usable.end(), [](auto* m) { return m->primary; });
    if (primary == usable.end()) primary = usable.begin();
    // Moves the primary to the front and keeps the others in order: A, B, C with C primary becomes
    // C, A, B.
    std::rotate(usable.begin(), primary, primary + 1);

    const double s = saneScale(scale);
    const ScreenSpace space(usable.front()->rect, s);
    std::vector<ScreenInfo> out;
    for (size_t i = 0; i < usable.size(); ++i) {
        const auto& m = *usable[i];
        ScreenInfo info;
        info.displayID = displayID(m.name);
        info.name = m.name;
        info.frame = space.toPoints(m.rect);
        // A work area that misses this monitor leaves its full frame as the visible one.
        const auto visible = workArea ? intersect(*workArea, m.rect) : std::nullopt;
        info.visibleFrame = visible ? space.toPoints(*visible) : info.frame;
        info.backingScale = s;
        // Position decides, so a second monitor marked primary is reported as not primary.
        info.primary = i == 0;
        info.pixels = m.rect;
        out.push_back(std::move(info));
    }
    return out;
}

ScreenSpace ScreenSpace::of(const std::vector<ScreenInfo>& screens) {
    if (screens.empty()) return ScreenSpace();
    return ScreenSpace(screens.front().pixels, screens.front().backingScale);
}

uint32_t ScreenSpace::displayID(std::string_view outputName) {
    // FNV-1a: the same name gives the same id in every run.
    uint32_t hash = 2166136261u;
    for (unsigned char c : outputName) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

double ScreenSpace::scaleFromDPI(std::optional<std::string_view> dpi) {
    if (!dpi) return 1;
    std::string_view text = *dpi;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text after the number is ignored, and 144 gives 1.5. from_chars also accepts "inf" and
    // "nan", hence the finite check.
    if (ec != std::errc() || !std::isfinite(value) || value < 24 || value > 96 * 8) return 1;
    return value / 96.0;
}

}  // namespace ovra
