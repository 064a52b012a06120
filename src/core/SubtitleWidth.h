#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/RawValue.h"

namespace ovra {

// Presets for the widest the subtitle text may be.
enum class SubtitleWidth { narrow, standard, wide };

inline constexpr std::array<SubtitleWidth, 3> allSubtitleWidths{
    SubtitleWidth::narrow, SubtitleWidth::standard, SubtitleWidth::wide};

constexpr std::string_view rawValue(SubtitleWidth width) {
    switch (width) {
        case SubtitleWidth::narrow:
            return "narrow";
        case SubtitleWidth::standard:
            return "standard";
        case SubtitleWidth::wide:
            return "wide";
    }
    return "standard";
}

constexpr std::optional<SubtitleWidth> subtitleWidth(std::string_view raw) {
    return caseWithRawValue(allSubtitleWidths, raw);
}

// The share of a screen's frame width the text may take at most.
constexpr double fraction(SubtitleWidth width) {
    switch (width) {
        case SubtitleWidth::narrow:
            return 0.45;
        case SubtitleWidth::standard:
            return 0.6;
        case SubtitleWidth::wide:
            return 0.8;
    }
    return 0.6;
}

}  // namespace ovra
