/*
 * Derives the fonts, line heights and window height of the subtitle bar from one scale and a line
 * count.
 */
#include "core/SubtitleMetrics.h"

#include <algorithm>
#include <cmath>

namespace ovra {

// Members initialize in declaration order, so each font size must stay declared before the line
// height computed from it.
SubtitleMetrics::SubtitleMetrics(double fontScale, int64_t maxLines)
    : fontScale(fontScale),
      maxLines(std::clamp<int64_t>(maxLines, 1, 3)),
      primaryFontSize(30 * fontScale),
      secondaryFontSize(17 * fontScale),
      primaryLineHeight(std::ceil(1.28 * primaryFontSize)),
      secondaryLineHeight(std::ceil(1.32 * secondaryFontSize)),
      lineGap(4 * fontScale) {}

double SubtitleMetrics::primaryStrokeWidth() const {
    return std::max(0.09 * primaryFontSize, 2.0);
}

double SubtitleMetrics::secondaryStrokeWidth() const {
    return std::max(0.07 * secondaryFontSize, 1.2);
}

// Allows maxLines for both texts. At scale 1 with two lines this is 46 + 4 + 78 + 16 = 144, making
// the window 200 high.
double SubtitleMetrics::textBlockMaxHeight() const {
    const auto lines = static_cast<double>(maxLines);
    return lines * secondaryLineHeight + lineGap + lines * primaryLineHeight + 2 * platePadV;
}

double SubtitleMetrics::windowHeight() const {
    return textBlockMaxHeight() + barHeight + 2 * edge + barGap;
}

}  // namespace ovra
