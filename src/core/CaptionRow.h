#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/CaptionEnums.h"

namespace ovra {

// One caption line pair, identified by its id.
struct CaptionRow {
    static constexpr size_t maxSpeakerLength = 64;

    std::string id;
    std::string source;
    std::string translation;
    bool sourceDone = false;
    bool translationDone = false;
    std::optional<CaptionOrigin> origin;
    bool synthetic = false;
    std::optional<std::string> speaker;

    // Cleans the speaker.
    CaptionRow(std::string id, std::string source, std::string translation, bool sourceDone,
               bool translationDone, std::optional<CaptionOrigin> origin, bool synthetic,
               std::optional<std::string> speaker);

    // Absent when the value is not a usable row: not an object, or without an id.
    static std::optional<CaptionRow> fromJSON(const nlohmann::json& value);

    // Trimmed, cut to 64 characters, trimmed again; empty gives absent.
    static std::optional<std::string> cleanSpeaker(std::string_view speaker);

    bool operator==(const CaptionRow&) const = default;
};

}  // namespace ovra
