#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionRow.h"
#include "core/MeetingMicrophone.h"

namespace ovra {

// The whole caption state of an "island.update" request, replaced on every update.
struct CaptionSnapshot {
    static constexpr size_t maxRows = 6;

    std::string sessionId;
    IslandStatus status = IslandStatus::idle;
    int64_t elapsedMs = 0;  // never negative
    IslandDisplay display = IslandDisplay::bilingual;
    bool ttsEnabled = false;
    std::vector<CaptionRow> rows;  // oldest first, the newest maxRows
    std::optional<CaptionKind> kind;
    std::optional<MeetingMicrophone> microphone;  // only in a meeting

    // Keeps the newest rows, makes a negative time 0 and drops the microphone outside meetings.
    CaptionSnapshot(std::string sessionId, IslandStatus status, int64_t elapsedMs,
                    IslandDisplay display, bool ttsEnabled, std::vector<CaptionRow> rows,
                    std::optional<CaptionKind> kind, std::optional<MeetingMicrophone> microphone);

    // Throws ControlParseError when the value is not an object; everything else is lenient.
    static CaptionSnapshot fromJSON(const nlohmann::json& value);

    static const CaptionSnapshot& empty();

    bool isMeeting() const { return kind == CaptionKind::meeting; }
    bool meetingLive() const {
        return isMeeting() && (status == IslandStatus::recording || status == IslandStatus::paused);
    }
    std::optional<MeetingMicrophone> effectiveMicrophone() const;

    bool operator==(const CaptionSnapshot&) const = default;
};

}  // namespace ovra
