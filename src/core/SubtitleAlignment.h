#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/RawValue.h"
#include "core/Strings.h"
#include "core/UILocale.h"

namespace ovra {

// Horizontal alignment of the subtitle text block.
enum class SubtitleAlignment { left, center, right };

inline constexpr std::array<SubtitleAlignment, 3> allSubtitleAlignments{
    SubtitleAlignment::left, SubtitleAlignment::center, SubtitleAlignment::right};

constexpr std::string_view rawValue(SubtitleAlignment alignment) {
    switch (alignment) {
        case SubtitleAlignment::left:
            return "left";
        case SubtitleAlignment::center:
            return "center";
        case SubtitleAlignment::right:
            return "right";
    }
    return "center";
}

constexpr std::optional<SubtitleAlignment> subtitleAlignment(std::string_view raw) {
    return caseWithRawValue(allSubtitleAlignments, raw);
}

// The alignment button cycles left, center, right, left.
constexpr SubtitleAlignment next(SubtitleAlignment alignment) {
    switch (alignment) {
        case SubtitleAlignment::left:
            return SubtitleAlignment::center;
        case SubtitleAlignment::center:
            return SubtitleAlignment::right;
        case SubtitleAlignment::right:
            return SubtitleAlignment::left;
    }
    return SubtitleAlignment::center;
}

// The interface-text key naming the alignment.
constexpr std::string_view label(SubtitleAlignment alignment) {
    switch (alignment) {
        case SubtitleAlignment::left:
            return "左对齐";
        case SubtitleAlignment::center:
            return "居中";
        case SubtitleAlignment::right:
            return Strings::Keys::alignmentRight;
    }
    return "居中";
}

// The label in the interface language.
std::string label(SubtitleAlignment alignment, UILocale locale);

}  // namespace ovra
