#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"

namespace ovra {

// Presets for the widest the subtitle text may be.
enum class SubtitleWidth { narrow, standard, wide };

template <>
struct EnumWords<SubtitleWidth> {
    static constexpr std::array<std::pair<SubtitleWidth, std::string_view>, 3> table{{
        {SubtitleWidth::narrow, "narrow"},
        {SubtitleWidth::standard, "standard"},
        {SubtitleWidth::wide, "wide"},
    }};
};

constexpr std::optional<SubtitleWidth> subtitleWidth(std::string_view raw) {
    return fromRawValue<SubtitleWidth>(raw);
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
