/*
 * Holds the three subtitle alignments and the compile-time helpers for reading one from a word,
 * stepping to the next and naming it. Words are matched against the EnumWords table. The
 * one-argument label yields a Simplified Chinese text key, which the two-argument overload passes
 * to Strings::text for the wanted language.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"
#include "core/Strings.h"
#include "core/UILocale.h"

namespace ovra {

// Horizontal alignment of the subtitle text block.
enum class SubtitleAlignment { left, center, right };

template <>
struct EnumWords<SubtitleAlignment> {
    static constexpr std::array<std::pair<SubtitleAlignment, std::string_view>, 3> table{{
        {SubtitleAlignment::left, "left"},
        {SubtitleAlignment::center, "center"},
        {SubtitleAlignment::right, "right"},
    }};
};

constexpr std::optional<SubtitleAlignment> subtitleAlignment(std::string_view raw) {
    return fromRawValue<SubtitleAlignment>(raw);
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
    // Reached only by a value outside the three enumerators, such as a cast integer. Having no
    // default case above lets compilers that check switches point out an enumerator added later.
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
