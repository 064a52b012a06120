/*
 * Defines the caption enums and two kinds of text for them. The EnumWords tables pair each value
 * with its English word, while label gives an origin the Chinese key that Strings::text turns into
 * the reader's language.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/EnumWords.h"
#include "core/Strings.h"
#include "core/UILocale.h"

namespace ovra {

// Caption display mode.
enum class IslandDisplay { source, translation, bilingual };
// Session status.
enum class IslandStatus { idle, connecting, recording, paused, processing, finished, error };
// Which capture a caption row came from.
enum class CaptionOrigin { system, microphone };
// Session kind.
enum class CaptionKind { solo, conversation, meeting };

// The array size is written by hand. A new enumerator needs an entry and a larger size; a size of
// 4 with three entries would still compile and end in a pair of source and an empty word.
template <>
struct EnumWords<IslandDisplay> {
    static constexpr std::array<std::pair<IslandDisplay, std::string_view>, 3> table{{
        {IslandDisplay::source, "source"},
        {IslandDisplay::translation, "translation"},
        {IslandDisplay::bilingual, "bilingual"},
    }};
};

// CaptionSnapshot::fromJSON falls back to idle when it gets no status from the value.
template <>
struct EnumWords<IslandStatus> {
    static constexpr std::array<std::pair<IslandStatus, std::string_view>, 7> table{{
        {IslandStatus::idle, "idle"},
        {IslandStatus::connecting, "connecting"},
        {IslandStatus::recording, "recording"},
        {IslandStatus::paused, "paused"},
        {IslandStatus::processing, "processing"},
        {IslandStatus::finished, "finished"},
        {IslandStatus::error, "error"},
    }};
};

// A row whose origin cannot be read keeps it absent instead of taking a default.
template <>
struct EnumWords<CaptionOrigin> {
    static constexpr std::array<std::pair<CaptionOrigin, std::string_view>, 2> table{{
        {CaptionOrigin::system, "system"},
        {CaptionOrigin::microphone, "microphone"},
    }};
};

template <>
struct EnumWords<CaptionKind> {
    static constexpr std::array<std::pair<CaptionKind, std::string_view>, 3> table{{
        {CaptionKind::solo, "solo"},
        {CaptionKind::conversation, "conversation"},
        {CaptionKind::meeting, "meeting"},
    }};
};

// Text-table key of an origin's name.
constexpr std::string_view label(CaptionOrigin origin) {
    // Every value but system gets the microphone's key, so a further origin would need its own
    // case.
    return origin == CaptionOrigin::system ? "电脑声音" : "麦克风";
}
inline std::string label(CaptionOrigin origin, UILocale locale) {
    return Strings::text(label(origin), locale);
}

}  // namespace ovra
