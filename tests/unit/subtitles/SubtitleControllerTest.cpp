/*
 * Runs the subtitle controller against a fake display and a hand-driven clock, so its deadlines
 * and fades can be checked to within milliseconds. Configurations and captions go in through the
 * rig, pointer moves and presses through the fakes, and the results are read from the model, the
 * panel's draw items and the actions sent out. Much of the controller's work is posted to the
 * scheduler, so a change takes effect once the ready work has run or time has been advanced. Panel
 * points count y downwards and global points upwards; the rig converts between the two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "fakes/FakeDisplay.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualScheduler.h"
#include "helper/subtitles/SubtitleController.h"
#include "helper/subtitles/SubtitleView.h"

using namespace ovra;
using namespace std::chrono_literals;
using V = SubtitleVisibleContent;

namespace {

// Rows that share an id are the same caption; the timing tests depend on whether its text changed.
CaptionRow row(const std::string& id, const std::string& source, const std::string& translation) {
    return CaptionRow(id, source, translation, true, true, CaptionOrigin::system, false, {});
}

CaptionSnapshot live(std::vector<CaptionRow> rows, IslandStatus status = IslandStatus::recording) {
    return CaptionSnapshot("s", status, 0, IslandDisplay::bilingual, false, std::move(rows), {},
                           {});
}

// The controller is declared after the scheduler and the display it refers to, so it is destroyed
// before them. Actions are collected in the order they were sent.
struct ControllerRig {
    ManualScheduler main;
    FakeDisplay display;
    std::unique_ptr<SubtitleController> controller;
    std::vector<IslandAction> actions;

    ControllerRig() {
        controller = std::make_unique<SubtitleController>(main, display);
        controller->onAction = [this](const IslandAction& a) { actions.push_back(a); };
    }
    SubtitleController& c() { return *controller; }
    SubtitleViewModel& model() { return controller->model(); }
    FakePanel& panel() { return *display.panels.at(0); }
    FakePointerMonitor& pointer() { return display.fakePointer(); }
    // The fake display's screens, as the bar lays out on them.
    std::vector<SubtitleScreen> screens() {
        std::vector<SubtitleScreen> out;
        for (const auto& s : display.screens().screens())
            out.push_back({s.displayID, s.frame, s.visibleFrame});
        return out;
    }

    // Can be called again while already armed, as a repeated configuration would arrive.
    void arm(SubtitleConfig config = {}) {
        c().apply(true, config, std::nullopt);
        main.runReady();
    }
    void caption(const std::vector<CaptionRow>& rows,
                 IslandStatus status = IslandStatus::recording) {
        // The model takes the rows first and the controller then reads them; the other way round
        // it would lay out the previous text.
        model().apply(live(rows, status));
        c().refreshContent();
        main.runReady();
    }
    // Global point at the centre of the shown text.
    Point overText() const {
        const Rect r = controller->contentRect();
        return {r.midX(), r.midY()};
    }
    void showBar() {
        // The bar opens after the pointer has rested on the text for 0.15 s, so text must be
        // showing or there is nothing to rest on.
        pointer().move(overText());
        main.advance(150ms);
        ASSERT_TRUE(model().barVisible());
    }
    // Panel-local point of a hover-bar control.
    Point control(std::string_view id) {
        // Hit regions belong to the last layout, so pending layout work has to run before they are
        // looked up.
        main.runReady();
        for (const auto& r : c().content().hitRegions)
            if (r.id == id) return {r.rect.midX(), r.rect.midY()};
        // Marks the test as failed but goes on; the caller then gets the origin, which need not
        // lie on any control.
        ADD_FAILURE() << "no control " << id;
        return {};
    }
    Point toGlobal(Point local) {
        const Rect f = panel().frame();
        // Flips y: 10 points below the top of a panel whose top edge is at 200 is 190 globally.
        return {f.minX() + local.x, f.maxY() - local.y};
    }
    bool pressHandle(int clickCount = 1) {
        const Point local = control(SubtitleView::Hit::dragHandle);
        // The pointer has to stand where the press lands, since the drag is measured from its
        // global position and tests read that position back as the start.
        pointer().moveTo(toGlobal(local));
        // Tells whether the panel took the press. It sends no release, so a single click leaves a
        // drag in progress.
        return panel().deliver({PanelEvent::Kind::press, 1, local, toGlobal(local), clickCount});
    }
};

}  // namespace

TEST(SubtitleController, TextFadesFiveSecondsAfterTheLastChange) {
    ControllerRig rig;
    rig.arm();
    EXPECT_TRUE(rig.c().isShown());
    EXPECT_TRUE(rig.panel().isVisible());
    EXPECT_EQ(rig.model().visibleContent(), V::none);

    rig.caption({row("1", "hello", "你好")});
    EXPECT_EQ(rig.model().visibleContent(), V::text);
    EXPECT_TRUE(rig.model().contentShowing());
    EXPECT_FALSE(rig.panel().content.all<TextItem>().empty());

    rig.main.advance(4900ms);
    rig.caption({row("1", "hello", "你好")});  // same row, same text: no restart
    EXPECT_TRUE(rig.model().contentShowing());
    // 4900 + 110 = 5010 ms after the first caption. Had the repeated caption restarted the clock,
    // the text would show for almost five seconds more.
    rig.main.advance(110ms);  // the deadline runs 10 ms after the 5 s
    EXPECT_FALSE(rig.model().contentShowing());
    EXPECT_EQ(rig.model().visibleContent(), V::text);
    // Text that is fading no longer counts as a place to hover, though it is still drawn.
    EXPECT_TRUE(rig.c().contentRect().isNull());
    // The text fades out over 0.6 s, drawn ever fainter, then not at all.
    rig.main.advance(300ms);
    const auto fading = rig.panel().content.all<PushOpacityItem>();
    ASSERT_FALSE(fading.empty());  // the block's group comes first
    // Half of the 0.6 s has passed; the bounds are wide because the fade need not be linear.
    EXPECT_GT(fading[0].opacity, 0.5);
    EXPECT_LT(fading[0].opacity, 0.9);
    EXPECT_FALSE(rig.panel().content.all<TextItem>().empty());
    // 300 + 320 ms goes past the end of the fade, so its closing frame has been drawn.
    rig.main.advance(320ms);  // the last frame of the fade
    EXPECT_TRUE(rig.panel().content.all<TextItem>().empty());
    EXPECT_EQ(rig.main.pendingDelayed(), 0u);  // nothing ticks once it stands still

    rig.caption({row("1", "hello there", "你好")});  // new text shows again for 5 s
    EXPECT_TRUE(rig.model().contentShowing());
    rig.main.advance(4990ms);
    EXPECT_TRUE(rig.model().contentShowing());
    rig.main.advance(30ms);
    EXPECT_FALSE(rig.model().contentShowing());

    rig.model().pickDisplay(IslandDisplay::source);  // a display change shows it again
    EXPECT_TRUE(rig.model().contentShowing());

    rig.caption({row("1", "hello there", "你好")}, IslandStatus::paused);
    EXPECT_EQ(rig.model().visibleContent(), V::paused);
    EXPECT_EQ(rig.main.pendingDelayed(), 0u);  // the paused pill has no deadline
}

TEST(SubtitleController, ToastOutranksAndPreviewShowsTheBarUnarmed) {
    ControllerRig rig;
    SubtitleConfig preview;
    preview.preview = true;
    rig.c().apply(false, preview, std::nullopt);
    rig.main.runReady();
    EXPECT_TRUE(rig.c().isShown());
    EXPECT_EQ(rig.model().visibleContent(), V::preview);
    // Just past the preview's five seconds. Not being armed, the controller hides its panel
    // entirely instead of leaving it up empty.
    rig.main.advance(5020ms);
    EXPECT_FALSE(rig.c().isShown());
    EXPECT_FALSE(rig.panel().isVisible());
    EXPECT_EQ(rig.model().visibleContent(), V::none);

    // A preview never pushes shown text aside.
    rig.arm();
    rig.caption({row("1", "hello", "你好")});
    rig.c().apply(true, preview, std::nullopt);
    EXPECT_EQ(rig.model().visibleContent(), V::text);
    // The preview is refused outright and not kept for later, or it would appear once the text had
    // faded.
    EXPECT_FALSE(rig.model().previewUntil);

    rig.showBar();
    rig.main.runReady();
    // Locking gives up everything that depends on the pointer: the panel lets clicks through and
    // the pointer is no longer observed.
    rig.panel().deliver({PanelEvent::Kind::press, 1, rig.control(SubtitleView::Hit::lock), {}, 1});
    EXPECT_TRUE(rig.model().locked());
    EXPECT_EQ(rig.model().visibleContent(), V::toast);
    EXPECT_TRUE(rig.panel().clickThrough());
    EXPECT_EQ(rig.pointer().observerCount(), 0u);
    // The toast lasts 2.5 s: it is still up at 2490 ms and gone at 2520. By then the caption is
    // about 2.7 s old, within its five seconds, so the text comes back.
    rig.main.advance(2490ms);
    EXPECT_EQ(rig.model().visibleContent(), V::toast);
    rig.main.advance(30ms);
    EXPECT_EQ(rig.model().visibleContent(), V::text);
}

TEST(SubtitleController, LaysOutOnThePreferredDisplayAndLogsOncePerArming) {
    LogCapture log;
    ControllerRig rig;
    const auto screens = rig.screens();
    ASSERT_EQ(screens.size(), 2u);
    SubtitleConfig onSecond;
    onSecond.preferredDisplayId = screens[1].id;
    rig.arm(onSecond);
    const Rect frame = rig.panel().frame();
    const Rect second = screens[1].frame;
    EXPECT_DOUBLE_EQ(frame.midX(), second.midX());
    // The text's lower edge lies 8 points inside the panel and sits at 8% of the screen's height.
    // On a screen 1080 points high that is 86.4, with the panel itself starting at 78.4.
    EXPECT_DOUBLE_EQ(frame.minY() + 8, second.minY() + 0.08 * second.height());
    EXPECT_EQ(rig.panel().level(), kSubtitlePanelLevel);

    // Arming while armed logs nothing more. Disarming and arming again logs a second line, equal
    // to the first because an empty configuration keeps the preferred display.
    rig.arm(onSecond);
    rig.c().apply(false, std::nullopt, std::nullopt);
    rig.arm();
    const std::string line = "[subtitles] preferred=" + std::to_string(screens[1].id) +
                             " main=" + std::to_string(screens[0].id) + " screens=[" +
                             std::to_string(screens[0].id) + "," + std::to_string(screens[1].id) +
                             "] on=" + std::to_string(screens[1].id);
    EXPECT_EQ(log.lines(line).size(), 2u) << log.text();

    // Without screens the panel stays where it was.
    rig.display.fakeScreens().change({});
    EXPECT_EQ(rig.panel().frame(), frame);
}

TEST(SubtitleController, HoverBarShowsAfterRestingAndHidesAfterLeaving) {
    ControllerRig rig;
    rig.arm();
    rig.caption({row("1", "hello", "你好")});
    EXPECT_TRUE(rig.panel().clickThrough());
    rig.pointer().move(rig.overText());
    rig.main.advance(140ms);
    EXPECT_FALSE(rig.model().barVisible());
    // The pointer is polled only while the rest is being timed; once the bar is up the polling has
    // ended.
    EXPECT_EQ(rig.pointer().pollers(), 1);
    // Completes the 0.15 s exactly: 140 + 10.
    rig.main.advance(10ms);
    EXPECT_TRUE(rig.model().barVisible());
    EXPECT_EQ(rig.pointer().pollers(), 0);
    // The input shape is now the bar, and the bar holds the controls.
    ASSERT_EQ(rig.panel().inputRects().size(), 1u);
    const Rect bar = rig.c().barRect();
    // Clicks that miss the bar still reach the windows below, since only the bar's rectangle takes
    // input.
    EXPECT_EQ(rig.panel().inputRects()[0].size, bar.size);
    // The handle, three modes and six buttons: no microphone outside a meeting.
    EXPECT_EQ(rig.c().content().hitRegions.size(), 10u);

    // Out and back within 1 s keeps it; 1 s out hides it.
    rig.pointer().move({10, 900});
    rig.main.advance(900ms);
    rig.pointer().move({bar.midX(), bar.midY()});
    // 1100 ms after the pointer first left, so a hide that had merely been postponed, not
    // cancelled, would have happened by now.
    rig.main.advance(200ms);
    EXPECT_TRUE(rig.model().barVisible());
    rig.pointer().move({10, 900});
    rig.main.advance(990ms);
    EXPECT_TRUE(rig.model().barVisible());
    rig.main.advance(10ms);
    EXPECT_FALSE(rig.model().barVisible());
    EXPECT_TRUE(rig.panel().clickThrough());

    // Passing over for less than 0.15 s shows nothing.
    rig.pointer().move(rig.overText());
    rig.main.advance(100ms);
    rig.pointer().move({10, 900});
    // 200 ms since the pointer came over the text, more than the rest needs, so leaving must have
    // cancelled it.
    rig.main.advance(100ms);
    EXPECT_FALSE(rig.model().barVisible());
}

TEST(SubtitleController, BarBackdropAndAlignmentEaseOnlyWhileTheyChange) {
    ControllerRig rig;
    rig.arm();
    rig.caption({row("1", "hello", "你好")});
    // Opacities of the groups now drawn. A bar at full opacity is drawn without a group, so an
    // empty list means that no fade is running.
    auto groups = [&] {
        std::vector<double> opacities;
        for (const auto& g : rig.panel().content.all<PushOpacityItem>())
            opacities.push_back(g.opacity);
        return opacities;
    };
    // The plate is known by its corner radius of 10; without a backdrop there is none and this
    // gives 0.
    auto plate = [&]() -> double {
        for (const auto& r : rig.panel().content.all<RoundedRectItem>())
            if (r.radius == 10) return r.fill.alpha;
        return 0;
    };
    // Left edge of the plate, which moves with the text block; -1 means that no plate is drawn.
    auto plateX = [&] {
        for (const auto& r : rig.panel().content.all<RoundedRectItem>())
            if (r.radius == 10) return r.rect.minX();
        return -1.0;
    };

    // The bar fades in over 0.12 s; its controls take presses from its first frame.
    rig.showBar();
    EXPECT_EQ(rig.c().content().hitRegions.size(), 10u);
    // Halfway through the 0.12 s, so the opacity must lie clearly between its ends.
    rig.main.advance(60ms);
    ASSERT_EQ(groups().size(), 1u);
    EXPECT_GT(groups()[0], 0.1);
    EXPECT_LT(groups()[0], 0.9);
    rig.main.advance(80ms);
    EXPECT_TRUE(groups().empty());

    // The plate fades in with the backdrop over 0.15 s; the block slides to a new alignment.
    rig.model().toggleBackdrop();
    rig.main.advance(75ms);
    EXPECT_GT(plate(), 0.05);
    EXPECT_LT(plate(), 0.4);
    // 175 ms in all, past the 0.15 s, so the plate has settled at exactly the model's opacity.
    rig.main.advance(100ms);
    EXPECT_DOUBLE_EQ(plate(), rig.model().backdropOpacity());
    const double centred = plateX();
    rig.model().cycleAlignment();
    rig.main.runReady();
    rig.main.advance(75ms);
    const double sliding = plateX();
    rig.main.advance(100ms);
    const double moved = plateX();
    EXPECT_GT(std::abs(moved - centred), 20);
    // Halfway the plate must have left its old place without having reached the new one, which
    // rules out a jump in either frame.
    EXPECT_GT(std::abs(sliding - centred), 1);
    EXPECT_GT(std::abs(moved - sliding), 1);

    // Standing still draws nothing more.
    const int settled = rig.panel().contentSets;
    rig.main.advance(500ms);
    EXPECT_EQ(rig.panel().contentSets, settled);

    // Leaving: after the 1 s delay the bar fades out, no longer taking presses.
    rig.pointer().move({10, 900});
    // 1000 ms of delay and then 60 of the 120 ms fade. The bar is still drawn but no longer counts
    // as visible, and its controls are gone at once.
    rig.main.advance(1060ms);
    EXPECT_FALSE(rig.model().barVisible());
    ASSERT_EQ(groups().size(), 1u);
    EXPECT_LT(groups()[0], 0.9);
    EXPECT_TRUE(rig.c().content().hitRegions.empty());
    rig.main.advance(100ms);
    EXPECT_TRUE(groups().empty());
    EXPECT_EQ(rig.panel().content.all<RoundedRectItem>().size(), 1u);  // the plate alone
}

TEST(SubtitleController, ACaptionChangeRedrawsOnlyWhatWasOrIsDrawn) {
    ControllerRig rig;
    rig.arm();
    rig.caption({row("1", "a long caption on the first line", "一条很长的字幕")});
    const auto before = rig.panel().content.all<TextItem>();
    rig.caption({row("1", "short", "短")});
    const auto after = rig.panel().content.all<TextItem>();
    ASSERT_TRUE(rig.panel().lastDamage.has_value());
    const Rect damage = *rig.panel().lastDamage;
    for (const auto& texts : {before, after}) {
        // Source and translation, one item each; the damage has to cover the old long lines to
        // erase them as well as the new short ones.
        ASSERT_EQ(texts.size(), 2u);
        for (const auto& t : texts)
            EXPECT_TRUE(damage.contains({t.origin.x + t.layout.width / 2, t.origin.y})) << t.text;
    }
    const Size window = rig.panel().frame().size;
    // Rules out the easy answer of repainting the whole window, which would pass the checks above.
    EXPECT_LT(damage.width() * damage.height(), window.width * window.height / 2);
}

TEST(SubtitleController, DragMovesSnapsRecordsAndSends) {
    ControllerRig rig;
    rig.arm();
    rig.caption({row("1", "hello", "你好")});
    rig.showBar();
    const auto screens = rig.screens();

    // A press released within 2 points stores and sends nothing.
    ASSERT_TRUE(rig.pressHandle());
    EXPECT_TRUE(rig.c().isDragging());
    const Point start = rig.pointer().location();
    // One point each way is about 1.4 points of movement, below the threshold of 2.
    rig.pointer().emit({PointerEvent::Kind::moved, {start.x + 1, start.y + 1}, false});
    rig.pointer().emit({PointerEvent::Kind::leftUp, {start.x + 1, start.y + 1}, false});
    EXPECT_FALSE(rig.c().isDragging());
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_EQ(rig.model().placement(), SubtitlePlacement{});

    // Dropped half below the first screen: moved back inside, remembered and sent.
    const Rect before = rig.panel().frame();
    ASSERT_TRUE(rig.pressHandle());
    const Point p = rig.pointer().location();
    rig.pointer().emit({PointerEvent::Kind::leftDown, p, false});
    // Moves the panel 300 points left and puts its lower edge at -150: the vertical shift is minus
    // its current height above zero, minus 150 more.
    rig.pointer().emit({PointerEvent::Kind::moved, {p.x - 300, p.y - before.minY() - 150}, false});
    EXPECT_LT(rig.panel().frame().minY(), 0);
    rig.pointer().emit({PointerEvent::Kind::leftUp, {p.x - 300, p.y - before.minY() - 150}, false});
    EXPECT_FALSE(rig.c().isDragging());
    const Rect after = rig.panel().frame();
    EXPECT_DOUBLE_EQ(after.minY(), screens[0].visibleFrame.minY());  // anchor clamped to edge
    EXPECT_NEAR(after.midX(), before.midX() - 300, 0.5);
    ASSERT_EQ(rig.actions.size(), 1u);
    const auto* moved = std::get_if<IslandAction::SubtitlesMoved>(&rig.actions[0].value);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->displayId, screens[0].id);
    // Positions are sent as fractions of the screen, which is 1920 by 1080: x is the panel's
    // centre, and y the text's lower edge, 8 points above that of the panel.
    EXPECT_NEAR(moved->x, (before.midX() - 300) / 1920, 1e-9);
    EXPECT_DOUBLE_EQ(moved->y, 8.0 / 1080);
    EXPECT_EQ(rig.model().placement().lastDisplayId, screens[0].id);

    // A drag still held when its loop returned is finished by the 0.3 s check after the button
    // goes up (seen by nobody here).
    ASSERT_TRUE(rig.pressHandle());
    rig.pointer().emit({PointerEvent::Kind::leftDown, rig.pointer().location(), false});
    rig.c().dragReturned();
    rig.main.advance(300ms);
    // No release was ever emitted, so the check finds the button still down and must leave the
    // drag alone.
    EXPECT_TRUE(rig.c().isDragging());
}

TEST(SubtitleController, DoubleClickResetsUnlessTheWindowMoved) {
    ControllerRig rig;
    const auto screens = rig.screens();
    SubtitleConfig placed;
    placed.placement =
        SubtitlePlacement{screens[1].id, {{screens[1].id, SubtitlePosition(0.2, 0.5)}}};
    rig.arm(placed);
    rig.caption({row("1", "hello", "你好")});
    // The second screen starts at x = 1920, so a fraction of 0.2 puts the centre at 2304.
    EXPECT_NEAR(rig.panel().frame().midX(), 1920 + 0.2 * 1920, 0.5);
    rig.showBar();

    // The first click of a double click began a drag; the second (no movement) resets.
    ASSERT_TRUE(rig.pressHandle(1));
    // The first press was never released, so this one arrives in the middle of a drag and has to
    // end it as well as reset the position.
    ASSERT_TRUE(rig.pressHandle(2));
    EXPECT_FALSE(rig.c().isDragging());
    ASSERT_EQ(rig.actions.size(), 1u);
    // The second screen is not the fallback display, so it stays the last display.
    EXPECT_EQ(rig.actions[0],
              IslandAction(IslandAction::SubtitlesPositionReset{screens[1].id, screens[1].id}));
    EXPECT_TRUE(rig.model().placement().positions.empty());
    EXPECT_NEAR(rig.panel().frame().midX(), screens[1].frame.midX(), 0.5);

    // On the fallback (main) display the last display is forgotten.
    SubtitleConfig first;
    first.placement = SubtitlePlacement{screens[0].id, {}};
    rig.main.advance(2s);
    rig.arm(first);
    rig.showBar();
    ASSERT_TRUE(rig.pressHandle(2));
    // No last display is sent, because the main display is where the subtitles go anyway when none
    // is remembered.
    EXPECT_EQ(rig.actions.back(),
              IslandAction(IslandAction::SubtitlesPositionReset{screens[0].id, std::nullopt}));

    // After moving 2 points or more the reset is ignored.
    const size_t sent = rig.actions.size();
    rig.showBar();
    ASSERT_TRUE(rig.pressHandle(1));
    const Point p = rig.pointer().location();
    rig.pointer().emit({PointerEvent::Kind::moved, {p.x + 5, p.y}, false});
    // The movement has made this a real drag, so the second press is taken but neither ends it nor
    // sends a reset.
    ASSERT_TRUE(rig.pressHandle(2));
    EXPECT_TRUE(rig.c().isDragging());
    EXPECT_EQ(rig.actions.size(), sent);
}

TEST(SubtitleController, HoverBarButtonsAndLockFromConfiguration) {
    ControllerRig rig;
    rig.arm();
    rig.caption({row("1", "hello", "你好")});
    rig.showBar();
    // Goes through the panel like a real click, and looks the control up anew because each press
    // may change the layout.
    auto press = [&](std::string_view id) {
        return rig.panel().deliver({PanelEvent::Kind::press, 1, rig.control(id), {}, 1});
    };
    EXPECT_TRUE(press(SubtitleView::Hit::fontUp));
    EXPECT_DOUBLE_EQ(rig.model().fontScale(), 1.1);
    EXPECT_TRUE(press(SubtitleView::Hit::backdrop));
    EXPECT_TRUE(rig.model().backdrop());
    EXPECT_TRUE(press(SubtitleView::Hit::close));
    EXPECT_EQ(rig.actions.back(), IslandAction::subtitlesClose());

    SubtitleConfig lock;
    lock.locked = true;
    // A lock that comes by configuration must have the same effect as the button: the open bar
    // closes at once and pointer watching ends.
    rig.c().apply(true, lock, std::nullopt);
    rig.main.runReady();
    EXPECT_FALSE(rig.model().barVisible());
    EXPECT_TRUE(rig.panel().clickThrough());
    EXPECT_EQ(rig.pointer().observerCount(), 0u);
    rig.pointer().move(rig.overText());
    // Far longer than the 0.15 s rest, so the bar stays away because of the lock and not for lack
    // of time.
    rig.main.advance(1s);
    EXPECT_FALSE(rig.model().barVisible());

    rig.main.advance(2s);
    SubtitleConfig unlock;
    unlock.locked = false;
    rig.c().apply(true, unlock, std::nullopt);
    EXPECT_EQ(rig.pointer().observerCount(), 1u);
}

TEST(SubtitleController, BadSettingsAndVanishingDisplays) {
    ControllerRig rig;
    const auto screens = rig.screens();
    // Numbers far out of range and a placement on a display that does not exist.
    const auto config = SubtitleConfig::fromJSON(nlohmann::json::parse(R"({
        "fontScale": 1e300, "maxLines": 1e300, "backdropOpacity": -1e300, "width": "huge",
        "preferredDisplayId": 4294967295,
        "placement": {"lastDisplayId": 77, "positions": [{"displayId": 77, "x": 1e300, "y": -1e300}]}
    })"));
    // Out-of-range numbers and a width of the wrong type do not make parsing fail; the values are
    // limited or ignored one by one.
    ASSERT_TRUE(config);
    rig.arm(*config);
    std::string huge;
    while (huge.size() < (1 << 20)) huge += "word ";
    // Over a million characters in each language, to check that layout cuts the text down before
    // it is drawn.
    rig.caption({row("1", huge, huge)});
    // Both values stop at the upper end of their ranges, 1.6 and 2, instead of falling back to
    // defaults.
    EXPECT_EQ(rig.model().fontScale(), 1.6);
    EXPECT_EQ(rig.model().maxLines(), 2);
    ASSERT_TRUE(rig.c().currentScreen());
    // Neither the preferred display nor the remembered one is among the screens, so the choice
    // falls to the main one.
    EXPECT_EQ(rig.c().currentScreen()->id, screens[0].id);  // the main display
    const Rect frame = rig.panel().frame();
    EXPECT_GE(frame.minX(), 0);
    EXPECT_LE(frame.maxX(), 1920);
    // The huge caption was cut to what fits.
    for (const auto& t : rig.panel().content.all<TextItem>()) EXPECT_LT(t.text.size(), 1000u);

    // The second monitor goes away in the middle of a drag onto it.
    rig.showBar();
    ASSERT_TRUE(rig.pressHandle());
    const Point p = rig.pointer().location();
    // Moves a panel centred at 960 to about 2460, well onto the second screen.
    rig.pointer().emit({PointerEvent::Kind::moved, {p.x + 1500, p.y + 100}, false});
    // Leaves only the first screen while the button is still held, so the release happens at a
    // point that no screen covers any more.
    rig.display.fakeScreens().change({FakeScreens::sideBySide()[0]});
    rig.pointer().emit({PointerEvent::Kind::leftUp, {p.x + 1500, p.y + 100}, false});
    EXPECT_FALSE(rig.c().isDragging());
    EXPECT_LE(rig.panel().frame().maxX(), 1920);
    ASSERT_FALSE(rig.actions.empty());
    const auto* moved = std::get_if<IslandAction::SubtitlesMoved>(&rig.actions.back().value);
    ASSERT_NE(moved, nullptr);
    // The drop is reported for a screen that exists, with a fraction within it; naming the removed
    // screen would store a position that cannot be shown.
    EXPECT_EQ(moved->displayId, screens[0].id);
    EXPECT_LE(moved->x, 1);
}
