/*
 * Checks the island's view through the display list it draws: shapes, colours, symbols, texts,
 * clips and hit regions, without a window. A test changes the model, calls draw() and looks items
 * up in the returned list; for animations it advances the scheduler and draws again. The text
 * measurer is a fake with fixed letter widths, so positions can be worked out by hand. Coordinates
 * have y downwards from the panel's top edge. Besides the pictures, the tests watch how much is
 * redrawn, whether timers are left pending, and how presses travel to the model or to the opened
 * content's hooks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/FakeTextMeasurer.h"
#include "fakes/ManualScheduler.h"
#include "helper/island/IslandTokens.h"
#include "helper/island/IslandView.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// The single done flag fills both completion fields; passing false gives a caption that is still
// changing and is drawn slightly fainter.
CaptionRow viewRow(std::string id, std::string source, std::string translation = "",
                   bool done = true) {
    return CaptionRow(std::move(id), std::move(source), std::move(translation), done, done,
                      std::nullopt, false, std::nullopt);
}

CaptionSnapshot snapshot(IslandStatus status, std::vector<CaptionRow> rows = {},
                         std::optional<CaptionKind> kind = {},
                         std::optional<MeetingMicrophone> mic = {}, int64_t elapsedMs = 0,
                         IslandDisplay display = IslandDisplay::source) {
    return CaptionSnapshot("s", status, elapsedMs, display, false, std::move(rows), kind, mic);
}

// Finds the first text item with exactly this wording, or gives null. The pointer leads into the
// list, so a result that is kept needs a named list; on a temporary, as in findText(view.draw(),
// ...), it has to be used within the same expression.
const TextItem* findText(const DisplayList& list, std::string_view text) {
    for (const auto& item : list.items)
        if (auto* t = std::get_if<TextItem>(&item); t && t->text == text) return t;
    return nullptr;
}

// The view takes the model, the measurer and the scheduler in its constructor, so it is declared
// after them and destroyed before them.
struct IslandLook : ::testing::Test {
    ManualScheduler main;
    FakeTextMeasurer text;
    IslandViewModel model{main, {{{0, 0}, {1920, 1080}}, false, {0, 0}}};
    IslandView view{model, text, main};
    int requests = 0;

    void SetUp() override {
        // The panel is as wide as the screen here, so the closed island starts at (1920 - 340) / 2
        // = 790 and its column, 22 further in, at 812.
        view.setPanelSize({1920, 820});
        view.onNeedsDisplay = [this] { ++requests; };
    }
    // The island's content column: inset 22 when closed.
    Rect island() const { return view.islandRect(); }
};

}  // namespace

TEST_F(IslandLook, ClosedIslandHangsCentredWithTheClosedOutlineOnBlack) {
    const DisplayList list = view.draw();
    const Rect r = island();
    EXPECT_EQ(r, (Rect{{(1920 - 340) / 2.0, 0}, {340, 57}}));
    const auto paths = list.all<PathItem>();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0].fill, IslandTokens::background);
    EXPECT_EQ(paths[0].path, IslandShape::closed().path(r));
    EXPECT_FALSE(paths[0].shadow);
    ASSERT_EQ(list.hitRegions.size(), 1u);
    EXPECT_EQ(list.hitRegions[0], (HitRegion{"island", r}));
}

// The first number, 10, is the flare at the top corners, the second, 22, the radius at the bottom.
// For a rectangle from x = 100 to 440 the body's left side runs at 100 + 10 = 110 and the
// bottom-left corner ends at 110 + 22 = 132. In a quad element p1 is the control point and p2 the
// end.
TEST(IslandShapeOutline, TopEdgeSpansTheRectangleAndTheBodyIsNarrower) {
    const Path p = IslandShape{10, 22}.path({{100, 0}, {340, 57}});
    using K = PathElement::Kind;
    ASSERT_EQ(p.elements.size(), 10u);
    EXPECT_EQ(p.elements[0].p1, (Point{100, 0}));
    EXPECT_EQ(p.elements[1].kind, K::quad);
    EXPECT_EQ(p.elements[1].p1, (Point{110, 0}));  // control
    EXPECT_EQ(p.elements[1].p2, (Point{110, 10}));
    EXPECT_EQ(p.elements[3].p2, (Point{132, 57}));  // bottom-left corner ends on the bottom edge
    EXPECT_EQ(p.elements[7].p2, (Point{440, 0}));   // top-right flare ends at the far top corner
}

TEST_F(IslandLook, MicrophoneCapsuleTable) {
    struct Case {
        MeetingMicrophone mic;
        const char* symbol;
        Color foreground;
        Color fill;
    };
    using namespace IslandTokens;
    const Case cases[] = {
        {MeetingMicrophone::on, "mic.fill", brand, brand.withAlpha(0.18)},
        {MeetingMicrophone::off, "mic.slash.fill", textSecondary, card},
        {MeetingMicrophone::locked, "hand.raised", orange, orange.withAlpha(0.16)},
        {MeetingMicrophone::requested, "hand.raised.fill", brand, card},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        model.apply(snapshot(IslandStatus::recording, {}, CaptionKind::meeting, c.mic));
        const DisplayList list = view.draw();
        const auto symbols = list.all<SymbolItem>();
        // Looked up by name, since the header can hold other symbols, such as the speaker.
        const auto mic = std::find_if(symbols.begin(), symbols.end(),
                                      [&](const SymbolItem& s) { return s.name == c.symbol; });
        ASSERT_NE(mic, symbols.end());
        EXPECT_EQ(mic->color, c.foreground);
        const auto capsules = list.all<RoundedRectItem>();
        ASSERT_EQ(capsules.size(), 1u);
        EXPECT_EQ(capsules[0].fill, c.fill);
        // A radius of half the height makes the ends full semicircles.
        EXPECT_EQ(capsules[0].radius, capsules[0].rect.height() / 2);
        EXPECT_TRUE(capsules[0].rect.contains(mic->rect.origin));
        // The qualifier is needed: the pointer being declared is itself called label and hides the
        // function. Taking the wording from that function keeps the test independent of the
        // translation.
        const TextItem* label = findText(list, ovra::label(c.mic, UILocale::zhHans));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->color, c.foreground);
    }
}

TEST_F(IslandLook, StatusDotTable) {
    using namespace IslandTokens;
    const std::pair<IslandStatus, Color> cases[] = {
        {IslandStatus::connecting, textSecondary},
        {IslandStatus::processing, textSecondary},
        {IslandStatus::recording, recording},
        {IslandStatus::error, recording},
        {IslandStatus::paused, orange},
        {IslandStatus::idle, textTertiary},
        {IslandStatus::finished, textTertiary},
    };
    for (const auto& [status, color] : cases) {
        model.apply(snapshot(status));
        // Drawn with no time advanced since the snapshot, so the breath has not yet dimmed the
        // recording dot.
        const auto dots = view.draw().all<EllipseItem>();
        ASSERT_EQ(dots.size(), 1u);
        EXPECT_EQ(dots[0].rect.size, (Size{7, 7}));
        EXPECT_EQ(dots[0].fill, color);  // a recording dot starts its breath at full opacity
    }
}

TEST_F(IslandLook, RecordingDotBreathesWhileAPausedCaptureStaysSteady) {
    // A paused live meeting still breathes in the recording colour.
    model.apply(snapshot(IslandStatus::paused, {}, CaptionKind::meeting));
    // Drawn first so that the breath has a start; 800 ms later the opacity is near 0.35.
    view.draw();
    main.advance(800ms);
    const auto deep = view.draw().all<EllipseItem>()[0].fill;
    // Setting the alpha to 1 leaves just the colour to compare; the breath must change the opacity
    // and nothing else.
    EXPECT_EQ(deep.withAlpha(1), IslandTokens::recording);
    EXPECT_NEAR(deep.alpha, 0.35, 0.05);
    EXPECT_TRUE(view.isAnimating());
    // Only the header changes between breaths.
    EXPECT_TRUE(view.damage());
    EXPECT_LT(view.damage()->height(), 30);

    // The same paused status without the meeting kind: the dot turns orange and stops breathing,
    // so the animation has to end too.
    model.apply(snapshot(IslandStatus::paused));
    view.draw();
    main.advance(1s);
    view.draw();
    const auto steady = view.draw().all<EllipseItem>()[0].fill;
    EXPECT_EQ(steady, IslandTokens::orange);
    EXPECT_FALSE(view.isAnimating());
}

TEST_F(IslandLook, IdleIslandSchedulesNothing) {
    model.apply(snapshot(IslandStatus::idle, {viewRow("a", "hello")}));
    view.draw();
    main.advance(2s);  // let the springs of the first change settle
    view.draw();
    // The requests made while the first change settled are legitimate and are left out of the
    // count. From here on an idle island must neither hold a timer nor ask for a redraw.
    requests = 0;
    EXPECT_EQ(main.pendingDelayed(), 0u);
    main.advance(10s);
    EXPECT_EQ(requests, 0);
}

TEST_F(IslandLook, ClockTicksEverySecondWhileRecording) {
    // The clock starts from the snapshot's 5.4 s and adds the time since it arrived: 5400 + 600 =
    // 6000 ms, which is when 00:05 turns into 00:06. The redraw must have been requested by then,
    // as the view does not draw by itself.
    model.apply(snapshot(IslandStatus::recording, {}, std::nullopt, std::nullopt, 5400));
    EXPECT_TRUE(findText(view.draw(), "00:05"));
    requests = 0;
    main.advance(600ms);
    EXPECT_GT(requests, 0);
    EXPECT_TRUE(findText(view.draw(), "00:06"));
    // A finished session's clock stands still and asks for no ticks.
    model.apply(snapshot(IslandStatus::finished, {}, std::nullopt, std::nullopt, 65000));
    EXPECT_TRUE(findText(view.draw(), "01:05"));
    main.advance(3s);
    EXPECT_TRUE(findText(view.draw(), "01:05"));
    EXPECT_EQ(main.pendingDelayed(), 0u);
}

// The header has three exclusive situations for its texts. Closed and outside a meeting it names
// the display mode; closed in a meeting the microphone capsule takes that place; opened it shows
// the status, to the left of the capsule if there is one. No time is advanced after open() or
// close(), so the texts switch with the state and do not wait for the animation.
TEST_F(IslandLook, HeaderLabelsInAndOutOfAMeeting) {
    const std::string displayLabel =
        CaptionPresentation::displayLabel(IslandDisplay::bilingual, UILocale::zhHans);
    const std::string recordingLabel =
        CaptionPresentation::statusLabel(IslandStatus::recording, UILocale::zhHans);
    const std::string meetingLabel = CaptionPresentation::statusLabel(
        snapshot(IslandStatus::recording, {}, CaptionKind::meeting), UILocale::zhHans);

    model.apply(snapshot(IslandStatus::recording, {}, std::nullopt, std::nullopt, 0,
                         IslandDisplay::bilingual));
    EXPECT_TRUE(findText(view.draw(), displayLabel));
    model.open(IslandOpenReason::click);
    auto list = view.draw();
    EXPECT_FALSE(findText(list, displayLabel));
    EXPECT_TRUE(findText(list, recordingLabel));
    EXPECT_TRUE(list.all<RoundedRectItem>().empty());

    model.close();
    model.apply(snapshot(IslandStatus::recording, {}, CaptionKind::meeting, MeetingMicrophone::on,
                         0, IslandDisplay::bilingual));
    list = view.draw();
    EXPECT_EQ(list.all<RoundedRectItem>().size(), 1u);
    EXPECT_FALSE(findText(list, displayLabel));
    EXPECT_FALSE(findText(list, meetingLabel));
    model.open(IslandOpenReason::click);
    list = view.draw();
    const TextItem* status = findText(list, meetingLabel);
    ASSERT_TRUE(status);
    EXPECT_LT(status->origin.x, list.all<RoundedRectItem>()[0].rect.minX());
}

TEST_F(IslandLook, TranslatedSpeechIndicator) {
    auto s = snapshot(IslandStatus::idle);
    for (bool on : {true, false}) {
        s.ttsEnabled = on;
        model.apply(s);
        const auto symbols = view.draw().all<SymbolItem>();
        // Outside a meeting there is no microphone symbol, so the speaker is the single one in the
        // list. Its right edge is at 1130 - 22 = 1108.
        ASSERT_EQ(symbols.size(), 1u);
        EXPECT_EQ(symbols[0].name, on ? "speaker.wave.2.fill" : "speaker.slash.fill");
        EXPECT_EQ(symbols[0].color, on ? IslandTokens::brand : IslandTokens::textTertiary);
        // Trailing: its right edge on the column's right edge (inset 22).
        EXPECT_DOUBLE_EQ(symbols[0].rect.maxX(), island().maxX() - 22);
    }
}

TEST_F(IslandLook, EmptyStripShowsTheListeningHint) {
    model.apply(snapshot(IslandStatus::recording));
    const auto list = view.draw();
    const TextItem* hint = findText(list, CaptionPresentation::listening(UILocale::zhHans));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->color, IslandTokens::textTertiary);
    EXPECT_EQ(hint->layout.font.size, 12);
    EXPECT_EQ(hint->layout.maxLines, 1);
}

TEST_F(IslandLook, StripKeepsTheNewestWordsInView) {
    // Column width 340 - 2 * 22 = 296. The primary font is 13.5: an ASCII letter is 6.75 wide.
    const double column = 296;
    // Five letters are 5 * 6.75 = 33.75 wide and fit the 296 column, so the line starts at the
    // column's left edge, 812.
    model.apply(snapshot(IslandStatus::recording, {viewRow("a", "short")}));
    const auto shortList = view.draw();
    const TextItem* line = findText(shortList, "short");
    ASSERT_TRUE(line);
    EXPECT_DOUBLE_EQ(line->origin.x, island().minX() + 22);
    EXPECT_EQ(line->layout.width, 0);  // one line at its natural width, never wrapped

    const std::string longer(60, 'x');  // 405 wide: 109 over
    model.apply(snapshot(IslandStatus::recording, {viewRow("a", longer, "", false)}));
    // This draw sees the longer text and starts the slide from the old position; the time advanced
    // next counts from here.
    view.draw();
    main.advance(60ms);
    const double halfway = findText(view.draw(), longer)->origin.x - (island().minX() + 22);
    // A sliding caption redraws its strip, not the island and its shadow.
    ASSERT_TRUE(view.damage());
    EXPECT_GE(view.damage()->minX(), island().minX());
    EXPECT_LE(view.damage()->maxY(), view.stripRect().maxY());
    // Halfway through, the line has moved by about 109 / 2 = 54.5; the tolerance of 8 leaves the
    // exact easing open.
    EXPECT_NEAR(halfway, -(60 * 6.75 - column) / 2, 8);
    main.advance(100ms);
    const auto endList = view.draw();
    const TextItem* end = findText(endList, longer);
    // After 160 ms the slide is over and the line's end sits on the column's right edge: 812 - 109
    // = 703. The overflow is on the left, where the oldest words are.
    EXPECT_DOUBLE_EQ(end->origin.x, island().minX() + 22 - (60 * 6.75 - column));
    EXPECT_EQ(end->color, IslandTokens::textPrimary.withAlpha(0.88));  // still changing
}

TEST_F(IslandLook, BilingualStripHasTheSecondaryLineAboveThePrimary) {
    model.apply(snapshot(IslandStatus::recording, {viewRow("a", "source", "翻译")}, std::nullopt,
                         std::nullopt, 0, IslandDisplay::bilingual));
    const DisplayList list = view.draw();
    const TextItem* source = findText(list, "source");
    const TextItem* translation = findText(list, "翻译");
    ASSERT_TRUE(source && translation);
    EXPECT_EQ(source->layout.font.size, 11);
    EXPECT_EQ(source->color, IslandTokens::textSecondary);
    EXPECT_EQ(translation->layout.font.size, 13.5);
    EXPECT_EQ(translation->layout.font.weight, FontWeight::medium);
    EXPECT_LT(source->origin.y, translation->origin.y);
    // Rows are clipped without antialiasing to their own height.
    const auto clips = list.all<PushClipItem>();
    // The clips come in drawing order, so the second belongs to the source line, 15 high, and the
    // third to the translation, 19 high.
    ASSERT_EQ(clips.size(), 3u);  // the outline, then one per viewRow
    EXPECT_EQ(clips[1].rect.height(), 15);
    EXPECT_EQ(clips[2].rect.height(), 19);
    EXPECT_FALSE(clips[1].antialias);
}

TEST_F(IslandLook, HugeCaptionIsCutToItsVisibleTail) {
    std::string huge;
    // The column holds about 296 / 6.75 = 43 letters, so nearly the whole text is out of sight.
    // Letters cycle through the alphabet so that a tail cut at the wrong end would finish on
    // another letter. The line is expected at its final place on the very first draw, without a
    // slide.
    for (int i = 0; i < 100000; ++i) huge += static_cast<char>('a' + i % 26);
    model.apply(snapshot(IslandStatus::recording, {viewRow("a", huge)}));
    const auto lines = view.draw().all<TextItem>();
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [](const TextItem& t) { return t.text.size() > 100; });
    ASSERT_NE(it, lines.end());
    EXPECT_LE(it->text.size(), 1000u);
    EXPECT_EQ(it->text.back(), huge.back());
    // Still right-aligned at the column's edge.
    EXPECT_DOUBLE_EQ(it->origin.x + 6.75 * static_cast<double>(it->text.size()),
                     island().maxX() - 22);
}

TEST_F(IslandLook, OpeningSpringsTheOutlineAndClosingUsesTheClosingSpring) {
    view.draw();
    model.open(IslandOpenReason::click);
    // Lets the view notice the opening and start its spring from the closed outline drawn before.
    view.draw();
    main.advance(100ms);
    auto list = view.draw();
    const Rect mid = list.hitRegions[0].rect;
    // At 100 ms the width must lie strictly between the closed 340 and the opened 580, which rules
    // out both a jump and a spring that has not begun.
    EXPECT_GT(mid.width(), 340);
    EXPECT_LT(mid.width(), 580);
    ASSERT_TRUE(list.all<PathItem>()[0].shadow);
    EXPECT_TRUE(view.isAnimating());
    main.advance(2s);
    list = view.draw();
    EXPECT_EQ(list.hitRegions[0].rect, view.islandRect());
    EXPECT_EQ(list.all<PathItem>()[0].path, IslandShape::opened().path(view.islandRect()));
    EXPECT_NEAR(list.all<PathItem>()[0].shadow->color.alpha, 0.7, 1e-6);
    // With a shadow, the first path in the list carries it and the black fill follows as the
    // second; the closed island has the fill first.
    EXPECT_EQ(list.all<PathItem>()[1].fill, IslandTokens::background);

    // The closing spring is critically damped: it never shrinks below the closed size.
    model.close();
    view.draw();
    double smallest = 1e9;
    // Covers 60 * 16 = 960 ms in frame-sized steps and keeps the smallest width. A spring that
    // swings past its target would dip under 340; the check for nearness makes sure that the
    // closing did get there.
    for (int i = 0; i < 60; ++i) {
        main.advance(16ms);
        smallest = std::min(smallest, view.draw().hitRegions[0].rect.width());
    }
    EXPECT_GE(smallest, 340 - 1e-6);
    EXPECT_NEAR(smallest, 340, 1e-3);
}

TEST_F(IslandLook, TapOpensTheClosedIslandAndDoesNothingOnTheOpenedOne) {
    view.draw();
    const Point centre{island().midX(), island().midY()};
    // (5, 5) lies far left of the island, which starts at x = 790. A tap needs both the press and
    // the release on the island.
    view.press({5, 5});
    view.release(centre);  // pressed elsewhere: not a tap
    EXPECT_FALSE(model.isOpen());
    view.press(centre);
    view.release(centre);
    EXPECT_TRUE(model.isOpen());
    EXPECT_EQ(model.openReason(), IslandOpenReason::click);

    std::vector<std::string> seen;
    // The hooks get the id of the region that was hit; a release outside the regions would arrive
    // without one and be noted as a dash. Returning true reports the event as handled.
    view.opened.press = [&](std::string_view r) {
        seen.push_back("press " + std::string(r));
        return true;
    };
    view.opened.release = [&](std::optional<std::string_view> r) {
        seen.push_back("release " + std::string(r.value_or("-")));
        return true;
    };
    view.draw();
    view.press(centre);
    view.release(centre);
    EXPECT_TRUE(model.isOpen());
    // Once opened, the same press and release go to the hooks, and the island stays open.
    EXPECT_EQ(seen, (std::vector<std::string>{"press island", "release island"}));
}

TEST_F(IslandLook, OpenedContentDrawsBelowTheHeaderInsideTheInset) {
    std::optional<Rect> area;
    view.opened.draw = [&](DisplayList& list, const Rect& a) {
        area = a;
        list.hitRegions.push_back({"pause", {{a.minX(), a.minY()}, {20, 20}}});
    };
    view.draw();
    // The closed island does not call the hook, so the area is still unset.
    EXPECT_FALSE(area);
    model.open(IslandOpenReason::click);
    view.draw();
    // The area is compared with the final rectangle, so the opening spring has to settle first.
    main.advance(2s);
    const DisplayList list = view.draw();
    ASSERT_TRUE(area);
    // Opened, the side inset is 23, not the closed island's 22, and the header takes the top 30.
    // For a 580 wide island starting at 670 the area begins at x = 693 and is 580 - 46 = 534 wide.
    EXPECT_EQ(*area,
              (Rect{{island().minX() + 23, 30}, {island().width() - 46, island().height() - 30}}));
    // The point lies in both the island's region and the one added by the hook; the region added
    // later has to win, or controls in the opened content could not be hit.
    EXPECT_EQ(list.hitTest({area->minX() + 1, area->minY() + 1})->id, "pause");
}
