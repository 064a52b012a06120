#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionRow.h"
#include "core/CaptionSnapshot.h"
#include "core/UILocale.h"

namespace ovra {

enum class CaptionRole {
    primary,    // the main line, larger
    secondary,  // the source above its translation in bilingual mode
    pending,    // placeholder while the translation is missing
};

// One presented caption line.
struct CaptionLine {
    std::string text;  // already trimmed
    CaptionRole role;
    bool done;  // final text; unfinished text is shown differently

    bool operator==(const CaptionLine&) const = default;
};

// What the island shows for a caption snapshot.
namespace CaptionPresentation {

using Clock = std::chrono::system_clock;

namespace Keys {
inline constexpr std::string_view translationPending = "翻译中…";
inline constexpr std::string_view listening = "正在聆听…";
inline constexpr std::string_view emptyHint = "开始同传后，字幕会显示在这里";
inline constexpr std::string_view liveMeeting = "会议中";
}  // namespace Keys

std::string translationPending(UILocale locale);
std::string listening(UILocale locale);
std::string emptyHint(UILocale locale);

// The closed island's one caption, from the newest row that has something to show.
std::vector<CaptionLine> stripLines(const std::vector<CaptionRow>& rows, IslandDisplay display);
// The lines of one card of the opened island.
std::vector<CaptionLine> cardLines(const CaptionRow& row, IslandDisplay display, UILocale locale);

// "mm:ss" below an hour, "h:mm:ss" from an hour on; negative counts as 0.
std::string formatElapsed(int64_t ms);

// The snapshot's time, counted on from its arrival while the session runs.
int64_t liveElapsedMs(int64_t snapshotMs, Clock::time_point receivedAt, Clock::time_point now,
                      IslandStatus status);
// A meeting also counts on while paused.
int64_t liveElapsedMs(const CaptionSnapshot& snapshot, Clock::time_point receivedAt,
                      Clock::time_point now);

std::string_view statusLabel(IslandStatus status);
std::string statusLabel(IslandStatus status, UILocale locale);
// A live meeting shows the meeting label in place of its status.
std::string statusLabel(const CaptionSnapshot& snapshot, UILocale locale);

std::string_view displayLabel(IslandDisplay display);
std::string displayLabel(IslandDisplay display, UILocale locale);

}  // namespace CaptionPresentation

// Extra widths, in points, that the island adds for languages with longer interface texts.
namespace IslandMetrics {

constexpr double openedExtraWidth(UILocale locale) {
    return locale == UILocale::en ? 80 : 0;
}

constexpr double closedExtraSideWidth(UILocale locale) {
    switch (locale) {
        case UILocale::en:
            return 52;
        case UILocale::ja:
        case UILocale::ko:
            return 40;
        default:
            return 0;
    }
}

}  // namespace IslandMetrics

}  // namespace ovra
