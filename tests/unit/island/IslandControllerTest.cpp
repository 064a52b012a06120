/*
 * Drives an IslandController against a fake display and a hand-stepped scheduler, and checks what
 * reaches its panel, its view model and the pointer monitor. Pointer events enter through the fake
 * monitor or the panel, and the controller turns them into opening and closing, with delays that
 * run out as a test advances the scheduler. Work that may have been posted needs runReady() or
 * advance() before its effect is checked. Two coordinate systems meet here: screen points have y
 * upwards, while panel content has y downwards from the panel's top edge.
 */
#include <gtest/gtest.h>

#include "fakes/FakeDisplay.h"
#include "fakes/ManualScheduler.h"
#include "helper/island/IslandController.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

IslandConfig clickThrough(bool on) {
    return IslandConfig(true, on, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt);
}

// The controller works with the display and the scheduler, so it is declared after them: members
// are destroyed in reverse order, and the controller goes first.
struct IslandControl : ::testing::Test {
    ManualScheduler main;
    FakeDisplay display;
    std::unique_ptr<IslandController> controller;

    void SetUp() override {
        controller = std::make_unique<IslandController>(display, main);
        controller->show();
        main.runReady();
    }
    FakePanel& panel() { return *display.panels.at(0); }
    IslandViewModel& model() { return controller->model(); }
    FakePointerMonitor& pointer() { return display.fakePointer(); }
    // On the closed island of the primary screen (1920 x 1080, the island 340 x 57 at the top).
    Point onIsland() const { return {960, 1060}; }
    Point away() const { return {960, 500}; }
};

}  // namespace

TEST_F(IslandControl, PanelHangsFromTheTopCentreOfThePrimaryScreenAboveEverything) {
    // Centred on x: 960 - 960 / 2 = 480. With y upwards, a 620 high panel touches the screen's top
    // when its origin is at 1080 - 620 = 460.
    EXPECT_EQ(panel().frame(), (Rect{{960 - 480, 1080 - 620}, {960, 620}}));
    EXPECT_EQ(panel().level(), kIslandPanelLevel);
    EXPECT_TRUE(panel().isVisible());
    // The drawn island hangs centred from the panel's top edge.
    EXPECT_EQ(panel().content.size, (Size{960, 620}));
    // In panel coordinates the island starts at (960 - 340) / 2 = 310 on the top edge. The input
    // shape is that same rectangle, not the much larger panel.
    EXPECT_EQ(panel().content.hitRegions.at(0).rect, (Rect{{310, 0}, {340, 57}}));
    EXPECT_EQ(panel().inputRects(), std::vector<Rect>{(Rect{{310, 0}, {340, 57}})});
}

TEST(IslandPanelFrame, CoversWhatTheIslandCanReachAndNoMoreThanTheScreen) {
    EXPECT_EQ(IslandPanel::frameFor({{100, 50}, {1512, 982}}),
              (Rect{{100 + 756 - 480, 50 + 982 - 620}, {960, 620}}));
    EXPECT_EQ(IslandPanel::frameFor({{0, 0}, {800, 500}}), (Rect{{0, 0}, {800, 500}}));
    // An empty screen yields a 1 x 1 panel, not an empty one; the same centring puts its left edge
    // at -0.5 and its top edge at 0.
    EXPECT_EQ(IslandPanel::frameFor({{0, 0}, {0, 0}}), (Rect{{-0.5, -1}, {1, 1}}));
    // The largest island, opened at the largest scale in English, fits with its shadow.
    ManualScheduler main;
    IslandViewModel model(main, {{{0, 0}, {3840, 2160}}, false, {0, 0}});
    model.apply(IslandConfig(true, std::nullopt, 2.0, std::nullopt, std::nullopt, std::nullopt,
                             UILocale::en));
    model.open(IslandOpenReason::click);
    // The panel is centred on the island, so four radii of spare width mean two on either side.
    // Both hang from the same top edge, so the two spare radii of height lie below.
    EXPECT_LE(model.openedSize().width + 4 * IslandView::shadowRadius, IslandPanel::maxWidth);
    EXPECT_LE(model.openedSize().height + 2 * IslandView::shadowRadius, IslandPanel::maxHeight);
}

