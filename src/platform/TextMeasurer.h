#pragma once

#include <string_view>

#include "core/Geometry.h"
#include "platform/DisplayList.h"

namespace ovra {

struct TextMetrics {
    Size size;          // the laid-out box as drawn (after maxLines and the ellipsis)
    int lineCount = 0;  // lines the text needs in the layout's width, without the maxLines cut
    bool cut = false;   // maxLines or the ellipsis removed text
};

// Measures text exactly as the renderer draws it; main thread only.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual TextMetrics measure(std::string_view text, const TextLayout& layout) = 0;
    // Natural width of the text on one line.
    virtual double singleLineWidth(std::string_view text, const Font& font) = 0;
};

}  // namespace ovra
