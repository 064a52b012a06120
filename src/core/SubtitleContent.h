#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionRow.h"
#include "core/UILocale.h"

namespace ovra {

enum class SubtitlePhase { hidden, paused, text };

// What the bar shows for one caption row.
struct SubtitleLines {
    std::string rowId;
    std::optional<std::string> secondary;  // upper, smaller line: the source in bilingual mode
    std::optional<std::string> primary;    // lower, larger line
    bool primaryIsTranslation = false;
    bool reservePrimary = false;  // keep one primary line's room for a translation to come
    bool synthetic = false;       // generated speech: a badge before the primary line

    // Equal signatures show the same text.
    std::string signature() const;

    bool operator==(const SubtitleLines&) const = default;
};

namespace SubtitleContent {

// Text-table keys of the bar's fixed texts.
namespace Keys {
inline constexpr std::string_view pausedLabel = "已暂停";
inline constexpr std::string_view syntheticLabel = "AI 合成声音";
inline constexpr std::string_view previewLabel = "底部字幕会显示在这里";
inline constexpr std::string_view lockedToast = "已锁定，可在菜单栏 Ovra 图标或设置中解锁";
}  // namespace Keys

SubtitlePhase phase(bool armed, IslandStatus status, bool meeting);

// The lines of the newest row that has something to show in this display mode.
std::optional<SubtitleLines> lines(const std::vector<CaptionRow>& rows, IslandDisplay display);

// The sample shown while previewing, with its primary line in Simplified Chinese.
const SubtitleLines& previewSample();
// The same with the primary line in the interface language; the English line stays.
SubtitleLines previewSample(UILocale locale);

std::string pausedLabel(UILocale locale);
std::string syntheticLabel(UILocale locale);
std::string lockedToast(UILocale locale);

}  // namespace SubtitleContent

}  // namespace ovra