TEST_F(IslandControl, ShowFadesInOnceAndHideIsHarmlessTwice) {
    ASSERT_EQ(panel().fades.size(), 1u);
    EXPECT_EQ(panel().fades[0].from, 0);
    EXPECT_EQ(panel().fades[0].to, 1);
    EXPECT_EQ(panel().fades[0].duration, 250ms);
    controller->show();
    EXPECT_EQ(panel().fades.size(), 1u);
    EXPECT_EQ(pointer().observerCount(), 1u);

    model().open(IslandOpenReason::click);
    // Panel changes are spaced by this interval. Once it has passed, hide() can act within the
    // call, which the checks rely on: no time is advanced between them and the two hides.
    main.advance(IslandController::minToggleInterval);
    controller->hide();
    controller->hide();
    EXPECT_FALSE(model().isOpen());
    EXPECT_FALSE(panel().isVisible());
    EXPECT_TRUE(panel().clickThrough());
    EXPECT_EQ(pointer().observerCount(), 0u);
    EXPECT_EQ(panel().ordersOut, 1);

    main.advance(IslandController::minToggleInterval);
    controller->show();
    EXPECT_EQ(pointer().observerCount(), 1u);
    EXPECT_EQ(panel().fades.size(), 2u);
}

// A flood of toggles must not queue window work for each: the panel changes at most once per
// interval, ends in the newest state, and a hide takes the pointer away at once.
TEST_F(IslandControl, AFloodOfTogglesMapsThePanelAtMostOncePerInterval) {
    const int frontsBefore = panel().ordersFront;
    const auto interval = IslandController::minToggleInterval;
    for (const bool endsVisible : {true, false}) {
        SCOPED_TRACE(endsVisible ? "ends visible" : "ends hidden");
        main.advance(interval);
        const int fronts = panel().ordersFront, outs = panel().ordersOut;
        // 1,000 toggles within 250 ms, ending in the wanted state.
        for (int i = 0; i < 1000; ++i) {
            // The states alternate, counted from the end: i = 999 gives 0, the wanted state, and i
            // = 998 gives 1, the opposite one.
            const bool visible = (999 - i) % 2 == 0 ? endsVisible : !endsVisible;
            if (visible) {
                controller->show();
            } else {
                controller->hide();
                // Both take effect inside hide() itself, even when unmapping the panel has to wait
                // for the interval.
                ASSERT_FALSE(controller->isVisible());
                ASSERT_TRUE(panel().clickThrough());
            }
            main.advance(250us);
        }
        main.advance(interval);
        const int changes = panel().ordersFront - fronts + panel().ordersOut - outs;
        EXPECT_GE(changes, 1);
        // Dividing the durations drops the remainder; the extra 2 leave room for that and for a
        // change at either end. An interval of 100 ms, say, would allow 2 + 2 = 4 changes.
        EXPECT_LE(changes, 250ms / interval + 2);
        EXPECT_EQ(controller->isVisible(), endsVisible);
        EXPECT_EQ(panel().isVisible(), endsVisible);
        EXPECT_EQ(pointer().observerCount(), endsVisible ? 1u : 0u);
        EXPECT_EQ(panel().clickThrough(), !endsVisible);
    }
    EXPECT_GT(panel().ordersFront, frontsBefore);
}

TEST_F(IslandControl, RestingOnTheIslandOpensItAfterTheDelay) {
    pointer().move(onIsland());
    EXPECT_EQ(pointer().pollers(), 1);  // polled while the decision waits
    main.advance(500ms);
    pointer().move({onIsland().x + 5, onIsland().y});  // does not restart the timer
    // This makes 600 ms since the first arrival. Had the move at 500 ms restarted the delay, the
    // island would still be closed here.
    main.advance(100ms);
    EXPECT_TRUE(model().isOpen());
    EXPECT_EQ(model().openReason(), IslandOpenReason::hover);
    EXPECT_EQ(pointer().pollers(), 0);
}

TEST_F(IslandControl, LeavingBeforeTheDelayCancelsTheOpening) {
    pointer().move(onIsland());
    main.advance(400ms);
    pointer().move(away());
    main.advance(1s);
    EXPECT_FALSE(model().isOpen());
    EXPECT_EQ(pointer().pollers(), 0);
}

