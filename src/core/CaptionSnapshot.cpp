/*
 * Builds the snapshot that the presentation code reads. fromJSON gathers the fields leniently and
 * the constructor enforces the limits, so they hold however a snapshot is made: no negative time,
 * at most maxRows rows, and a microphone only for a meeting.
 */
#include "core/CaptionSnapshot.h"

#include <nlohmann/json.hpp>

#include "core/ControlParseError.h"
#include "core/JSONConvert.h"

namespace ovra {

CaptionSnapshot::CaptionSnapshot(std::string sessionId, IslandStatus status, int64_t elapsedMs,
                                 IslandDisplay display, bool ttsEnabled,
                                 std::vector<CaptionRow> rows, std::optional<CaptionKind> kind,
                                 std::optional<MeetingMicrophone> microphone)
    : sessionId(std::move(sessionId)),
      status(status),
      elapsedMs(elapsedMs < 0 ? 0 : elapsedMs),
      display(display),
      ttsEnabled(ttsEnabled),
      rows(std::move(rows)),
      kind(kind),
      microphone(kind == CaptionKind::meeting ? microphone : std::nullopt) {
    // Drops rows from the front, which keeps the newest. The parameter of the same name hides the
    // member and has been moved from, so this-> is required.
    if (this->rows.size() > maxRows)
        this->rows.erase(this->rows.begin(), this->rows.end() - static_cast<ptrdiff_t>(maxRows));
}

CaptionSnapshot CaptionSnapshot::fromJSON(const nlohmann::json& value) {
    using namespace JSONConvert;
    if (!value.is_object())
        throw ControlParseError("bad_command", "island.update needs object 'snapshot'");

    std::vector<CaptionRow> rows;
    if (const auto* list = member(value, "rows"); list && list->is_array()) {
        for (const auto& element : *list) {
            // Unusable elements are skipped and the rest keep their order. The cut to maxRows
            // comes later, in the constructor, so skipped elements do not count towards it.
            if (auto row = CaptionRow::fromJSON(element)) rows.push_back(std::move(*row));
        }
    }
    std::string sessionId;
    if (const auto* v = member(value, "sessionId"); v && v->is_string())
        sessionId = v->get<std::string>();
    int64_t elapsedMs = 0;
    if (const auto* v = member(value, "elapsedMs"); v && isNumeric(*v))
        elapsedMs = numericInt64(*v);

    return CaptionSnapshot(
        std::move(sessionId),
        wordFromJSON<IslandStatus>(member(value, "status")).value_or(IslandStatus::idle), elapsedMs,
        wordFromJSON<IslandDisplay>(member(value, "display")).value_or(IslandDisplay::bilingual),
        flexibleBool(member(value, "ttsEnabled")).value_or(false), std::move(rows),
        wordFromJSON<CaptionKind>(member(value, "kind")),
        wordFromJSON<MeetingMicrophone>(member(value, "microphone")));
}

// Built on the first call and kept until the program exits, so the reference stays valid for
// callers.
const CaptionSnapshot& CaptionSnapshot::empty() {
    static const CaptionSnapshot value("", IslandStatus::idle, 0, IslandDisplay::bilingual, false,
                                       {}, std::nullopt, std::nullopt);
    return value;
}

// Outside a live meeting there is no microphone state. Within one, the peer's own value wins, and
// the status is used only when none was sent.
std::optional<MeetingMicrophone> CaptionSnapshot::effectiveMicrophone() const {
    if (!meetingLive()) return std::nullopt;
    if (microphone) return microphone;
    return meetingMicrophoneFrom(status);
}

}  // namespace ovra
