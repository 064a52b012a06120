/*
 * Builds the island's outline as one closed path, with the flares and rounded corners drawn as
 * quadratic curves.
 */
#include "helper/island/IslandShape.h"

namespace ovra {

Path IslandShape::path(const Rect& r) const {
    const double t = topCornerRadius;
    const double b = bottomCornerRadius;
    Path p;
    // With opened() the flares take 19 points a side, so a 924-point rectangle has an 886-point
    // body.
    p.moveTo({r.minX(), r.minY()})
        .quadTo({r.minX() + t, r.minY()}, {r.minX() + t, r.minY() + t})
        .lineTo({r.minX() + t, r.maxY() - b})
        .quadTo({r.minX() + t, r.maxY()}, {r.minX() + t + b, r.maxY()})
        .lineTo({r.maxX() - t - b, r.maxY()})
        .quadTo({r.maxX() - t, r.maxY()}, {r.maxX() - t, r.maxY() - b})
        .lineTo({r.maxX() - t, r.minY() + t})
        .quadTo({r.maxX() - t, r.minY()}, {r.maxX(), r.minY()})
        .lineTo({r.minX(), r.minY()})
        .close();
    return p;
}

}  // namespace ovra
