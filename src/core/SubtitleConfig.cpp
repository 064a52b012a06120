/*
 * Builds subtitle settings from typed values or from a JSON object and holds both routes to the
 * same ranges. The constructor sanitizes in its initializer list, while fromJSON starts from an
 * empty configuration and assigns the fields directly, so it has to apply the limits itself. Both
 * share the two clamp functions.
 */
#include "core/SubtitleConfig.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/Rounding.h"
#include "core/SubtitleReaders.h"

namespace ovra {

SubtitleConfig::SubtitleConfig(std::optional<bool> backdrop, std::optional<bool> locked,
                               std::optional<double> fontScale,
                               std::optional<SubtitleAlignment> alignment,
                               std::optional<int64_t> maxLines, std::optional<SubtitleWidth> width,
                               std::optional<double> backdropOpacity,
                               std::optional<uint32_t> preferredDisplayId, bool preview,
                               std::optional<SubtitlePlacement> placement)
    : backdrop(backdrop),
      locked(locked),
      fontScale(fontScale ? std::optional(clampFontScale(*fontScale)) : std::nullopt),
      alignment(alignment),
      maxLines(maxLines && maxLinesRange.contains(*maxLines) ? maxLines : std::nullopt),
      width(width),
      backdropOpacity(backdropOpacity ? std::optional(clampBackdropOpacity(*backdropOpacity))
                                      : std::nullopt),
      preferredDisplayId(preferredDisplayId),
      preview(preview),
      placement(std::move(placement)) {}

double SubtitleConfig::clampFontScale(double value) {
    // Written so that NaN fails the first test and lands on the lower bound.
    if (!(value >= fontScaleRange.lowerBound)) return fontScaleRange.lowerBound;
    // NaN has already returned, so min compares real numbers here: 2.0 gives 1.6 and 1.25 stays as
    // it is.
    return std::min(value, fontScaleRange.upperBound);
}

double SubtitleConfig::clampBackdropOpacity(double value) {
    if (!(value >= backdropOpacityRange.lowerBound)) return backdropOpacityRange.lowerBound;
    // Clamping comes before rounding, so 0.9 gives 0.85 and 0.456 gives 0.46. Both bounds are
    // whole hundredths, so rounding does not push a value out of the range.
    return Rounding::round(std::min(value, backdropOpacityRange.upperBound), 2);
}

std::optional<SubtitleConfig> SubtitleConfig::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto field = [&](std::string_view key) { return JSONConvert::member(json, key); };

    SubtitleConfig config;
    // Zero or a negative scale counts as absent here, whereas a small positive one such as 0.5 is
    // raised to 0.8. The constructor has no such test and clamps negatives too.
    if (const auto scale = parseFiniteNumber(field("fontScale")); scale && *scale > 0) {
        config.fontScale = clampFontScale(*scale);
    }
    if (const auto lines = parseFiniteNumber(field("maxLines"))) {
        config.maxLines =
            JSONConvert::exactInteger(*lines, maxLinesRange.lowerBound, maxLinesRange.upperBound);
    }
    config.backdrop = parseBool(field("backdrop"));
    config.locked = parseBool(field("locked"));
    // A member that is no string leaves the alignment absent; a string is matched against the
    // EnumWords table.
    if (const auto word = JSONConvert::string(field("alignment"))) {
        config.alignment = subtitleAlignment(*word);
    }
    if (const auto word = JSONConvert::string(field("width"))) {
        config.width = subtitleWidth(*word);
    }
    if (const auto opacity = parseFiniteNumber(field("backdropOpacity"))) {
        config.backdropOpacity = clampBackdropOpacity(*opacity);
    }
    config.preferredDisplayId = parseDisplayId(field("preferredDisplayId"));
    // preview is a plain bool, so a missing or unreadable member cannot stay absent and becomes
    // false.
    config.preview = parseBool(field("preview")).value_or(false);
    // The object test matters because SubtitlePlacement::fromJSON always returns a placement.
    // Without it a member of the wrong type would become an empty placement instead of an absent
    // one.
    if (const auto placement = field("placement"); placement && placement->is_object()) {
        config.placement = SubtitlePlacement::fromJSON(*placement);
    }
    return config;
}

}  // namespace ovra
