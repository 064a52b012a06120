/*
 * Reads optional numbers, booleans and display numbers from JSON values, giving nothing for what
 * does not qualify. parseDisplayId builds on parseFiniteNumber.
 */
#include "core/SubtitleReaders.h"

#include <cmath>
#include <limits>

namespace ovra {

std::optional<double> parseFiniteNumber(JSONConvert::Value value) {
    const auto number = JSONConvert::strictNumber(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::optional<bool> parseBool(JSONConvert::Value value) {
    return JSONConvert::strictBool(value);
}

std::optional<uint32_t> parseDisplayId(JSONConvert::Value value) {
    const auto number = parseFiniteNumber(value);
    if (!number) return std::nullopt;
    // The range is checked before the cast, which would otherwise wrap a large number onto another
    // display.
    const auto id = JSONConvert::exactInteger(*number, 0, std::numeric_limits<uint32_t>::max());
    if (!id) return std::nullopt;
    return static_cast<uint32_t>(*id);
}

}  // namespace ovra
