#pragma once

#include <cstdint>

#include "core/UILocale.h"

namespace ovra {

// Sizes of the subtitle bar derived from the text scale and the line count, in points.
struct SubtitleMetrics {
    static constexpr double platePadH = 18;
    static constexpr double platePadV = 8;
    static constexpr double barHeight = 32;
    static constexpr double barGap = 8;
    static constexpr double edge = 8;
    static constexpr double barMinWidth = 460;
    static constexpr double meetingBarExtraWidth = 40;
    static constexpr double minTextWidth = 240;

    double fontScale;  // as given, not clamped
    int64_t maxLines;  // clamped into 1...3
    double primaryFontSize;
    double secondaryFontSize;
    double primaryLineHeight;
    double secondaryLineHeight;
    double lineGap;

    SubtitleMetrics(double fontScale, int64_t maxLines);

    double primaryStrokeWidth() const;
    double secondaryStrokeWidth() const;
    // The tallest text block, padding above and below included.
    double textBlockMaxHeight() const;
    // Text block, gap, hover bar and margins.
    double windowHeight() const;

    static double barWidth(bool meeting) {
        return meeting ? barMinWidth + meetingBarExtraWidth : barMinWidth;
    }
    // Room for the longer control texts of some languages.
    static double barExtraWidth(UILocale locale) {
        switch (locale) {
            case UILocale::en:
                return 120;
            case UILocale::ja:
            case UILocale::ko:
                return 20;
            default:
                return 0;
        }
    }
    static double barWidth(bool meeting, UILocale locale) {
        return barWidth(meeting) + barExtraWidth(locale);
    }

    bool operator==(const SubtitleMetrics&) const = default;
};

}  // namespace ovra
