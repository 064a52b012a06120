/*
 * Exercises the island's view model without a panel or a view: sizes, display mode, stop
 * confirmation, opening rules, highlights and change notices. Configurations, snapshots and user
 * actions go in as calls; results come back through getters, the onOpenChanged and onAction
 * callbacks, and subscribers told which property changed. Snapshots, configurations and local
 * picks compete for the display mode, and a time guard decides between them. That guard and the
 * stop confirmation run on the scheduler's clock, so the moment at which a call is made matters as
 * much as its arguments.
 */
#include <gtest/gtest.h>

#include "fakes/ManualScheduler.h"
#include "helper/island/IslandViewModel.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

IslandGeometry plainScreen(double w = 1920, double h = 1080) {
    return {{{0, 0}, {w, h}}, false, {0, 0}};
}

IslandGeometry notchedScreen() {
    return {{{0, 0}, {1512, 982}}, true, {200, 32}};
}

CaptionRow row(std::string id, std::string source, std::string translation = "") {
    return CaptionRow(std::move(id), std::move(source), std::move(translation), true, true,
                      std::nullopt, false, std::nullopt);
}

CaptionSnapshot snapshot(IslandDisplay display, std::vector<CaptionRow> rows = {}) {
    return CaptionSnapshot("s", IslandStatus::recording, 0, display, false, std::move(rows),
                           std::nullopt, std::nullopt);
}

IslandConfig config(std::optional<bool> clickThrough = {}, std::optional<double> fontScale = {},
                    std::optional<IslandDisplay> display = {},
                    std::optional<UILocale> locale = {}) {
    return IslandConfig(true, clickThrough, fontScale, display, std::nullopt, std::nullopt, locale);
}

struct IslandModel : ::testing::Test {
    ManualScheduler main;
    int openChanges = 0;
    std::vector<IslandAction> actions;
    std::unique_ptr<IslandViewModel> model;

    // Replaces the model, so the callbacks have to be attached again. A test may call this a
    // second time for another screen; openChanges and actions are not reset by it.
    void make(IslandGeometry geometry = plainScreen()) {
        model = std::make_unique<IslandViewModel>(main, geometry);
        model->onOpenChanged = [this] { ++openChanges; };
        model->onAction = [this](const IslandAction& a) { actions.push_back(a); };
    }
    void SetUp() override { make(); }
};

}  // namespace

// One row of the sizing table. The open flag picks which of the two sizes is compared with
// expected. The name becomes part of the GoogleTest test name, so it has to be unique and made of
// letters and digits.
struct SizeCase {
    const char* name;
    IslandGeometry geometry;
    UILocale locale;
    double fontScale;
    std::vector<CaptionRow> rows;
    IslandDisplay display;
    bool open;
    Size expected;
};

class IslandSizing : public ::testing::TestWithParam<SizeCase> {};

