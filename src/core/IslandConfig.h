#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/CaptionEnums.h"
#include "core/CaptionSurface.h"
#include "core/SubtitleConfig.h"
#include "core/UILocale.h"

namespace ovra {

// The overlay settings of one "island.config" request; an absent field leaves the current
// setting unchanged.
struct IslandConfig {
    static constexpr ClosedRange<double> fontScaleRange{0.75, 2.0};

    bool visible = false;
    std::optional<bool> clickThrough;
    std::optional<double> fontScale;
    std::optional<IslandDisplay> display;
    std::optional<CaptionSurface> surface;
    std::optional<SubtitleConfig> subtitles;
    std::optional<UILocale> locale;  // the only input that sets the interface language

    // Clamps a given fontScale into fontScaleRange (NaN gives the lower bound).
    IslandConfig(bool visible, std::optional<bool> clickThrough, std::optional<double> fontScale,
                 std::optional<IslandDisplay> display, std::optional<CaptionSurface> surface,
                 std::optional<SubtitleConfig> subtitles, std::optional<UILocale> locale);

    // Reads the request object itself; throws ControlParseError for a missing "visible", an
    // unknown display word or a fontScale that is not a positive number, in that order.
    static IslandConfig fromJSON(const nlohmann::json& request);

    bool operator==(const IslandConfig&) const = default;
};

}  // namespace ovra