TEST_F(IslandControl, HoverOpenedIslandClosesWhenLeftAndStaysWhenRevisited) {
    pointer().move(onIsland());
    main.advance(600ms);
    ASSERT_TRUE(model().isOpen());
    pointer().move(away());
    main.advance(400ms);
    pointer().move(onIsland());
    main.advance(1s);
    EXPECT_TRUE(model().isOpen());
    pointer().move(away());
    // The wait starts anew at this second leave and keeps nothing of the earlier 400 ms: still
    // open at 599 ms, closed at 600 ms.
    main.advance(599ms);
    EXPECT_TRUE(model().isOpen());
    main.advance(1ms);
    EXPECT_FALSE(model().isOpen());
}

TEST_F(IslandControl, ClickOpenedIslandStaysOpenUntilAClickElsewhere) {
    main.advance(1s);
    const Rect island = controller->view().islandRect();
    const Point local{island.midX(), island.midY()};
    // One click arrives by two routes: the panel gets the press and the release, with a point in
    // its own coordinates and one on the screen, and the monitor reports the press in between. The
    // true in that report marks it as landing in this process's windows, so it does not count as a
    // click elsewhere.
    panel().deliver({PanelEvent::Kind::press, 1, local, onIsland(), 1});
    pointer().emit({PointerEvent::Kind::leftDown, onIsland(), true});
    panel().deliver({PanelEvent::Kind::release, 1, local, onIsland(), 1});
    ASSERT_TRUE(model().isOpen());
    EXPECT_EQ(model().openReason(), IslandOpenReason::click);

    pointer().move(away());
    main.advance(2s);
    EXPECT_TRUE(model().isOpen());
    // A press in this process's own windows (the subtitle bar) keeps it open...
    pointer().emit({PointerEvent::Kind::leftDown, away(), true});
    EXPECT_TRUE(model().isOpen());
    // ...one in another application closes it.
    pointer().click(away());
    EXPECT_FALSE(model().isOpen());
}

TEST_F(IslandControl, ClickThroughLetsEveryClickPassAndNothingOpensByHovering) {
    model().apply(clickThrough(true));
    main.runReady();
    EXPECT_TRUE(panel().clickThrough());
    pointer().move(onIsland());
    main.advance(1s);
    EXPECT_FALSE(model().isOpen());
    // Nothing is even waiting: the hover delay is not started while clicks pass through.
    EXPECT_EQ(main.pendingDelayed(), 0u);

    model().apply(clickThrough(false));
    main.runReady();
    EXPECT_FALSE(panel().clickThrough());
}

TEST_F(IslandControl, InputShapeFollowsTheIslandAsItOpens) {
    model().open(IslandOpenReason::click);
    main.advance(1s);
    const Rect opened = controller->view().islandRect();
    EXPECT_EQ(opened.size, model().openedSize());
    EXPECT_EQ(panel().inputRects(), std::vector<Rect>{opened});
}

TEST_F(IslandControl, FollowsTheFirstScreenWhenScreensChange) {
    // The right monitor becomes primary: the same frame in points, but the points now start
    // at that monitor, so the panel must be placed again.
    int frameSets = panel().frameSets;
    display.fakeScreens().change(
        {{"DP-1", {0, 0, 1920, 1080}, false}, {"DP-2", {1920, 0, 1920, 1080}, true}});
    main.runReady();
    EXPECT_EQ(panel().frame(), (Rect{{480, 1080 - 620}, {960, 620}}));
    // The frame cannot show the move, being the same before and after, so the number of placements
    // is compared instead.
    EXPECT_GT(panel().frameSets, frameSets);

    frameSets = panel().frameSets;
    display.fakeScreens().change({{"DP-2", {0, 0, 1280, 800}, true}});
    main.runReady();
    EXPECT_EQ(model().geometry().screenFrame, (Rect{{0, 0}, {1280, 800}}));
    EXPECT_EQ(panel().frame(), (Rect{{640 - 480, 800 - 620}, {960, 620}}));
    EXPECT_GT(panel().frameSets, frameSets);
    EXPECT_EQ(panel().content.hitRegions.at(0).rect.midX(), 480);

    // No screen at all: nothing breaks, the island stays drawable.
    display.fakeScreens().change({});
    main.advance(1s);
    EXPECT_GE(panel().frame().width(), 1);
    EXPECT_GE(model().closedSize().width, 1);
}

TEST_F(IslandControl, ControllerGoneLeavesTimersHarmless) {
    pointer().move(onIsland());
    // The hover delay is running at this point. Advancing past it checks that no callback reaches
    // into the destroyed controller.
    controller.reset();
    main.advance(2s);
    EXPECT_EQ(pointer().observerCount(), 0u);
}
