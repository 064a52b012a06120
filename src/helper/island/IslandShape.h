#pragma once

#include "core/Geometry.h"
#include "platform/DisplayList.h"

namespace ovra {

// The island's outline: the top edge spans the whole rectangle, the body below is
// topCornerRadius narrower on each side, joined to the top by two concave flares, with rounded
// bottom corners. Rectangles are y-down.
struct IslandShape {
    double topCornerRadius = 10;
    double bottomCornerRadius = 22;

    static constexpr IslandShape opened() { return {19, 24}; }
    static constexpr IslandShape closed() { return {10, 22}; }

    Path path(const Rect& rect) const;
};

}  // namespace ovra
