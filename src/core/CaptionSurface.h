/*
 * Ties three overlay choices to their JSON words and tells which overlays a choice includes.
 * Reading goes through the shared table lookup, so a word outside the table gives nullopt.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"

namespace ovra {

// Which caption overlays are shown.
enum class CaptionSurface { island, subtitles, both };

template <>
struct EnumWords<CaptionSurface> {
    static constexpr std::array<std::pair<CaptionSurface, std::string_view>, 3> table{{
        {CaptionSurface::island, "island"},
        {CaptionSurface::subtitles, "subtitles"},
        {CaptionSurface::both, "both"},
    }};
};

// Exact, case-sensitive match of a JSON word.
constexpr std::optional<CaptionSurface> captionSurface(std::string_view raw) {
    return fromRawValue<CaptionSurface>(raw);
}

constexpr bool showsIsland(CaptionSurface surface) {
    // Excludes the one value without the island, so both passes here and in showsSubtitles.
    return surface != CaptionSurface::subtitles;
}
constexpr bool showsSubtitles(CaptionSurface surface) {
    return surface != CaptionSurface::island;
}

}  // namespace ovra
