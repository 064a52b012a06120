#pragma once

#include <string>
#include <vector>

#include "platform/ScreenGrabber.h"

namespace ovra {

// A box in an image's normalised coordinates: 0 to 1, origin at the lower left, so a larger
// maxY is higher in the picture.
struct NormalizedBox {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    bool operator==(const NormalizedBox&) const = default;
};

struct QRSymbol {
    // The payload's bytes as encoded, without any guess at a character set.
    std::string data;
    NormalizedBox box;
};

// Finds QR codes in a grey picture.
class QRDetector {
public:
    virtual ~QRDetector() = default;
    // The symbols in the order the detector found them. Throws std::runtime_error on failure.
    virtual std::vector<QRSymbol> detect(const GreyImage& image) = 0;
};

}  // namespace ovra
