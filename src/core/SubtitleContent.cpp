/*
 * Decides what the subtitle bar displays: whether it is hidden, paused or showing text, and which
 * caption row supplies that text. phase works from the session state alone, and lines picks and
 * arranges the row separately, so a caller combines the two. The fixed texts and the preview
 * sample are looked up by key in the interface language.
 */
#include "core/SubtitleContent.h"

#include "core/Strings.h"
#include "core/UnicodeText.h"

namespace ovra {

// The \x01 separators keep neighbouring fields apart, so "ab" with "c" differs from "a" with "bc".
// An absent line and an empty one give the same signature, and the flags are not part of it.
std::string SubtitleLines::signature() const {
    return rowId + '\x01' + secondary.value_or("") + '\x01' + primary.value_or("");
}

namespace SubtitleContent {

SubtitlePhase phase(bool armed, IslandStatus status, bool meeting) {
    // Being unarmed outranks every status, including a paused meeting.
    if (!armed) return SubtitlePhase::hidden;
    // A paused meeting goes on showing what the others say.
    if (meeting && status == IslandStatus::paused) return SubtitlePhase::text;
    switch (status) {
        case IslandStatus::recording:
        case IslandStatus::processing:
            return SubtitlePhase::text;
        case IslandStatus::paused:
            return SubtitlePhase::paused;
        default:
            return SubtitlePhase::hidden;
    }
}

std::optional<SubtitleLines> lines(const std::vector<CaptionRow>& rows, IslandDisplay display) {
    // Walks from the back because the newest row is last. Inside the switch, continue moves this
    // loop on to the next older row, so a row without text for the mode never blanks the bar.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const CaptionRow& row = *it;
        // Trimming first makes a row of nothing but whitespace count as empty in the tests below.
        const std::string source = UnicodeText::trimmed(row.source);
        const std::string translation = UnicodeText::trimmed(row.translation);
        const std::string prefix = row.speaker ? *row.speaker + "：" : std::string();
        SubtitleLines out;
        out.rowId = row.id;
        switch (display) {
            case IslandDisplay::source:
                if (source.empty()) continue;
                out.primary = prefix + source;
                return out;
            case IslandDisplay::translation:
                if (translation.empty()) continue;
                out.primary = prefix + translation;
                out.primaryIsTranslation = true;
                out.synthetic = row.synthetic;
                return out;
            case IslandDisplay::bilingual:
                if (source.empty() && translation.empty()) continue;
                // The speaker goes on the first line shown.
                if (!source.empty()) out.secondary = prefix + source;
                // With speaker A, source "Hi" and translation "Salut", secondary is "A：Hi" and
                // primary is "Salut". With no source the translation carries the prefix itself.
                if (!translation.empty())
                    out.primary = out.secondary ? translation : prefix + translation;
                out.primaryIsTranslation = true;
                // Only the source has arrived, so primary stays absent and its room is kept.
                out.reservePrimary = translation.empty();
                // The flag describes the translated speech, so it waits until there is a
                // translation to put it beside.
                out.synthetic = !translation.empty() && row.synthetic;
                return out;
        }
    }
    return std::nullopt;
}

// Built once on the first call and shared by reference afterwards; the overload taking a locale
// changes a copy.
const SubtitleLines& previewSample() {
    static const SubtitleLines sample{"preview",
                                      "This is how your subtitles will look",
                                      std::string(Keys::previewLabel),
                                      true,
                                      false,
                                      false};
    return sample;
}

SubtitleLines previewSample(UILocale locale) {
    SubtitleLines sample = previewSample();
    sample.primary = Strings::text(Keys::previewLabel, locale);
    return sample;
}

std::string pausedLabel(UILocale locale) {
    return Strings::text(Keys::pausedLabel, locale);
}
std::string syntheticLabel(UILocale locale) {
    return Strings::text(Keys::syntheticLabel, locale);
}
std::string lockedToast(UILocale locale) {
    return Strings::text(Keys::lockedToast, locale);
}

}  // namespace SubtitleContent

}  // namespace ovra
