/*
 * Checks the text and timing rules behind the caption display: which lines a list of rows turns
 * into, how elapsed time is counted on and printed, and which labels and extra widths a language
 * gets. The two helpers build rows and snapshots from the values these tests vary and fix the
 * rest. The functions under test take the time, the language and the data as arguments, so the
 * tests need no running clock and share no state.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/CaptionPresentation.h"

using namespace ovra;
using namespace std::chrono_literals;
using L = CaptionLine;
using R = CaptionRole;

namespace {

// The defaults describe a row whose source is finished while its translation is still open, the
// state in which cardLines can show a pending line.
CaptionRow row(std::string id, std::string source, std::string translation, bool sourceDone = true,
               bool translationDone = false) {
    return CaptionRow(std::move(id), std::move(source), std::move(translation), sourceDone,
                      translationDone, std::nullopt, false, std::nullopt);
}

// ms is the elapsed time the snapshot already holds; liveElapsedMs may add clock time to it,
// depending on status and kind.
CaptionSnapshot snapshot(IslandStatus status, std::optional<CaptionKind> kind, int64_t ms) {
    return CaptionSnapshot("s", status, ms, IslandDisplay::bilingual, false, {}, kind,
                           std::nullopt);
}

}  // namespace

TEST(CaptionPresentation, StripLines) {
    using D = IslandDisplay;
    const std::vector<CaptionRow> rows{row("1", "one", "uno", true, true),
                                       row("2", " two ", "  ", false, false)};
    // The search runs from the last row back, and text that is blank after trimming does not
    // count. Row 2 has a translation of two spaces, so the result falls back to row 1 and takes
    // that row's done flag.
    EXPECT_EQ(CaptionPresentation::stripLines(rows, D::translation),
              (std::vector<L>{{"uno", R::primary, true}}));
    EXPECT_EQ(CaptionPresentation::stripLines(rows, D::source),
              (std::vector<L>{{"two", R::primary, false}}));
    // One non-blank side is enough for bilingual to settle on a row. Row 2 wins with its source
    // alone, and "uno" is not added, because the lines would then come from different rows.
    EXPECT_EQ(CaptionPresentation::stripLines(rows, D::bilingual),
              (std::vector<L>{{"two", R::secondary, false}}));
    EXPECT_EQ(CaptionPresentation::stripLines({row("1", "", "hi", true, true)}, D::bilingual),
              (std::vector<L>{{"hi", R::primary, true}}));
    // The source comes first as the secondary line and the translation follows as primary. Each
    // line carries the done flag of its own side.
    EXPECT_EQ(CaptionPresentation::stripLines({row("1", "a", "b", true, false)}, D::bilingual),
              (std::vector<L>{{"a", R::secondary, true}, {"b", R::primary, false}}));
    EXPECT_TRUE(CaptionPresentation::stripLines({row("1", " ", "\n")}, D::bilingual).empty());
    EXPECT_TRUE(CaptionPresentation::stripLines({}, D::source).empty());
}

TEST(CaptionPresentation, CardLines) {
    using D = IslandDisplay;
    const auto en = UILocale::en;
    // An empty translation that is not done gets a placeholder with the pending role; once it is
    // done, as in the next case, the placeholder goes away and the source stands alone.
    EXPECT_EQ(CaptionPresentation::cardLines(row("1", "src", "", true, false), D::bilingual, en),
              (std::vector<L>{{"src", R::secondary, true}, {"Translating…", R::pending, false}}));
    EXPECT_EQ(CaptionPresentation::cardLines(row("1", "src", "", true, true), D::bilingual, en),
              (std::vector<L>{{"src", R::secondary, true}}));
    // In source mode the card keeps its line even for an empty source, whereas stripLines returns
    // nothing for blank text.
    EXPECT_EQ(CaptionPresentation::cardLines(row("1", "", "t", false, true), D::source, en),
              (std::vector<L>{{"", R::primary, false}}));
    EXPECT_EQ(CaptionPresentation::cardLines(row("1", "s", " t ", true, false), D::translation,
                                             UILocale::zhHans),
              (std::vector<L>{{"t", R::primary, false}}));
    EXPECT_EQ(CaptionPresentation::cardLines(row("1", "s", "", true, false), D::translation,
                                             UILocale::zhHans),
              (std::vector<L>{{"翻译中…", R::pending, false}}));
    EXPECT_TRUE(
        CaptionPresentation::cardLines(row("1", "s", "", true, true), D::translation, en).empty());
}

TEST(CaptionPresentation, FormatElapsedTable) {
    // Milliseconds are cut off, not rounded, so 3'599'999 is still 59:59. Hours appear from one
    // hour on and are not padded or capped: INT64_MAX is 9223372036854775 whole seconds, which is
    // 2562047788015 hours and 775 seconds, or 12:55. Negative input prints as zero.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {-5, "00:00"},
        {0, "00:00"},
        {999, "00:00"},
        {61'000, "01:01"},
        {3'599'999, "59:59"},
        {3'600'000, "1:00:00"},
        {36'061'000, "10:01:01"},
        {INT64_MIN, "00:00"},
        {INT64_MAX, "2562047788015:12:55"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(CaptionPresentation::formatElapsed(ms), text) << ms;
}

TEST(CaptionPresentation, LiveElapsed) {
    using S = IslandStatus;
    const CaptionPresentation::Clock::time_point t0{1'000'000s};
    const auto later = t0 + 2500ms;
    EXPECT_EQ(
        CaptionPresentation::liveElapsedMs(snapshot(S::recording, std::nullopt, 10'000), t0, later),
        12'500);
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(snapshot(S::paused, CaptionKind::solo, 10'000), t0,
                                                 later),
              10'000);
    // A paused meeting keeps counting, 10'000 + 2'500, while a paused solo session stays at its
    // stored value. Finished stops the count for a meeting too.
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(snapshot(S::paused, CaptionKind::meeting, 10'000),
                                                 t0, later),
              12'500);
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(
                  snapshot(S::finished, CaptionKind::meeting, 10'000), t0, later),
              10'000);
    // A clock that went back, or less than a millisecond, adds nothing.
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(100, t0, t0 - 5s, S::recording), 100);
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(100, t0, t0 + 999us, S::recording), 100);
    // A negative base is raised to 0 before the clock time is added. Adding first would give -7 +
    // 1 = -6 and end at 0, not 1.
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(-7, t0, t0 + 1ms, S::recording), 1);
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(-7, t0, t0 + 1s, S::paused), 0);
    // The sum has to stop at the largest value, since signed overflow is undefined behaviour in
    // C++.
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(INT64_MAX, t0, t0 + 1s, S::recording), INT64_MAX);
    // The distance between the two ends of the clock does not fit its duration type, and the
    // expected outcome is that no time is added.
    EXPECT_EQ(CaptionPresentation::liveElapsedMs(0, CaptionPresentation::Clock::time_point::min(),
                                                 CaptionPresentation::Clock::time_point::max(),
                                                 S::recording),
              0);
}

TEST(CaptionPresentation, LabelsAndMetrics) {
    using S = IslandStatus;
    // The snapshot overload looks at the kind as well, so a paused meeting gets its own label. The
    // overload that takes a bare status, used in the table below, can just say "Paused".
    EXPECT_EQ(CaptionPresentation::statusLabel(snapshot(S::paused, CaptionKind::meeting, 0),
                                               UILocale::en),
              "In a meeting");
    EXPECT_EQ(CaptionPresentation::statusLabel(snapshot(S::paused, CaptionKind::meeting, 0),
                                               UILocale::zhHans),
              "会议中");
    EXPECT_EQ(
        CaptionPresentation::statusLabel(snapshot(S::paused, CaptionKind::solo, 0), UILocale::en),
        "Paused");
    const std::vector<std::pair<S, std::string>> english = {
        {S::idle, "Not started"}, {S::connecting, "Connecting"},  {S::recording, "Interpreting"},
        {S::paused, "Paused"},    {S::processing, "In progress"}, {S::finished, "Ended"},
        {S::error, "Error"},
    };
    for (const auto& [status, text] : english)
        EXPECT_EQ(CaptionPresentation::statusLabel(status, UILocale::en), text);
    EXPECT_EQ(CaptionPresentation::displayLabel(IslandDisplay::translation, UILocale::ja), "翻訳");
    // Without a locale argument the label comes out in Simplified Chinese.
    EXPECT_EQ(CaptionPresentation::displayLabel(IslandDisplay::bilingual), "双语");
    EXPECT_EQ(CaptionPresentation::listening(UILocale::ko), "듣는 중…");
    EXPECT_EQ(CaptionPresentation::emptyHint(UILocale::zhHant), "開始同傳後，字幕會顯示在這裡");
    EXPECT_EQ(IslandMetrics::openedExtraWidth(UILocale::en), 80);
    EXPECT_EQ(IslandMetrics::openedExtraWidth(UILocale::ja), 0);
    EXPECT_EQ(IslandMetrics::closedExtraSideWidth(UILocale::en), 52);
    EXPECT_EQ(IslandMetrics::closedExtraSideWidth(UILocale::ko), 40);
    EXPECT_EQ(IslandMetrics::closedExtraSideWidth(UILocale::zhHans), 0);
}
