#pragma once

#include <cstdint>
#include <optional>

#include "core/CaptionEnums.h"
#include "core/CaptionSurface.h"
#include "core/MeetingMicrophone.h"
#include "core/SubtitleAlignment.h"
#include "core/SubtitleConfig.h"
#include "core/SubtitleWidth.h"

namespace ovra {

// What "island-demo" shows and for how long; the command line fills it.
struct IslandDemoOptions {
    double seconds = 8;
    bool open = false;
    IslandDisplay display = IslandDisplay::bilingual;
    double fontScale = 1.0;
    bool clickThrough = false;
    CaptionSurface surface = CaptionSurface::island;
    bool backdrop = false;
    bool locked = false;
    double subtitleFontScale = 1.0;
    SubtitleAlignment subtitleAlignment = SubtitleAlignment::center;
    int64_t subtitleMaxLines = SubtitleConfig::defaultMaxLines;
    SubtitleWidth subtitleWidth = SubtitleWidth::standard;
    double backdropOpacity = SubtitleConfig::defaultBackdropOpacity;
    bool preview = false;
    bool bar = false;
    // Present: the sample session is a meeting with this microphone.
    std::optional<MeetingMicrophone> meeting = std::nullopt;

    bool operator==(const IslandDemoOptions&) const = default;
};

}  // namespace ovra
