/*
 * Checks the subtitle overlay from content to screen position: whether anything is shown, which
 * row supplies the lines, how long they stay, how long text is cut from the front, and where the
 * window, text and control bar go. Metrics turn a font scale and line count into heights, and the
 * layout functions combine these with an anchor point and screen rectangles. Coordinates are
 * global with y growing upwards, until flippedLocalRect converts them to a top-down system local
 * to the window. Clock times and screens are passed in, so results do not depend on the machine's
 * displays.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/SubtitleContent.h"
#include "core/SubtitleFade.h"
#include "core/SubtitleLayout.h"
#include "core/SubtitleMetrics.h"
#include "core/SubtitleTail.h"
#include "core/UnicodeText.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Both done flags are false here, and the cases below still expect text, so unfinished rows are
// shown as well.
CaptionRow subtitleRow(std::string id, std::string source, std::string translation,
                       std::optional<std::string> speaker = std::nullopt, bool synthetic = false) {
    return CaptionRow(std::move(id), std::move(source), std::move(translation), false, false,
                      std::nullopt, synthetic, std::move(speaker));
}

}  // namespace

TEST(SubtitleContent, Phases) {
    using S = IslandStatus;
    using P = SubtitlePhase;
    struct Case {
        bool armed;
        S status;
        bool meeting;
        P expected;
    };
    // An unarmed overlay is hidden whatever the status. When armed, recording and processing show
    // text, and a pause shows text in a meeting but the paused state otherwise.
    const std::vector<Case> cases = {
        {true, S::paused, true, P::text},        {true, S::paused, false, P::paused},
        {true, S::connecting, false, P::hidden}, {false, S::recording, false, P::hidden},
        {false, S::paused, true, P::hidden},     {true, S::recording, false, P::text},
        {true, S::processing, true, P::text},    {true, S::idle, false, P::hidden},
        {true, S::finished, true, P::hidden},    {true, S::error, false, P::hidden},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubtitleContent::phase(c.armed, c.status, c.meeting), c.expected)
            << c.armed << " " << static_cast<int>(c.status) << " " << c.meeting;
    }
}

TEST(SubtitleContent, Lines) {
    using D = IslandDisplay;
    const std::string colon = "\uFF1A";
    struct Case {
        std::vector<CaptionRow> rows;
        D display;
        std::optional<SubtitleLines> expected;
    };
    // The expected values run row id, secondary text, primary text, then three flags. The first is
    // true where a speaker name was put in front. The other two mark the secondary and the primary
    // line as synthetic, and are set just on the line that carries the name: a synthetic row
    // without a speaker has all three false. With both texts present, the name goes to the source
    // line alone. A last row that is blank in the requested display is skipped, so the id can be
    // that of an older row.
    const std::vector<Case> cases = {
        {{subtitleRow("1", "  hello  ", "", "Host", true)},
         D::bilingual,
         SubtitleLines{"1", "Host" + colon + "hello", std::nullopt, true, true, false}},
        {{subtitleRow("1", "", "hi", "Host", true)},
         D::bilingual,
         SubtitleLines{"1", std::nullopt, "Host" + colon + "hi", true, false, true}},
        {{subtitleRow("1", "src", " tr ", "Host")},
         D::bilingual,
         SubtitleLines{"1", "Host" + colon + "src", "tr", true, false, false}},
        {{subtitleRow("old", "older text", ""), subtitleRow("new", "   ", "x")},
         D::source,
         SubtitleLines{"old", std::nullopt, "older text", false, false, false}},
        {{subtitleRow("1", "s", "", std::nullopt, true)},
         D::source,
         SubtitleLines{"1", std::nullopt, "s", false, false, false}},
        {{subtitleRow("1", "s", "t", "Ann", true), subtitleRow("2", "s2", "\n")},
         D::translation,
         SubtitleLines{"1", std::nullopt, "Ann" + colon + "t", true, false, true}},
        {{subtitleRow("1", " ", "\t")}, D::bilingual, std::nullopt},
        {{}, D::source, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(SubtitleContent::lines(cases[i].rows, cases[i].display), cases[i].expected)
            << "case " << i;
    }
}

TEST(SubtitleContent, SignatureAndFixedTexts) {
    // A missing text counts as empty but keeps its separator, so a text in the secondary slot
    // cannot give the same signature as that text in the primary slot. The extra parentheses keep
    // the macro from splitting the braces at their commas.
    EXPECT_EQ((SubtitleLines{"r9", std::nullopt, std::nullopt, false, false, false}).signature(),
              "r9\x01\x01");
    // The literal is split after the escapes because a hex escape takes in as many hex digits as
    // follow: "\x01a" would be the single character 0x1A.
    EXPECT_EQ((SubtitleLines{"r", "a", "b", true, false, false}).signature(),
              "r\x01"
              "a\x01"
              "b");
    const auto sample = SubtitleContent::previewSample(UILocale::en);
    EXPECT_EQ(sample.primary, "Bottom captions will appear here");
    EXPECT_EQ(sample.secondary, "This is how your subtitles will look");
    EXPECT_EQ(sample.rowId, "preview");
    EXPECT_EQ(SubtitleContent::previewSample(UILocale::zhHans).primary, "底部字幕会显示在这里");
    EXPECT_EQ(SubtitleContent::pausedLabel(UILocale::en), "Paused");
    EXPECT_EQ(SubtitleContent::syntheticLabel(UILocale::ja), "AI合成音声");
    // For Simplified Chinese the key is itself the displayed text.
    EXPECT_EQ(SubtitleContent::lockedToast(UILocale::zhHans), SubtitleContent::Keys::lockedToast);
}

TEST(SubtitleFade, HoldsFiveSecondsFromTheLastChange) {
    const SubtitleFade::Clock::time_point t0{1000s};
    SubtitleFade fade;
    EXPECT_FALSE(fade.isShowing(t0, false));
    EXPECT_TRUE(fade.isShowing(t0, true));
    EXPECT_TRUE(fade.note("a", t0));
    // Noting the same signature again returns false and leaves changedAt alone, so repeated
    // updates with unchanged text do not push back the deadline.
    EXPECT_FALSE(fade.note("a", t0 + 2s));
    EXPECT_EQ(fade.changedAt, t0);
    EXPECT_EQ(fade.deadline(), t0 + 5s);
    EXPECT_TRUE(fade.isShowing(t0 + 5s - 1ns, false));
    // The deadline itself is already outside the showing time. Passing true as the second argument
    // shows the subtitle regardless of the deadline, even before anything was noted.
    EXPECT_FALSE(fade.isShowing(t0 + 5s, false));
    EXPECT_TRUE(fade.isShowing(t0 + 5s, true));
    EXPECT_TRUE(fade.note("b", t0 + 6s));
    // The change at 6s moved the deadline to 11s, so 10s is inside it again.
    EXPECT_TRUE(fade.isShowing(t0 + 10s, false));
}

TEST(SubtitleTail, FitsTheLongestTail) {
    auto upTo = [](size_t characters) {
        return [characters](const std::string& s) {
            return UnicodeText::graphemeCount(s) <= characters;
        };
    };
    // The ellipsis counts towards the limit: with five characters allowed, one goes to it and four
    // to the tail.
    EXPECT_EQ(SubtitleTail::fit("abcdef", upTo(5)), "…cdef");
    // The bare ellipsis is the last resort and is returned even though the predicate rejects it.
    EXPECT_EQ(SubtitleTail::fit("abcdef", upTo(0)), "…");
    EXPECT_EQ(SubtitleTail::fit("abcdef", upTo(6)), "abcdef");
    EXPECT_EQ(SubtitleTail::fit("a", upTo(0)), "…");
    int calls = 0;
    // Empty text returns at once, without asking the predicate, which would otherwise turn it into
    // an ellipsis.
    EXPECT_EQ(SubtitleTail::fit("", [&](const std::string&) { return ++calls, false; }), "");
    EXPECT_EQ(calls, 0);
}

TEST(SubtitleTail, NeverSplitsACharacter) {
    // Three emoji of 4 bytes joined by two zero-width joiners of 3 bytes make one visible
    // character. A cut inside it would leave a different picture or broken UTF-8.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes
    const std::string accent = "e\u0301";
    const std::string text = family + "ab" + accent + family + accent + "c" + family;
    const auto characters = UnicodeText::graphemes(text);
    // A byte budget that lands inside characters at most sizes.
    for (size_t budget = 0; budget <= text.size() + 3; ++budget) {
        std::vector<std::string> tried;
        const std::string out = SubtitleTail::fit(text, [&](const std::string& s) {
            tried.push_back(s);
            return s.size() <= budget;
        });
        for (const auto& t : tried) {
            // The full text is the one candidate that has no ellipsis in front.
            if (t == text) continue;
            // A search with position 0 can match just at the start. The test stops here on a
            // failure, because cutting off the ellipsis below would make no sense without it.
            ASSERT_EQ(t.rfind("…", 0), 0u);
            const std::string tail = t.substr(std::string("…").size());
            // Every candidate tail is a whole number of characters of the text.
            std::string rebuilt;
            size_t k = characters.size();
            while (rebuilt.size() < tail.size() && k > 0) rebuilt.insert(0, characters[--k]);
            EXPECT_EQ(rebuilt, tail) << "budget " << budget;
        }
        if (out != text) {
            // Budgets 0 to 2 are smaller than the 3-byte ellipsis, which is returned anyway, so
            // that size is the lower limit of the bound.
            EXPECT_LE(out.size(), std::max(budget, std::string("…").size()));
        }
    }
}

TEST(SubtitleMetrics, LineHeightTable) {
    struct Case {
        double scale;
        int64_t lines;
        int64_t maxLines;
        double primary, secondary, primaryLine, secondaryLine, gap, window;
    };
    // The line count is held between 1 and 3, so 0 and -5 act as 1 and 7 as 3. The window height
    // is the secondary lines, the gap, the primary lines, then 16 and 56: for scale 1 and two
    // lines, 46 + 4 + 78 + 16 + 56 = 200. Line heights are whole numbers, which is why those two
    // are compared exactly.
    const std::vector<Case> cases = {
        {1.0, 2, 2, 30, 17, 39, 23, 4, 200},
        {1.6, 3, 3, 48, 27.2, 62, 36, 6.4, 3 * 36 + 6.4 + 3 * 62 + 16 + 56},
        {0.8, 1, 1, 24, 13.6, 31, 18, 3.2, 18 + 3.2 + 31 + 16 + 56},
        {1.0, 0, 1, 30, 17, 39, 23, 4, 23 + 4 + 39 + 16 + 56},
        {1.0, 7, 3, 30, 17, 39, 23, 4, 69 + 4 + 117 + 16 + 56},
        {1.0, -5, 1, 30, 17, 39, 23, 4, 23 + 4 + 39 + 16 + 56},
    };
    for (const auto& c : cases) {
        const SubtitleMetrics m(c.scale, c.lines);
        EXPECT_EQ(m.maxLines, c.maxLines);
        EXPECT_DOUBLE_EQ(m.primaryFontSize, c.primary);
        EXPECT_DOUBLE_EQ(m.secondaryFontSize, c.secondary);
        EXPECT_EQ(m.primaryLineHeight, c.primaryLine) << c.scale;
        EXPECT_EQ(m.secondaryLineHeight, c.secondaryLine) << c.scale;
        EXPECT_DOUBLE_EQ(m.lineGap, c.gap);
        EXPECT_DOUBLE_EQ(m.windowHeight(), c.window) << c.scale << " " << c.lines;
    }
    // This is the window height without the 56: 200 - 56 = 144.
    EXPECT_EQ(SubtitleMetrics(1, 2).textBlockMaxHeight(), 144);
    EXPECT_DOUBLE_EQ(SubtitleMetrics(1, 2).primaryStrokeWidth(), 2.7);
    EXPECT_DOUBLE_EQ(SubtitleMetrics(1, 2).secondaryStrokeWidth(), 1.2);
    // The stroke stops at 2; in proportion to the scale it would fall to 1.35.
    EXPECT_DOUBLE_EQ(SubtitleMetrics(0.5, 2).primaryStrokeWidth(), 2);
    EXPECT_EQ(SubtitleMetrics::barWidth(true, UILocale::en), 620);
    EXPECT_EQ(SubtitleMetrics::barWidth(false, UILocale::ko), 480);
    EXPECT_EQ(SubtitleMetrics::barWidth(false, UILocale::zhHant), 460);
}

// A main screen at the origin and a second one to its left, at negative x.
class SubtitleLayoutTest : public ::testing::Test {
protected:
    // The first rectangle is the full screen and the second the usable area, which here ends 25
    // below the top.
    const SubtitleScreen main{1, {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
    // The usable area starts at y 40 and is 835 high, so it ends at 875. The nonzero origin
    // exposes code that forgets to add it.
    const SubtitleScreen left{2, {{-1440, 0}, {1440, 900}}, {{-1440, 40}, {1440, 835}}};
    const SubtitleMetrics metrics{1, 2};
};

TEST_F(SubtitleLayoutTest, WidthsOnALeftScreen) {
    using namespace SubtitleLayout;
    EXPECT_EQ(maxTextWidth(left, 0.6), 864);
    const SubtitleScreen small{3, {{-600, 0}, {600, 400}}, {{-600, 0}, {600, 400}}};
    // 60 percent of 600 is 360, but the width does not go below 420.
    EXPECT_EQ(maxTextWidth(small, 0.6), 420);
    EXPECT_EQ(effectiveTextWidth({-720, 100}, left, 0.6), 864);
    // The text is centred on the anchor, so the nearer screen edge limits it. That edge is 340
    // away, and 52 goes to the 36 and 16 that windowSize adds. Close to an edge the result stays
    // at 240: at -1400 the formula would give 2 * 40 - 52 = 28.
    EXPECT_EQ(effectiveTextWidth({-1100, 100}, left, 0.6), 2 * 340 - 52);
    EXPECT_EQ(effectiveTextWidth({-1400, 100}, left, 0.6), 240);
    EXPECT_EQ(effectiveTextWidth({-50, 100}, left, 0.6), 240);
}

TEST_F(SubtitleLayoutTest, AnchorsOnALeftScreen) {
    using namespace SubtitleLayout;
    // The window for a 460 bar is 460 + 16 = 476 wide, so its centre must stay 238 from the sides:
    // -1440 + 238 = -1202. The anchor sits 8 above the window's bottom, which gives 40 + 8 = 48.
    EXPECT_EQ(clampAnchor({-1500, -50}, metrics, left, 460), (Point{-1202, 48}));
    EXPECT_EQ(clampAnchor({10, 2000}, metrics, left, 460), (Point{-238, 875 - 200 + 8}));
    EXPECT_EQ(clampAnchor({-700, 300}, metrics, left, 460), (Point{-700, 300}));
    const SubtitleScreen narrow{4, {{-400, 0}, {400, 150}}, {{-400, 0}, {400, 150}}};
    // A window of 476 by 200 fits neither way on 400 by 150, so it is centred across and rests on
    // the bottom edge.
    EXPECT_EQ(clampAnchor({-10, 100}, metrics, narrow, 460), (Point{-200, 8}));

    EXPECT_EQ(defaultAnchor(left), (Point{-720, 40 + 72}));
    // Positions are stored as fractions of the usable area, not of the full screen, and anchor()
    // turns them back into points.
    const auto p = normalized({-720, 40 + 835 * 0.25}, left);
    EXPECT_DOUBLE_EQ(p.x, 0.5);
    EXPECT_DOUBLE_EQ(p.y, 0.25);
    EXPECT_EQ(normalized({-3000, 5000}, left), SubtitlePosition(0, 1));
    const SubtitleScreen flat{5, {{-10, 0}, {0, 0}}, {{-10, 0}, {0, 0}}};
    // An area with no width or height cannot be divided by, so fixed fractions come back instead.
    EXPECT_EQ(normalized({3, 3}, flat), SubtitlePosition(0.5, 0));
    EXPECT_EQ(anchor(SubtitlePosition(0.5, 0.25), left), (Point{-720, 40 + 835 * 0.25}));

    const Size size = windowSize(metrics, 864, 460);
    EXPECT_EQ(size, (Size{864 + 36 + 16, 200}));
    // The wider of text plus 36 and bar counts: 240 + 36 = 276 is less than 500, so the width is
    // 500 + 16.
    EXPECT_EQ(windowSize(metrics, 240, 500), (Size{516, 200}));
    const Rect frame = windowFrame({-720, 112}, size);
    EXPECT_EQ(frame, (Rect{{-720 - 458, 104}, size}));
    // The two conversions must undo each other, or reading an anchor back from a window's frame
    // would shift it.
    EXPECT_EQ(anchorFromWindowFrame(frame), (Point{-720, 112}));
}

TEST_F(SubtitleLayoutTest, ScreensAndResolution) {
    using namespace SubtitleLayout;
    const std::vector<SubtitleScreen> screens{main, left};
    EXPECT_EQ(screenContaining({-100, 100}, screens), left);
    EXPECT_EQ(screenContaining({0, 0}, screens), main);        // left edge belongs to main
    // No screen contains this point; the centres are 880 and 2320 away.
    EXPECT_EQ(screenContaining({-1600, 450}, screens), left);  // nearest centre
    EXPECT_EQ(screenContaining({0, 5000}, screens), main);     // a tie: the first one
    EXPECT_EQ(screenContaining({0, 0}, {}), std::nullopt);

    SubtitlePlacement placement;
    placement.lastDisplayId = 9;
    placement.positions.emplace(2, SubtitlePosition(0.2, 0.3));
    EXPECT_EQ(resolve(screens, placement, 2, 1), (Resolved{left, SubtitlePosition(0.2, 0.3)}));
    // Display 9, the remembered one, and 7 are not in the list, so main is chosen. It has no
    // stored position, and the caller gets nullopt for it instead of another screen's position.
    EXPECT_EQ(resolve(screens, placement, 7, 1), (Resolved{main, std::nullopt}));
    EXPECT_EQ(resolve(screens, placement, std::nullopt, std::nullopt),
              (Resolved{main, std::nullopt}));
    placement.lastDisplayId = 2;
    // The remembered display is present now and wins over both ids passed in.
    EXPECT_EQ(resolve(screens, placement, 1, 1), (Resolved{left, SubtitlePosition(0.2, 0.3)}));
    EXPECT_EQ(resolve({}, placement, 1, 1), std::nullopt);
    EXPECT_EQ(fallbackDisplayId(screens, 2, 1), 2u);
    EXPECT_EQ(fallbackDisplayId(screens, 5, 6), 1u);
    EXPECT_EQ(fallbackDisplayId({}, 2, 1), std::nullopt);
}

TEST_F(SubtitleLayoutTest, RectanglesOnALeftScreen) {
    using namespace SubtitleLayout;
    const Point a{-720, 112};
    const Size block{300, 80};
    // The area for aligning is the text width plus 18 on both sides, 900 in total, so its left
    // edge is -720 - 450 = -1170. At the right, the block starts at -270 - 300 = -570.
    EXPECT_EQ(contentRect(a, block, SubtitleAlignment::left, 864), (Rect{{-1170, 112}, block}));
    EXPECT_EQ(contentRect(a, block, SubtitleAlignment::center, 864), (Rect{{-870, 112}, block}));
    EXPECT_EQ(contentRect(a, block, SubtitleAlignment::right, 864), (Rect{{-570, 112}, block}));
    // A block wider than the text area is centred whatever the alignment.
    EXPECT_EQ(contentRect(a, {1000, 80}, SubtitleAlignment::right, 864),
              (Rect{{-1220, 112}, {1000, 80}}));

    const Rect window{{-1178, 104}, {916, 200}};
    // Without content the bar sits 8 above the anchor; with content it sits 8 above the block's
    // top, 112 + 80 + 8 = 200. In a 300 wide window it shrinks to 284 and stays centred on the
    // anchor.
    EXPECT_EQ(barRect(a, Rect::null(), window, 460), (Rect{{-950, 120}, {460, 32}}));
    EXPECT_EQ(barRect(a, Rect{{-870, 112}, block}, window, 460), (Rect{{-950, 200}, {460, 32}}));
    EXPECT_EQ(barRect(a, Rect::null(), Rect{{-1000, 104}, {300, 200}}, 460),
              (Rect{{-862, 120}, {284, 32}}));

    // The offset is measured from the window's bottom and kept between 0 and 160, which is 200 -
    // 32 - 8. Here 400 - 104 = 296 is cut to 160. An offset that is already frozen is returned
    // unchanged, whatever the bar does.
    EXPECT_EQ(frozenBarOffset(std::nullopt, Rect{{-950, 400}, {460, 32}}, window), 160);
    EXPECT_EQ(frozenBarOffset(std::nullopt, Rect{{-950, 124}, {460, 32}}, window), 20);
    EXPECT_EQ(frozenBarOffset(std::nullopt, Rect{{-950, 50}, {460, 32}}, window), 0);
    EXPECT_EQ(frozenBarOffset(30.0, Rect{{-950, 400}, {460, 32}}, window), 30);

    // The window's top is 304 and the rectangle's top 200, so it lies 104 below the window's top
    // edge. The x value loses the window's origin: -1000 + 1178 = 178.
    EXPECT_EQ(flippedLocalRect(Rect{{-1000, 150}, {200, 50}}, window),
              (Rect{{178, 304 - 200}, {200, 50}}));
    EXPECT_TRUE(flippedLocalRect(Rect::null(), window).isNull());
}
