#pragma once

#include <algorithm>
#include <cmath>

namespace ovra {

// Screen geometry in points, in the platform's global space: origin at the bottom left of the
// main display, y growing upwards.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    // The null rectangle stands for "nothing shown"; it is not the same as an empty one at 0,0.
    static Rect null() { return Rect{{INFINITY, INFINITY}, {0, 0}}; }
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }

    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }

    // Half-open like the platform's: the maximum edges are outside.
    bool contains(Point p) const {
        return !isNull() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }

    bool operator==(const Rect&) const = default;
};

}  // namespace ovra
