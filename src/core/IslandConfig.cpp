/*
 * Turns one request object into overlay settings. The reader checks the members in a fixed order
 * and throws at the first one it refuses; the constructor then brings the font scale into range,
 * so directly built settings get the same limits.
 */
#include "core/IslandConfig.h"

#include <cmath>

#include "core/ControlParseError.h"
#include "core/JSONConvert.h"

namespace ovra {

namespace {

double clampIslandFontScale(double value) {
    // NaN needs its own test: it compares false with everything, and std::min would pass it
    // through.
    if (std::isnan(value) || value < IslandConfig::fontScaleRange.lowerBound)
        return IslandConfig::fontScaleRange.lowerBound;
    return std::min(value, IslandConfig::fontScaleRange.upperBound);
}

}  // namespace

// An absent scale stays absent, so it still means "unchanged"; a scale of 3.0 is stored as 2.0.
IslandConfig::IslandConfig(bool visible, std::optional<bool> clickThrough,
                           std::optional<double> fontScale, std::optional<IslandDisplay> display,
                           std::optional<CaptionSurface> surface,
                           std::optional<SubtitleConfig> subtitles, std::optional<UILocale> locale)
    : visible(visible),
      clickThrough(clickThrough),
      fontScale(fontScale ? std::optional(clampIslandFontScale(*fontScale)) : std::nullopt),
      display(display),
      surface(surface),
      subtitles(std::move(subtitles)),
      locale(locale) {}

IslandConfig IslandConfig::fromJSON(const nlohmann::json& request) {
    using namespace JSONConvert;
    // The numbers 1 and 0 are accepted as well, but the text "true" fails like a missing member.
    const auto visible = flexibleBool(member(request, "visible"));
    if (!visible) throw ControlParseError("bad_command", "island.config needs boolean 'visible'");

    std::optional<IslandDisplay> display;
    // A display that is not a string counts as not given; only an unknown word throws.
    if (const auto word = string(member(request, "display"))) {
        display = fromRawValue<IslandDisplay>(*word);
        if (!display)
            throw ControlParseError("bad_command", "unknown display '" + std::string(*word) + "'");
    }

    std::optional<double> fontScale;
    // Texts and null are skipped as if absent. Booleans count as numbers, so true gives 1.0 while
    // false gives 0 and throws.
    if (const auto* v = member(request, "fontScale"); v && isNumeric(*v)) {
        const double scale = numericDouble(*v);
        // Only the sign and finiteness are tested here: 0.1 passes and is raised to 0.75 by the
        // constructor.
        if (!std::isfinite(scale) || !(scale > 0))
            throw ControlParseError("bad_command", "fontScale must be a positive number");
        fontScale = scale;
    }

    std::optional<SubtitleConfig> subtitles;
    if (const auto* v = member(request, "subtitles")) subtitles = SubtitleConfig::fromJSON(*v);

    std::optional<CaptionSurface> surface;
    if (const auto word = string(member(request, "surface"))) surface = captionSurface(*word);

    std::optional<UILocale> locale;
    if (const auto code = string(member(request, "locale"))) locale = uiLocale(*code);

    return IslandConfig(*visible, flexibleBool(member(request, "clickThrough")), fontScale, display,
                        surface, std::move(subtitles), locale);
}

}  // namespace ovra
