/*
 * Turns caption rows and snapshots into what the island shows: lines with roles, a running time,
 * and names for statuses and display modes. It keeps no state; even the current time is passed in.
 * The Chinese labels double as keys: one overload picks the key and the one with a locale passes
 * it to Strings::text. The overloads that take a snapshot settle the meeting cases first, then
 * hand over to those that take a status.
 */
#include "core/CaptionPresentation.h"

#include <cstdio>
#include <limits>

#include "core/Strings.h"
#include "core/UnicodeText.h"

namespace ovra::CaptionPresentation {

std::string translationPending(UILocale locale) {
    return Strings::text(Keys::translationPending, locale);
}
std::string listening(UILocale locale) {
    return Strings::text(Keys::listening, locale);
}
std::string emptyHint(UILocale locale) {
    return Strings::text(Keys::emptyHint, locale);
}

// Rows run from oldest to newest, so the search starts at the back. In translation mode, a newest
// row that has no translation yet is passed over and the translation of the row before it stays on
// show.
std::vector<CaptionLine> stripLines(const std::vector<CaptionRow>& rows, IslandDisplay display) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        std::string source = UnicodeText::trimmed(it->source);
        std::string translation = UnicodeText::trimmed(it->translation);
        switch (display) {
            case IslandDisplay::source:
                // Inside the switch, continue acts on the loop and moves to the next older row.
                if (source.empty()) continue;
                return {{std::move(source), CaptionRole::primary, it->sourceDone}};
            case IslandDisplay::translation:
                if (translation.empty()) continue;
                return {{std::move(translation), CaptionRole::primary, it->translationDone}};
            case IslandDisplay::bilingual: {
                // One of the two texts is enough, so this mode gives one or two lines, the source
                // first.
                if (source.empty() && translation.empty()) continue;
                std::vector<CaptionLine> lines;
                if (!source.empty())
                    lines.push_back({std::move(source), CaptionRole::secondary, it->sourceDone});
                if (!translation.empty())
                    lines.push_back(
                        {std::move(translation), CaptionRole::primary, it->translationDone});
                return lines;
            }
        }
    }
    return {};
}

// Stays with the row it is given, unlike stripLines. The translation part is built first because
// two modes share it: its text if there is one, a placeholder while it is unfinished, and no line
// at all if it is finished but empty.
std::vector<CaptionLine> cardLines(const CaptionRow& row, IslandDisplay display, UILocale locale) {
    std::string source = UnicodeText::trimmed(row.source);
    std::string translation = UnicodeText::trimmed(row.translation);
    std::vector<CaptionLine> translationLine;
    if (!translation.empty()) {
        translationLine.push_back(
            {std::move(translation), CaptionRole::primary, row.translationDone});
    } else if (!row.translationDone) {
        translationLine.push_back({translationPending(locale), CaptionRole::pending, false});
    }
    switch (display) {
        case IslandDisplay::source:
            // The source line is added even when its text is empty, so only translation mode can
            // return an empty list.
            return {{std::move(source), CaptionRole::primary, row.sourceDone}};
        case IslandDisplay::translation:
            return translationLine;
        case IslandDisplay::bilingual: {
            std::vector<CaptionLine> lines{
                {std::move(source), CaptionRole::secondary, row.sourceDone}};
            lines.insert(lines.end(), translationLine.begin(), translationLine.end());
            return lines;
        }
    }
    return {};
}

// Fractions of a second are dropped: 3,599,999 ms gives "59:59". 3,725,000 ms is 3725 s, which
// gives 1 hour, 2 minutes and 5 seconds, so "1:02:05".
std::string formatElapsed(int64_t ms) {
    if (ms < 0) ms = 0;
    const int64_t s = ms / 1000;
    const auto minutes = static_cast<long long>((s % 3600) / 60);
    const auto seconds = static_cast<long long>(s % 60);
    char buf[48];
    if (ms < 3'600'000) {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", minutes, seconds);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(ms / 3'600'000),
                      minutes, seconds);
    }
    return buf;
}

int64_t liveElapsedMs(int64_t snapshotMs, Clock::time_point receivedAt, Clock::time_point now,
                      IslandStatus status) {
    const int64_t base = snapshotMs < 0 ? 0 : snapshotMs;
    if (status != IslandStatus::recording) return base;
    // Clock values are peer-independent, but a wild one must not overflow: saturate.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    int64_t elapsedTicks = 0;
    // Subtracts the raw tick counts because the plain difference of two time points could
    // overflow, which is undefined for signed integers.
    if (__builtin_sub_overflow(now.time_since_epoch().count(),
                               receivedAt.time_since_epoch().count(), &elapsedTicks))
        return base;  // only a clock far in the past can get here
    const int64_t d = duration_cast<milliseconds>(Clock::duration(elapsedTicks)).count();
    // The system clock can be set back. The time then holds at the snapshot's value instead of
    // running backwards.
    if (d < 1) return base;
    int64_t total = 0;
    if (__builtin_add_overflow(base, d, &total)) return std::numeric_limits<int64_t>::max();
    return total;
}

int64_t liveElapsedMs(const CaptionSnapshot& snapshot, Clock::time_point receivedAt,
                      Clock::time_point now) {
    // The other overload counts on only while recording, so a paused meeting is passed to it as
    // recording.
    const bool live = snapshot.status == IslandStatus::recording ||
                      (snapshot.isMeeting() && snapshot.status == IslandStatus::paused);
    return liveElapsedMs(snapshot.elapsedMs, receivedAt, now,
                         live ? IslandStatus::recording : snapshot.status);
}

std::string_view statusLabel(IslandStatus status) {
    switch (status) {
        case IslandStatus::idle:
            return Strings::Keys::statusIdle;
        case IslandStatus::connecting:
            return "连接中";
        case IslandStatus::recording:
            return "同传中";
        case IslandStatus::paused:
            return "已暂停";
        case IslandStatus::processing:
            return "处理中";
        case IslandStatus::finished:
            return Strings::Keys::statusFinished;
        case IslandStatus::error:
            return Strings::Keys::statusError;
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return Strings::Keys::statusIdle;
}

std::string statusLabel(IslandStatus status, UILocale locale) {
    return Strings::text(statusLabel(status), locale);
}

// The meeting check comes first; otherwise the plain status would be shown for a live meeting too.
std::string statusLabel(const CaptionSnapshot& snapshot, UILocale locale) {
    if (snapshot.meetingLive()) return Strings::text(Keys::liveMeeting, locale);
    return statusLabel(snapshot.status, locale);
}

std::string_view displayLabel(IslandDisplay display) {
    switch (display) {
        case IslandDisplay::source:
            return "原文";
        case IslandDisplay::translation:
            return "译文";
        case IslandDisplay::bilingual:
            return "双语";
    }
    // A value outside the enum counts as bilingual, which is also the default in
    // CaptionSnapshot::fromJSON.
    return "双语";
}

std::string displayLabel(IslandDisplay display, UILocale locale) {
    return Strings::text(displayLabel(display), locale);
}

}  // namespace ovra::CaptionPresentation
