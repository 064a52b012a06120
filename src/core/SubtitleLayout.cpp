/*
 * Works out where the subtitle window, its text and its hover bar go on a chosen screen. resolve
 * picks the screen and any remembered position, which anchor turns into a point, with
 * defaultAnchor for a screen that has none. That point is limited by clampAnchor and then drives
 * the text width, the window frame and the rectangles inside it. normalized goes the other way,
 * turning a point into a position that can be stored per display.
 */
#include "core/SubtitleLayout.h"

#include <algorithm>
#include <cmath>

namespace ovra::SubtitleLayout {

namespace {

// The text area is padded by the plate on both sides; the window by an edge on both sides.
constexpr double platePads = 2 * SubtitleMetrics::platePadH;
constexpr double edges = 2 * SubtitleMetrics::edge;
constexpr double sideMargin = 32;

}  // namespace

// The 420 floor applies to the screen fraction, and the visible width caps the result even below
// that floor. A 1440 point screen at 0.6 gives 864; with only 400 points visible the cap is 400 -
// 32 - 36 = 332.
double maxTextWidth(const SubtitleScreen& screen, double fraction) {
    return std::min(std::max(screen.frame.width() * fraction, 420.0),
                    screen.visibleFrame.width() - sideMargin - platePads);
}

double effectiveTextWidth(Point anchor, const SubtitleScreen& screen, double fraction) {
    const Rect& vis = screen.visibleFrame;
    // Distance to the nearer side. The text is centred on the anchor, so it can use twice this
    // less the padding and edges: 300 points from a side leaves 600 - 36 - 16 = 548.
    const double d = std::min(vis.maxX() - anchor.x, anchor.x - vis.minX());
    return std::max(SubtitleMetrics::minTextWidth,
                    std::min(2 * d - platePads - edges, maxTextWidth(screen, fraction)));
}

// Only the bar's width limits x, so the anchor can come closer to a side than wide text would
// allow; effectiveTextWidth narrows the text for that.
Point clampAnchor(Point anchor, const SubtitleMetrics& metrics, const SubtitleScreen& screen,
                  double barWidth) {
    const Rect& vis = screen.visibleFrame;
    Point out;
    const double loX = vis.minX() + barWidth / 2 + SubtitleMetrics::edge;
    const double hiX = vis.maxX() - (barWidth / 2 + SubtitleMetrics::edge);
    // When the bar does not fit between the sides, the limits cross and the anchor is centred.
    out.x = hiX >= loX ? std::min(std::max(anchor.x, loX), hiX) : vis.midX();
    const double loY = vis.minY() + SubtitleMetrics::edge;
    // The window starts one edge below the anchor, hence the edge added back: at this y the
    // window's top meets the visible top. If the window is too tall, the bottom limit wins.
    const double hiY = vis.maxY() - metrics.windowHeight() + SubtitleMetrics::edge;
    out.y = hiY >= loY ? std::min(std::max(anchor.y, loY), hiY) : loY;
    return out;
}

Size windowSize(const SubtitleMetrics& metrics, double textWidth, double barWidth) {
    return {std::max(barWidth, textWidth + platePads) + edges, metrics.windowHeight()};
}

Rect windowFrame(Point anchor, Size size) {
    return {{anchor.x - size.width / 2, anchor.y - SubtitleMetrics::edge}, size};
}

// Inverse of windowFrame, and must change together with it.
Point anchorFromWindowFrame(const Rect& frame) {
    return {frame.midX(), frame.minY() + SubtitleMetrics::edge};
}

// The offset is a share of the whole screen's height but starts at the visible bottom, so 900
// points of height put the anchor 72 above it.
Point defaultAnchor(const SubtitleScreen& screen) {
    return {screen.visibleFrame.midX(),
            screen.visibleFrame.minY() + bottomFraction * screen.frame.height()};
}

// An empty visible frame would mean dividing by zero, so it gives the middle and the bottom
// instead. SubtitlePosition clamps the result, so an anchor outside the visible frame comes back
// on its border.
SubtitlePosition normalized(Point anchor, const SubtitleScreen& screen) {
    const Rect& vis = screen.visibleFrame;
    const double x = vis.width() > 0 ? (anchor.x - vis.minX()) / vis.width() : 0.5;
    const double y = vis.height() > 0 ? (anchor.y - vis.minY()) / vis.height() : 0;
    return SubtitlePosition(x, y);
}

Point anchor(const SubtitlePosition& position, const SubtitleScreen& screen) {
    const Rect& vis = screen.visibleFrame;
    return {vis.minX() + vis.width() * position.x, vis.minY() + vis.height() * position.y};
}

std::optional<SubtitleScreen> screenContaining(Point p,
                                               const std::vector<SubtitleScreen>& screens) {
    for (const auto& s : screens) {
        if (s.frame.contains(p)) return s;
    }
    // No screen contains the point, so the one with the nearest centre is taken. The null test
    // accepts the first screen whatever its distance, which leaves an empty list as the only way
    // to get nothing.
    const SubtitleScreen* nearest = nullptr;
    double best = INFINITY;
    for (const auto& s : screens) {
        const double d = std::hypot(s.frame.midX() - p.x, s.frame.midY() - p.y);
        if (nearest == nullptr || d < best) {
            nearest = &s;
            best = d;
        }
    }
    if (nearest == nullptr) return std::nullopt;
    return *nearest;
}

std::optional<Resolved> resolve(const std::vector<SubtitleScreen>& screens,
                                const SubtitlePlacement& placement,
                                std::optional<uint32_t> preferredDisplayId,
                                std::optional<uint32_t> mainDisplayId) {
    if (screens.empty()) return std::nullopt;
    const SubtitleScreen* chosen = nullptr;
    // Candidates are tried in this order and the first one that is connected wins. If the last
    // display was 7 and is gone while the preferred 2 is present, 2 is chosen.
    for (const auto& candidate : {placement.lastDisplayId, preferredDisplayId, mainDisplayId}) {
        if (!candidate || chosen) continue;
        const auto it = std::find_if(screens.begin(), screens.end(),
                                     [&](const SubtitleScreen& s) { return s.id == *candidate; });
        if (it != screens.end()) chosen = &*it;
    }
    if (!chosen) chosen = &screens.front();
    std::optional<SubtitlePosition> position;
    // Looked up by the chosen screen, not by lastDisplayId, so a position saved for a disconnected
    // display is not applied to another one.
    if (const auto it = placement.positions.find(chosen->id); it != placement.positions.end())
        position = it->second;
    return Resolved{*chosen, position};
}

std::optional<uint32_t> fallbackDisplayId(const std::vector<SubtitleScreen>& screens,
                                          std::optional<uint32_t> preferredDisplayId,
                                          std::optional<uint32_t> mainDisplayId) {
    // The empty placement removes the last display from the candidates, leaving the preferred one,
    // the main one and then the first in the list.
    const auto resolved = resolve(screens, SubtitlePlacement{}, preferredDisplayId, mainDisplayId);
    if (!resolved) return std::nullopt;
    return resolved->screen.id;
}

Rect contentRect(Point anchor, Size size, SubtitleAlignment alignment, double textWidth) {
    // Half of the padded text column, or of the content when that is wider, in which case all
    // three alignments coincide. For an anchor at 600, content 300 wide and a text width of 464,
    // the column is 500 and the left side is 350, 450 or 550 for left, center and right.
    const double half = std::max(size.width, textWidth + platePads) / 2;
    double left = anchor.x - size.width / 2;
    if (alignment == SubtitleAlignment::left) left = anchor.x - half;
    if (alignment == SubtitleAlignment::right) left = anchor.x + half - size.width;
    return {{left, anchor.y}, size};
}

Rect barRect(Point anchor, const Rect& contentRect, const Rect& windowFrame, double barWidth) {
    // Without content the bar sits just above the anchor, where the text would otherwise begin.
    const double base = contentRect.isNull() ? anchor.y : contentRect.maxY();
    const double w = std::min(windowFrame.width() - edges, barWidth);
    return {{anchor.x - w / 2, base + SubtitleMetrics::barGap}, {w, SubtitleMetrics::barHeight}};
}

double frozenBarOffset(std::optional<double> current, const Rect& fresh, const Rect& windowFrame) {
    // A given offset is kept and fresh ignored, so the bar stays put while the text below it
    // changes height. The clamp still applies: a window 300 tall allows at most 300 - 8 - 32 =
    // 260.
    const double o = current ? *current : fresh.minY() - windowFrame.minY();
    const double hi = windowFrame.height() - SubtitleMetrics::edge - SubtitleMetrics::barHeight;
    // A window too short for the bar pins it to the bottom rather than inverting the range.
    return std::max(0.0, std::min(o, hi));
}

Rect flippedLocalRect(const Rect& rect, const Rect& windowFrame) {
    if (rect.isNull()) return Rect::null();
    // Flipping y turns the rectangle's top into its distance from the window's top: a maxY of 150
    // in a window reaching 300 gives 150.
    return {{rect.minX() - windowFrame.minX(), windowFrame.maxY() - rect.maxY()}, rect.size};
}

}  // namespace ovra::SubtitleLayout
