/*
 * Defines three capture sources with one table word each, plus a more lenient reader that also
 * takes aliases.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"

namespace ovra {

enum class CaptureSource { mic, system, dual };

template <>
struct EnumWords<CaptureSource> {
    static constexpr std::array<std::pair<CaptureSource, std::string_view>, 3> table{{
        {CaptureSource::mic, "mic"},
        {CaptureSource::system, "system"},
        {CaptureSource::dual, "dual"},
    }};
};

// The words of requests and the command line, aliases included; exact and case-sensitive.
constexpr std::optional<CaptureSource> captureSourceFromWireName(std::string_view word) {
    // Aliases are read here but are not in the table: "both" is read as dual, and rawValue then
    // gives "dual".
    if (word == "mic" || word == "microphone") return CaptureSource::mic;
    if (word == "system") return CaptureSource::system;
    if (word == "dual" || word == "both") return CaptureSource::dual;
    return std::nullopt;
}

}  // namespace ovra