// The sizes come from configuration, snapshot and geometry alone; the island need not be open for
// openedSize() to answer. They are compared exactly, so an expectation has to be written as the
// arithmetic rounds it: 923.9999999999999, not 924.
TEST_P(IslandSizing, MatchesTheWorkedExamples) {
    const auto& c = GetParam();
    ManualScheduler main;
    IslandViewModel model(main, c.geometry);
    model.apply(config(std::nullopt, c.fontScale, std::nullopt, c.locale));
    model.apply(snapshot(c.display, c.rows));
    const Size got = c.open ? model.openedSize() : model.closedSize();
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IslandSizing,
    ::testing::Values(
        // A bilingual strip: the source as a secondary line above its translation.
        SizeCase{"NotchedEnBilingual",
                 notchedScreen(),
                 UILocale::en,
                 1.0,
                 {row("a", "hello", "你好")},
                 IslandDisplay::bilingual,
                 false,
                 {528, 76}},
        SizeCase{"PlainOnePrimaryLine",
                 plainScreen(),
                 UILocale::zhHans,
                 1.5,
                 {row("a", "hello")},
                 IslandDisplay::source,
                 false,
                 {0.95 * 1.5 * 340, 68.5}},
        // The strip never shrinks below its base width; the empty strip is one hint line.
        SizeCase{"PlainSmallScaleEmpty",
                 plainScreen(),
                 UILocale::zhHans,
                 0.75,
                 {},
                 IslandDisplay::bilingual,
                 false,
                 {340, 17 * 0.75 + 40}},
        SizeCase{"NotchedJaEmpty",
                 notchedScreen(),
                 UILocale::ja,
                 1.0,
                 {},
                 IslandDisplay::bilingual,
                 false,
                 {200 + 304, 17 + 32 + 10}},
        SizeCase{"OpenedNotchedEnCap",
                 notchedScreen(),
                 UILocale::en,
                 2.0,
                 {},
                 IslandDisplay::bilingual,
                 true,
                 {923.9999999999999, 593}},
        SizeCase{"OpenedPlainZhCap",
                 plainScreen(),
                 UILocale::zhHans,
                 2.0,
                 {},
                 IslandDisplay::bilingual,
                 true,
                 {812, 82 + 495 + 14}},
        SizeCase{"OpenedSmallScaleIsScaleOne",
                 plainScreen(),
                 UILocale::zhHans,
                 0.8,
                 {},
                 IslandDisplay::bilingual,
                 true,
                 {580, 82 + 330 + 14}},
        // Narrow and short screens cap both sizes.
        SizeCase{"OpenedOnSmallScreen",
                 plainScreen(500, 400),
                 UILocale::en,
                 1.0,
                 {},
                 IslandDisplay::bilingual,
                 true,
                 {460, 300}},
        SizeCase{"ClosedOnNarrowScreen",
                 plainScreen(300, 400),
                 UILocale::zhHans,
                 1.0,
                 {},
                 IslandDisplay::bilingual,
                 false,
                 {260, 57}},
        // No screen at all still gives a drawable island.
        SizeCase{"ZeroScreen",
                 plainScreen(0, 0),
                 UILocale::zhHans,
                 1.0,
                 {},
                 IslandDisplay::bilingual,
                 true,
                 {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IslandModel, HitRectHangsCentredFromTheTopOfTheScreen) {
    // A screen that does not start at 0 shows that the rectangle is in global points: x = 1920 +
    // 960 - 170 = 2710, and y from 1080 - 57 = 1023 up to 1080, so 1075 is inside and 1000 is not.
    make({{{1920, 0}, {1920, 1080}}, false, {0, 0}});
    const Rect closed = model->hitRect();
    EXPECT_EQ(closed, (Rect{{1920 + 960 - 170, 1080 - 57}, {340, 57}}));
    EXPECT_TRUE(closed.contains({2880, 1075}));
    EXPECT_FALSE(closed.contains({2880, 1000}));
    model->open(IslandOpenReason::click);
    // The hit rectangle takes the opened size at once; no time has been advanced, so it does not
    // follow an animation.
    EXPECT_EQ(model->hitRect().size, model->openedSize());
    EXPECT_EQ(model->hitRect().maxY(), 1080);
}

TEST_F(IslandModel, LocalDisplayPickHoldsAgainstSnapshotsForOnePointFiveSeconds) {
    model->apply(snapshot(IslandDisplay::bilingual));
    model->applyLocalDisplay(IslandDisplay::translation);
    main.advance(1400ms);
    // Refused at 1.4 s, the same snapshot is accepted at 1.6 s. Without the guard, a snapshot made
    // before the pick would switch the display back.
    model->apply(snapshot(IslandDisplay::bilingual));
    EXPECT_EQ(model->display(), IslandDisplay::translation);
    main.advance(200ms);  // 1.6 s after the pick
    model->apply(snapshot(IslandDisplay::bilingual));
    EXPECT_EQ(model->display(), IslandDisplay::bilingual);
}

TEST_F(IslandModel, ConfigurationEchoingTheLeftModeIsIgnoredDuringTheGuard) {
    model->applyLocalDisplay(IslandDisplay::translation);  // from bilingual
    main.advance(1000ms);
    // Bilingual is the mode the pick has just left, so one second later it is taken for an echo
    // and dropped. Source is neither the old mode nor the picked one, so it is a new choice and
    // goes through although the guard is still running.
    model->apply(config(std::nullopt, std::nullopt, IslandDisplay::bilingual));
    EXPECT_EQ(model->display(), IslandDisplay::translation);
    model->apply(config(std::nullopt, std::nullopt, IslandDisplay::source));
    EXPECT_EQ(model->display(), IslandDisplay::source);
    // The configured mode is itself guarded: an older snapshot waits.
    model->apply(snapshot(IslandDisplay::translation));
    EXPECT_EQ(model->display(), IslandDisplay::source);
    main.advance(1600ms);
    model->apply(config(std::nullopt, std::nullopt, IslandDisplay::bilingual));
    EXPECT_EQ(model->display(), IslandDisplay::bilingual);
}

TEST_F(IslandModel, TwoTapsWithinThreeSecondsStopOnce) {
    model->tapStop();
    EXPECT_TRUE(model->confirmingStop());
    main.advance(2900ms);
    model->tapStop();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], IslandAction::stop());
    EXPECT_FALSE(model->confirmingStop());
    // Runs past the time at which the first tap's confirmation would have ended; that must not
    // send a second stop.
    main.advance(5s);
    EXPECT_EQ(actions.size(), 1u);
}

TEST_F(IslandModel, SecondTapAfterTheConfirmationEndsOnlyRearms) {
    model->tapStop();
    main.advance(3100ms);
    EXPECT_FALSE(model->confirmingStop());
    // The confirmation ended at 3 s, so this tap counts as a first one: it asks again and sends
    // nothing.
    model->tapStop();
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(model->confirmingStop());
}

// Counted from the first tap, its timer is due at 3 s. The second tap comes at 1 s and lasts until
// 4 s, and the check falls at 3.5 s, between the two.
TEST_F(IslandModel, ConfirmationReArmedAfterCloseLastsItsFullTime) {
    model->open(IslandOpenReason::click);
    model->tapStop();
    main.advance(1s);
    model->close();  // ends the confirmation; its timer must not cut the next one short
    EXPECT_FALSE(model->confirmingStop());
    model->open(IslandOpenReason::click);
    model->tapStop();
    main.advance(2500ms);  // past the first timer's due time
    EXPECT_TRUE(model->confirmingStop());
    model->tapStop();
    EXPECT_EQ(actions.size(), 1u);
}

TEST_F(IslandModel, ConfirmationTimerOutlivingTheModelDoesNothing) {
    model->tapStop();
    model.reset();
    // Four seconds go past the three of the confirmation, with the model already gone.
    main.advance(4s);
    EXPECT_EQ(main.pendingDelayed(), 0u);
}

TEST_F(IslandModel, OpeningRespectsClickThroughExceptForTheDemo) {
    model->apply(config(true));
    model->open(IslandOpenReason::click);
    model->open(IslandOpenReason::hover);
    EXPECT_FALSE(model->isOpen());
    model->open(IslandOpenReason::demo);
    EXPECT_TRUE(model->isOpen());
    EXPECT_EQ(model->openReason(), IslandOpenReason::demo);
    model->open(IslandOpenReason::demo);  // already open: no second notice
    // Counts from the start of the test, so the two refused openings gave no notice either.
    EXPECT_EQ(openChanges, 1);
}

TEST_F(IslandModel, ClickThroughConfigurationClosesAnOpenIslandOnce) {
    model->open(IslandOpenReason::hover);
    model->tapStop();
    // The opening above has already been reported; from here on the count covers the closing
    // alone.
    openChanges = 0;
    model->apply(config(true));
    EXPECT_FALSE(model->isOpen());
    EXPECT_FALSE(model->confirmingStop());
    EXPECT_EQ(openChanges, 1);
    model->apply(config(true));
    EXPECT_EQ(openChanges, 1);
}

TEST_F(IslandModel, HighlightsFollowTheRowsOfTheSnapshot) {
    // Highlights can be set before a snapshot has brought rows. Toggling b twice takes it out
    // again, which leaves a.
    model->toggleHighlight("a");
    model->toggleHighlight("b");
    model->toggleHighlight("b");
    EXPECT_EQ(model->highlighted(), (std::set<std::string>{"a"}));

    std::vector<IslandProperty> published;
    auto token = model->subscribe([&](IslandProperty p) { published.push_back(p); });
    model->apply(snapshot(IslandDisplay::bilingual, {row("a", "x"), row("c", "y")}));
    EXPECT_EQ(model->highlighted(), (std::set<std::string>{"a"}));
    EXPECT_EQ(std::count(published.begin(), published.end(), IslandProperty::highlighted), 0);
    // Row a is gone from this snapshot, so its highlight goes too, with one notice. The snapshot
    // before still held a and therefore published nothing about highlights.
    model->apply(snapshot(IslandDisplay::bilingual, {row("c", "y")}));
    EXPECT_TRUE(model->highlighted().empty());
    EXPECT_EQ(std::count(published.begin(), published.end(), IslandProperty::highlighted), 1);
}

TEST_F(IslandModel, PublishesOnlyRealChangesAndStopsWithTheToken) {
    std::vector<IslandProperty> published;
    auto token = model->subscribe([&](IslandProperty p) { published.push_back(p); });
    // A fresh model already shows bilingual in zhHans, so this configuration changes nothing.
    model->apply(config(std::nullopt, std::nullopt, IslandDisplay::bilingual, UILocale::zhHans));
    EXPECT_TRUE(published.empty());  // same display, same locale
    model->apply(config(std::nullopt, std::nullopt, std::nullopt, UILocale::en));
    EXPECT_EQ(published, std::vector<IslandProperty>{IslandProperty::locale});
    model->setGeometry(model->geometry());
    EXPECT_EQ(published.size(), 1u);
    // The subscription lives as long as its token. The opening that follows is a real change, yet
    // it no longer reaches the list.
    token.reset();
    model->open(IslandOpenReason::click);
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(IslandModel, ReceivedAtIsWhenTheSnapshotArrived) {
    // Moves the clock off its starting point, so that a time taken when the model was made would
    // not pass for the arrival time.
    main.advance(5s);
    model->apply(snapshot(IslandDisplay::source));
    EXPECT_EQ(model->receivedAt(), main.now());
}
