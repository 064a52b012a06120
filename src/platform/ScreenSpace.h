#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Geometry.h"

namespace ovra {

// A rectangle of the X root window in pixels, y growing downwards.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// One monitor as the display server lists it.
struct MonitorPixels {
    std::string name;  // the output name, e.g. "DP-1"
    PixelRect rect;
    bool primary = false;
};

// One screen in the global point space: origin at the primary screen's bottom-left corner,
// y growing upwards; one point is `backingScale` pixels.
struct ScreenInfo {
    uint32_t displayID = 0;  // stable and non-zero for the same output name
    std::string name;
    Rect frame;
    Rect visibleFrame;  // the frame less panels and docks (the work area), else the frame
    double backingScale = 1;
    bool primary = false;
    PixelRect pixels;
    bool operator==(const ScreenInfo&) const = default;
};

// The one place where global points (y up) and root pixels (y down) are converted.
class ScreenSpace {
public:
    // The identity at scale 1 with the primary screen's bottom edge at pixel row 0.
    ScreenSpace() = default;
    // `primary` is the primary monitor in pixels; `scale` pixels per point (clamped to a sane
    // range; anything not finite counts as 1).
    ScreenSpace(PixelRect primary, double scale);

    double scale() const { return scale_; }

    Point toPoints(double pixelX, double pixelY) const;
    Rect toPoints(const PixelRect& pixels) const;
    Point toPixels(Point points) const;
    // The smallest pixel rectangle covering the points rectangle, at least 1 x 1.
    PixelRect toPixels(const Rect& points) const;

    // Screens from the server's monitors: zero-sized ones dropped, the primary first (the first
    // listed when none is marked), others in the order given. `workArea` (root pixels) clipped
    // to each monitor gives the visible frame.
    static std::vector<ScreenInfo> arrange(const std::vector<MonitorPixels>& monitors, double scale,
                                           std::optional<PixelRect> workArea = std::nullopt);
    // The space for these screens (the identity when there are none).
    static ScreenSpace of(const std::vector<ScreenInfo>& screens);
    // A stable non-zero id for an output name.
    static uint32_t displayID(std::string_view outputName);
    // Pixels per point from the Xft.dpi resource text; 1 when absent or unusable.
    static double scaleFromDPI(std::optional<std::string_view> dpi);

private:
    double originX_ = 0;  // pixel column of the point x = 0
    double bottomY_ = 0;  // pixel row of the point y = 0
    double scale_ = 1;
};

}  // namespace ovra
