#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/SubtitleAlignment.h"
#include "core/SubtitlePlacement.h"
#include "core/SubtitleWidth.h"

namespace ovra {

template <typename T>
struct ClosedRange {
    T lowerBound;
    T upperBound;

    constexpr bool contains(T value) const { return lowerBound <= value && value <= upperBound; }
};

// The "subtitles" object of an island configuration. An absent field means the application
// did not send it, so the receiver keeps its own value.
struct SubtitleConfig {
    static constexpr ClosedRange<double> fontScaleRange{0.8, 1.6};
    static constexpr double fontScaleStep = 0.1;
    static constexpr ClosedRange<int64_t> maxLinesRange{1, 3};
    static constexpr int64_t defaultMaxLines = 2;
    static constexpr ClosedRange<double> backdropOpacityRange{0.2, 0.85};
    static constexpr double defaultBackdropOpacity = 0.45;

    std::optional<bool> backdrop;
    std::optional<bool> locked;
    std::optional<double> fontScale;
    std::optional<SubtitleAlignment> alignment;
    std::optional<int64_t> maxLines;
    std::optional<SubtitleWidth> width;
    std::optional<double> backdropOpacity;
    std::optional<uint32_t> preferredDisplayId;
    bool preview = false;
    std::optional<SubtitlePlacement> placement;

    SubtitleConfig() = default;
    // Sanitizes: fontScale and backdropOpacity are clamped, a maxLines outside 1...3 dropped.
    SubtitleConfig(std::optional<bool> backdrop, std::optional<bool> locked,
                   std::optional<double> fontScale, std::optional<SubtitleAlignment> alignment,
                   std::optional<int64_t> maxLines, std::optional<SubtitleWidth> width,
                   std::optional<double> backdropOpacity,
                   std::optional<uint32_t> preferredDisplayId, bool preview,
                   std::optional<SubtitlePlacement> placement);

    // Absent only when `json` is not an object; each bad field is left absent on its own.
    static std::optional<SubtitleConfig> fromJSON(const nlohmann::json& json);

    // Below the range or NaN gives the lower bound.
    static double clampFontScale(double value);
    // Within range, rounded to hundredths; below it or NaN gives the lower bound.
    static double clampBackdropOpacity(double value);

    bool operator==(const SubtitleConfig&) const = default;
};

}  // namespace ovra
