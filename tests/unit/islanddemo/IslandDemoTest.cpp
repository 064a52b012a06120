/*
 * Runs the island demo on a scheduler the tests advance by hand and on a fake display, and checks
 * what it shows and reports. Each rig starts the demo at tick 12, with three lines already
 * complete. From there every 350 ms of scheduler time adds one tick, and four ticks make up a
 * line. Clicks go through the opened island's view and change the shared snapshot, and the demo
 * records them as actions. When the configured seconds have passed, the demo hands its summary to
 * the rig's callback and hides its windows, so live state has to be read before that point.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/FakeDisplay.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualScheduler.h"
#include "helper/subtitles/SubtitleController.h"
#include "helper/tools/IslandDemo.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Member order matters: the demo is given the scheduler and the display, and its callback writes
// to summary. Declared last, it is destroyed first, while all three still exist.
struct DemoRig {
    ManualScheduler main;
    FakeDisplay display;
    std::optional<nlohmann::json> summary;
    std::unique_ptr<IslandDemo> demo;

    explicit DemoRig(IslandDemoOptions options = {}) {
        main.advance(10s);  // away from the clock's epoch
        // The callback captures this, so the rig has to stay at the address where it was
        // constructed.
        demo = std::make_unique<IslandDemo>(options, display, main,
                                            [this](const nlohmann::json& s) { summary = s; });
        demo->run();
        // Lets work queued by run() finish before a test looks at the snapshot. No script time
        // passes here: the running time is still exactly 754000 ms afterwards.
        main.runReady();
    }
    const CaptionSnapshot& snapshot() const { return demo->snapshot(); }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& r : snapshot().rows) out.push_back(r.id);
        return out;
    }
    // A click on one of the opened island's controls, as its view takes it.
    void click(std::string_view region) {
        auto& view = demo->coordinator().openedView();
        // A failed ASSERT leaves only this helper, not the calling test. The release is then
        // skipped and the test carries on with the failure recorded.
        ASSERT_TRUE(view.press(region)) << region;
        view.release(region);
        main.runReady();
    }
    // Goes straight to the model instead of through a view. The tests that use click() have the
    // island open first, either by this call or by the open option.
    void open() {
        demo->coordinator().island().model().open(IslandOpenReason::click);
        main.runReady();
    }
    // Runs to the end; the summary.
    const nlohmann::json& finish() {
        // Advances by the whole configured length, counted from now and not from the start. A test
        // that has already moved the clock therefore runs past the end, which is harmless because
        // the summary is kept in the rig.
        main.advance(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(demo->options().seconds)));
        // EXPECT is needed because an ASSERT does not compile in a function that returns a value.
        EXPECT_TRUE(summary.has_value());
        // Static, so that the returned reference stays valid when no summary arrived. Otherwise
        // the reference points into the rig and lives as long as it does.
        static const nlohmann::json none;
        return summary ? *summary : none;
    }
};

IslandDemoOptions meeting(MeetingMicrophone microphone) {
    IslandDemoOptions o;
    o.meeting = microphone;
    return o;
}

}  // namespace

TEST(IslandDemo, StartsWithThreeCompleteLinesThenPlaysTheFourthInFourSteps) {
    DemoRig rig;
    // ASSERT, because the loop and the checks below index rows 0 to 2.
    ASSERT_EQ(rig.ids(), (std::vector<std::string>{"demo-0", "demo-1", "demo-2"}));
    for (size_t i = 0; i < 3; ++i) {
        const CaptionRow& row = rig.snapshot().rows[i];
        EXPECT_EQ(row.source, IslandDemo::script[i].source);
        EXPECT_EQ(row.translation, IslandDemo::script[i].translation);
        EXPECT_TRUE(row.sourceDone && row.translationDone);
    }
    EXPECT_EQ(rig.snapshot().rows[1].speaker, std::string(*IslandDemo::script[1].speaker));
    EXPECT_EQ(rig.snapshot().rows[0].speaker, std::nullopt);
    EXPECT_EQ(rig.snapshot().rows[2].origin, CaptionOrigin::microphone);
    // Published as it stands: the running time starts at 12:34.
    EXPECT_EQ(rig.snapshot().elapsedMs, 754000);
    EXPECT_EQ(rig.demo->coordinator().island().model().snapshot(), rig.snapshot());

    // What the fourth line must look like after each tick. The source comes first, cut at 25 of
    // its 57 characters and then whole; the translation follows, cut at 9 of 19 and then whole. A
    // done flag is set only once its text is whole.
    struct Step {
        std::string source;
        std::string translation;
        bool sourceDone;
        bool translationDone;
    };
    const std::string source(IslandDemo::script[3].source);
    const std::string translation(IslandDemo::script[3].translation);
    // 57 characters of source, 19 of translation (CJK counts one each).
    const std::vector<Step> steps = {
        {"Sure. Europe was flat, bu", "", false, false},
        {source, "", true, false},
        {source, "好的。欧洲持平，但", true, false},
        {source, translation, true, true},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        // One interval per pass, so pass i sees tick 13 + i.
        rig.main.advance(IslandDemo::stepInterval);
        SCOPED_TRACE(i);
        // The row is added by the first step and then updated in place, so the count stays at four
        // for all four steps.
        ASSERT_EQ(rig.snapshot().rows.size(), 4u);
        const CaptionRow& row = rig.snapshot().rows.back();
        EXPECT_EQ(row.id, "demo-3");
        EXPECT_EQ(row.source, steps[i].source);
        EXPECT_EQ(row.translation, steps[i].translation);
        EXPECT_EQ(row.sourceDone, steps[i].sourceDone);
        EXPECT_EQ(row.translationDone, steps[i].translationDone);
        EXPECT_EQ(row.speaker, rig.snapshot().rows[1].speaker);
        // The running time moves with the clock: after the fourth step it is 754000 + 4 * 350 =
        // 755400.
        EXPECT_EQ(rig.snapshot().elapsedMs, 754000 + 350 * static_cast<int64_t>(i + 1));
    }
}

TEST(IslandDemo, IdsKeepCountingWhileTheTextsStartOverAndSixRowsAreKept) {
    DemoRig rig;
    size_t most = 0;
    // Goes one interval at a time so that the highest row count is seen, not just the last one.
    // From tick 12 this takes 18 passes, or 6.3 s, which is inside the default 8 s run. The tick
    // stops at 34 when that run ends, so a bound above 34 would loop forever.
    while (rig.demo->tick() < 30) {
        rig.main.advance(IslandDemo::stepInterval);
        most = std::max(most, rig.snapshot().rows.size());
    }
    EXPECT_EQ(most, CaptionSnapshot::maxRows);
    // Step 29 is the second step of line 7, which is entry 0 again.
    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"demo-2", "demo-3", "demo-4", "demo-5", "demo-6",
                                                   "demo-7"}));
    const CaptionRow& again = rig.snapshot().rows.back();
    EXPECT_EQ(again.source, IslandDemo::script[0].source);
    EXPECT_TRUE(again.sourceDone);
    EXPECT_EQ(again.translation, "");
}

TEST(IslandDemo, PausingFreezesTheScriptAndTheTimeAndResumingLeavesThePauseOut) {
    // Created before the rig, so it captures from the demo's start and outlives it.
    LogCapture log;
    DemoRig rig;
    rig.open();
    rig.main.advance(2 * IslandDemo::stepInterval);
    ASSERT_EQ(rig.demo->tick(), 14);

    rig.click("pause");
    EXPECT_EQ(rig.snapshot().status, IslandStatus::paused);
    // Three full beats and 100 ms pass while paused. The timer's beat is kept, so the next one is
    // 350 - 100 = 250 ms away.
    rig.main.advance(3 * IslandDemo::stepInterval + 100ms);
    EXPECT_EQ(rig.demo->tick(), 14);
    EXPECT_EQ(rig.snapshot().elapsedMs, 754700);

    rig.click("resume");
    EXPECT_EQ(rig.snapshot().status, IslandStatus::recording);
    // No time has passed since the click, so this shows that the 1150 ms of pause were not added.
    EXPECT_EQ(rig.snapshot().elapsedMs, 754700);
    // The next step comes on the timer's beat and the running time goes on from there.
    rig.main.advance(250ms);
    EXPECT_EQ(rig.demo->tick(), 15);
    // Only 250 ms are added although a whole step was played: the running time follows the clock,
    // not the number of ticks.
    EXPECT_EQ(rig.snapshot().elapsedMs, 754700 + 250);
    EXPECT_EQ(log.lines("INFO island-demo action: pause").size(), 1u);
    EXPECT_EQ(log.lines("INFO island-demo action: resume").size(), 1u);

    const auto& summary = rig.finish();
    // A braced list of two plain strings becomes a JSON array, so the order of the clicks is
    // checked too.
    EXPECT_EQ(summary["actions"], (nlohmann::json{"pause", "resume"}));
    EXPECT_EQ(summary["actionEvents"][0], IslandAction::pause().event());
}

TEST(IslandDemo, MeetingMicrophoneRules) {
    // The microphone button has no action name of its own: sent is pause or resume, depending on
    // the state it starts from.
    struct Case {
        MeetingMicrophone start;
        IslandStatus startStatus;
        std::string_view sent;
        std::optional<MeetingMicrophone> after;
        IslandStatus afterStatus;
    };
    using M = MeetingMicrophone;
    using S = IslandStatus;
    const std::vector<Case> cases = {
        {M::on, S::recording, "pause", M::off, S::paused},
        {M::off, S::paused, "resume", M::on, S::recording},
        // Asking to speak: the status stays, the microphone is requested.
        {M::locked, S::paused, "resume", M::requested, S::paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.start)));
        DemoRig rig(meeting(c.start));
        // The starting status follows from the microphone option alone: on gives recording, while
        // off and locked both give paused.
        EXPECT_EQ(rig.snapshot().status, c.startStatus);
        EXPECT_EQ(rig.snapshot().microphone, c.start);
        rig.open();
        rig.click("microphone");
        ASSERT_EQ(rig.demo->actions().size(), 1u);
        EXPECT_EQ(rig.demo->actions()[0]["action"], c.sent);
        EXPECT_EQ(rig.snapshot().microphone, c.after);
        EXPECT_EQ(rig.snapshot().status, c.afterStatus);
        // A meeting goes on while its microphone is off.
        const int64_t tick = rig.demo->tick();
        const int64_t elapsed = rig.snapshot().elapsedMs;
        rig.main.advance(IslandDemo::stepInterval);
        // Without a meeting, a paused status freezes the tick and the running time. Here both move
        // on, even in the cases that end up paused.
        EXPECT_EQ(rig.demo->tick(), tick + 1);
        EXPECT_GT(rig.snapshot().elapsedMs, elapsed);
    }
}

TEST(IslandDemo, LockedMicrophoneAsksOnceAndTheSummaryTellsIt) {
    IslandDemoOptions options = meeting(MeetingMicrophone::locked);
    options.surface = CaptionSurface::both;
    options.seconds = 3;
    DemoRig rig(options);
    rig.open();
    rig.click("microphone");
    // Requested: the button is disabled, a second click sends nothing.
    rig.demo->coordinator().openedView().press("microphone");
    rig.demo->coordinator().openedView().release("microphone");
    rig.main.runReady();
    EXPECT_EQ(rig.demo->actions().size(), 1u);

    const auto& summary = rig.finish();
    // Braces around a single string build a one-element array, not a string, which matches the
    // form of the actions list.
    EXPECT_EQ(summary["actions"], nlohmann::json{"resume"});
    EXPECT_EQ(summary["meeting"]["microphone"], "requested");
    auto* bar = rig.demo->subtitleController();
    ASSERT_NE(bar, nullptr);
    const double barWidth = summary["meeting"]["barWidth"];
    // The expected width is that of the bar's rectangle if it has one, and the model's target
    // width if that rectangle is null.
    EXPECT_EQ(barWidth,
              bar->barRect().isNull() ? bar->model().barTargetWidth() : bar->barRect().width());
    EXPECT_GE(barWidth, 500);
}

TEST(IslandDemo, DefaultSummaryAfterEightSeconds) {
    DemoRig rig;
    // Stops 1 ms short of the end, so the two checks pin the summary to exactly 8 s.
    rig.main.advance(8s - 1ms);
    EXPECT_FALSE(rig.summary);
    rig.main.advance(1ms);
    ASSERT_TRUE(rig.summary);
    const nlohmann::json& s = *rig.summary;
    // 22 timer steps after the 12 first ones: nine lines started, six kept.
    EXPECT_EQ(rig.demo->tick(), 34);
    // Ids count from 0, so demo-8 is the ninth line. Tick 34 = 8 * 4 + 2 leaves it at its second
    // step, with the source whole and no translation yet.
    EXPECT_EQ(rig.ids().back(), "demo-8");
    const nlohmann::json expected = {
        {"ok", true},
        {"seconds", 8},
        {"open", false},
        {"display", "bilingual"},
        {"rows", 6},
        {"screen",
         {{"width", 1920},
          {"height", 1080},
          {"hasNotch", false},
          {"notchWidth", 0},
          {"notchHeight", 0}}},
        // The newest line has its source only: one 15-point line under the 30-point header.
        {"islandSize", {{"width", 340}, {"height", 15 + 30 + 10}}},
        {"actions", nlohmann::json::array()},
        {"actionEvents", nlohmann::json::array()},
        {"surface", "island"},
        {"subtitles", {{"armed", false}, {"shown", false}}},
        {"meeting", nullptr},
    };
    // Compares the whole object, so a key added to or dropped from the summary fails here until
    // the expected value is changed with it.
    EXPECT_EQ(s, expected);
    // The island surface alone never makes a bar.
    EXPECT_EQ(rig.demo->subtitleController(), nullptr);
    // Hidden after the summary, and nothing more runs.
    EXPECT_FALSE(rig.demo->coordinator().island().isVisible());
    EXPECT_FALSE(rig.display.panels.at(0)->isVisible());
    // More than fourteen intervals go by without a tick, which shows that the timer stopped with
    // the summary.
    rig.main.advance(5s);
    EXPECT_EQ(rig.demo->tick(), 34);
}

TEST(IslandDemo, OpenedIslandWithBothSurfacesReportsWhatWasShown) {
    IslandDemoOptions options;
    options.open = true;
    options.surface = CaptionSurface::both;
    options.fontScale = 2;
    options.backdrop = true;
    options.subtitleAlignment = SubtitleAlignment::left;
    options.subtitleMaxLines = 3;
    options.subtitleWidth = SubtitleWidth::wide;
    options.subtitleFontScale = 5;    // clamped
    options.backdropOpacity = 0.123;  // clamped
    options.seconds = 3;
    DemoRig rig(options);
    auto& model = rig.demo->coordinator().island().model();
    EXPECT_TRUE(model.isOpen());
    // Taken while the island is open, for comparison with the size the summary reports at the end.
    const Size opened = model.openedSize();

    rig.click("display.translation");
    EXPECT_EQ(rig.snapshot().display, IslandDisplay::translation);

    const auto& s = rig.finish();
    EXPECT_EQ(s["open"], true);
    EXPECT_EQ(s["islandSize"],
              (nlohmann::json{{"width", opened.width}, {"height", opened.height}}));
    EXPECT_EQ(s["display"], "translation");
    EXPECT_EQ(s["actions"], nlohmann::json{"setDisplay"});
    EXPECT_EQ(s["actionEvents"][0],
              IslandAction(IslandAction::SetDisplay{IslandDisplay::translation}).event());
    EXPECT_EQ(s["surface"], "both");
    // 3 s hold 8 whole intervals (2.8 s), so the run ends at tick 12 + 8 = 20, which is five
    // complete lines.
    EXPECT_EQ(s["rows"], 5);

    const nlohmann::json& sub = s["subtitles"];
    // Pins the number of keys, since the checks below cover only some of them by value.
    EXPECT_EQ(sub.size(), 17u);
    // The bar is no longer armed once finish() returns, so a true value here means the summary was
    // gathered before the hiding.
    EXPECT_EQ(sub["armed"], true);
    EXPECT_EQ(sub["shown"], true);
    EXPECT_EQ(sub["backdrop"], true);
    // The requested 5 comes back as the upper limit 1.6, and below it the requested opacity 0.123
    // as the lower limit 0.2.
    EXPECT_EQ(sub["fontScale"], 1.6);
    EXPECT_EQ(sub["backdropOpacity"], 0.2);
    EXPECT_EQ(sub["alignment"], "left");
    EXPECT_EQ(sub["maxLines"], 3);
    EXPECT_EQ(sub["width"], "wide");
    EXPECT_EQ(sub["display"], "translation");
    EXPECT_EQ(sub["visibleContent"], "text");
    EXPECT_EQ(sub["displayId"], rig.display.screens().screens().front().displayID);
    // The bar stands at the bottom of the primary screen, inside its visible frame.
    const double y = sub["frame"]["y"];
    // Small values mean low on the screen: y is measured from the bottom edge.
    EXPECT_GE(y, 0);
    EXPECT_LT(y, 200);
    EXPECT_TRUE(sub["contentRect"].is_object());
    EXPECT_EQ(s["meeting"], nullptr);
    // Hidden at the end.
    EXPECT_FALSE(rig.demo->subtitleController()->isArmed());
}

TEST(IslandDemo, BarOptionShowsTheHoverBarOfAnUnlockedShownBar) {
    struct Case {
        CaptionSurface surface;
        bool locked;
        bool barVisible;
    };
    for (const auto& c : std::vector<Case>{{CaptionSurface::both, false, true},
                                           {CaptionSurface::subtitles, false, true},
                                           {CaptionSurface::both, true, false}}) {
        SCOPED_TRACE(std::string(rawValue(c.surface)) + (c.locked ? " locked" : ""));
        IslandDemoOptions options;
        options.surface = c.surface;
        options.locked = c.locked;
        options.bar = true;
        DemoRig rig(options);
        auto* bar = rig.demo->subtitleController();
        ASSERT_NE(bar, nullptr);
        // Holds for the locked case too: locking keeps the hover bar away but leaves the subtitles
        // themselves shown.
        EXPECT_TRUE(bar->isShown());
        EXPECT_EQ(bar->model().barVisible(), c.barVisible);
    }
    // The island alone has no bar to show.
    IslandDemoOptions island;
    // The bar option does not create a subtitle controller by itself; the surface decides that.
    island.bar = true;
    DemoRig rig(island);
    EXPECT_EQ(rig.demo->subtitleController(), nullptr);
}

TEST(IslandDemo, DisplayPickedOnTheBarIsRecordedAndShownOnBothOverlays) {
    IslandDemoOptions options;
    options.surface = CaptionSurface::both;
    // Starts on a value other than the one picked below, so the pick is a real change.
    options.display = IslandDisplay::translation;
    DemoRig rig(options);
    EXPECT_EQ(rig.snapshot().display, IslandDisplay::translation);
    auto* bar = rig.demo->subtitleController();
    ASSERT_NE(bar, nullptr);
    bar->model().pickDisplay(IslandDisplay::source);
    // The pick reaches the demo's snapshot through the scheduler, so queued work has to run before
    // the check.
    rig.main.runReady();
    EXPECT_EQ(rig.snapshot().display, IslandDisplay::source);

    const auto& s = rig.finish();
    // A pick on the bar is recorded under the same action name as a click on the island's display
    // control.
    EXPECT_EQ(s["actions"], nlohmann::json{"setDisplay"});
    EXPECT_EQ(s["actionEvents"][0]["display"], "source");
    EXPECT_EQ(s["display"], "source");
    EXPECT_EQ(s["subtitles"]["display"], "source");
}
