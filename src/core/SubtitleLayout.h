#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Geometry.h"
#include "core/SubtitleAlignment.h"
#include "core/SubtitleMetrics.h"
#include "core/SubtitlePlacement.h"

namespace ovra {

// A display as the layout sees it.
struct SubtitleScreen {
    uint32_t id = 0;
    Rect frame;         // the whole screen
    Rect visibleFrame;  // less panels and docks

    bool operator==(const SubtitleScreen&) const = default;
};

// The geometry of the subtitle bar's window. Everything is in global screen coordinates (y up)
// unless said otherwise. The anchor is the window's horizontal centre and the bottom of its text
// area, `edge` points above the window's bottom.
namespace SubtitleLayout {

inline constexpr double bottomFraction = 0.08;
inline constexpr double widthFraction = 0.6;

struct Resolved {
    SubtitleScreen screen;
    std::optional<SubtitlePosition> position;  // remembered for that screen
    bool operator==(const Resolved&) const = default;
};

double maxTextWidth(const SubtitleScreen& screen, double fraction);
// Narrower near a side of the screen, never below the minimum text width.
double effectiveTextWidth(Point anchor, const SubtitleScreen& screen, double fraction);
Point clampAnchor(Point anchor, const SubtitleMetrics& metrics, const SubtitleScreen& screen,
                  double barWidth);
Size windowSize(const SubtitleMetrics& metrics, double textWidth, double barWidth);
Rect windowFrame(Point anchor, Size size);
Point anchorFromWindowFrame(const Rect& frame);
Point defaultAnchor(const SubtitleScreen& screen);
SubtitlePosition normalized(Point anchor, const SubtitleScreen& screen);
Point anchor(const SubtitlePosition& position, const SubtitleScreen& screen);
std::optional<SubtitleScreen> screenContaining(Point p, const std::vector<SubtitleScreen>& screens);
std::optional<Resolved> resolve(const std::vector<SubtitleScreen>& screens,
                                const SubtitlePlacement& placement,
                                std::optional<uint32_t> preferredDisplayId,
                                std::optional<uint32_t> mainDisplayId);
std::optional<uint32_t> fallbackDisplayId(const std::vector<SubtitleScreen>& screens,
                                          std::optional<uint32_t> preferredDisplayId,
                                          std::optional<uint32_t> mainDisplayId);
Rect contentRect(Point anchor, Size size, SubtitleAlignment alignment, double textWidth);
Rect barRect(Point anchor, const Rect& contentRect, const Rect& windowFrame, double barWidth);
double frozenBarOffset(std::optional<double> current, const Rect& fresh, const Rect& windowFrame);
// Window-local coordinates with the origin at the top left; the null rectangle stays null.
Rect flippedLocalRect(const Rect& rect, const Rect& windowFrame);

}  // namespace SubtitleLayout

}  // namespace ovra
