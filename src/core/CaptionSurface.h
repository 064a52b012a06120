#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/RawValue.h"

namespace ovra {

// Which caption overlays are shown.
enum class CaptionSurface { island, subtitles, both };

inline constexpr std::array<CaptionSurface, 3> allCaptionSurfaces{
    CaptionSurface::island, CaptionSurface::subtitles, CaptionSurface::both};

constexpr std::string_view rawValue(CaptionSurface surface) {
    switch (surface) {
        case CaptionSurface::island:
            return "island";
        case CaptionSurface::subtitles:
            return "subtitles";
        case CaptionSurface::both:
            return "both";
    }
    return "both";
}

// Exact, case-sensitive match of a JSON word.
constexpr std::optional<CaptionSurface> captionSurface(std::string_view raw) {
    return caseWithRawValue(allCaptionSurfaces, raw);
}

constexpr bool showsIsland(CaptionSurface surface) {
    return surface != CaptionSurface::subtitles;
}
constexpr bool showsSubtitles(CaptionSurface surface) {
    return surface != CaptionSurface::island;
}

}  // namespace ovra
