/*
 * Checks how DisplayOverlays bridges the time in which there is no display: it asks for one, holds
 * requests until the answer, makes the surfaces and replays the held state to them. OverlaysRig
 * keeps each opening's callback so that a test decides when and how it is answered, and the manual
 * scheduler then runs the follow-up work. Configurations are merged while waiting, but of the
 * snapshots only the newest is kept. The same path serves the first opening, retries after a
 * refusal and the return of a lost display.
 */
#include <gtest/gtest.h>

#include "fakes/FakeDisplay.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualScheduler.h"
#include "helper/overlays/DisplayOverlays.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Stands in for the overlays: records what they are given.
struct RecordingSurfaces : IslandHost::Surfaces {
    std::vector<IslandConfig> configs;
    std::vector<std::string> snapshots;  // session ids, in order
    // Only the session id is kept, which is enough to tell which snapshots arrived and in what
    // order.
    void update(const CaptionSnapshot& snapshot) override {
        snapshots.push_back(snapshot.sessionId);
    }
    void apply(const IslandConfig& config) override { configs.push_back(config); }
};

CaptionSnapshot snapshot(const std::string& session) {
    auto s = CaptionSnapshot::empty();
    s.sessionId = session;
    return s;
}

IslandConfig overlayConfig(bool visible, std::optional<CaptionSurface> surface = std::nullopt,
                           std::optional<SubtitleConfig> subtitles = std::nullopt,
                           std::optional<double> fontScale = std::nullopt) {
    return IslandConfig(visible, std::nullopt, fontScale, std::nullopt, surface, subtitles,
                        std::nullopt);
}

// Without maxLines the settings are present but leave the line count unchanged, which differs from
// passing no settings at all.
SubtitleConfig subtitleConfig(std::optional<int64_t> maxLines, bool preview = false) {
    SubtitleConfig c;
    c.maxLines = maxLines;
    c.preview = preview;
    return c;
}

// The overlays with an opener whose answers the test gives, and the surfaces made so far.
struct OverlaysRig {
    ManualScheduler main;
    std::vector<std::function<void(DisplayOpening)>> openings;
    std::vector<RecordingSurfaces*> made;  // valid while the overlays keep them
    // Owned by the overlays once the answer is given; it points to the display of the latest
    // successful opening.
    FakeDisplay* display = nullptr;
    // Declared last, so the lists its callbacks write to are built before it and destroyed after
    // it.
    DisplayOverlays overlays{main, [this](auto done) { openings.push_back(std::move(done)); },
                             [this](DisplayServices&) {
                                 auto s = std::make_unique<RecordingSurfaces>();
                                 made.push_back(s.get());
                                 return s;
                             }};

    // Answers the newest opening, so one must have been asked for. The surfaces exist only after
    // runReady(), since the answer is handled through the scheduler.
    void answer() {
        auto fake = std::make_unique<FakeDisplay>();
        display = fake.get();
        openings.back()({std::move(fake), {}, false});
        main.runReady();
    }
    // Gives no display but a reason, and says whether another attempt could succeed.
    void refuse(bool worthRetrying) {
        openings.back()({nullptr, "cannot open display :9", worthRetrying});
        main.runReady();
    }
};

TEST(DisplayOverlays, RequestsWaitForTheDisplayAndAreGivenOnceItAnswers) {
    OverlaysRig rig;
    rig.overlays.apply(overlayConfig(true, CaptionSurface::subtitles, subtitleConfig(2)));
    rig.overlays.update(snapshot("a"));
    // Names no surface, so the earlier subtitles surface stays, while the line count goes from 2
    // to 1 and the font scale 1.5 is added.
    rig.overlays.apply(overlayConfig(true, std::nullopt, subtitleConfig(1), 1.5));
    rig.overlays.update(snapshot("b"));
    // One opening at a time, however many requests come meanwhile.
    ASSERT_EQ(rig.openings.size(), 1u);
    EXPECT_TRUE(rig.made.empty());
    EXPECT_FALSE(rig.overlays.shown());

    rig.answer();
    ASSERT_EQ(rig.made.size(), 1u);
    EXPECT_TRUE(rig.overlays.shown());
    auto& s = *rig.made[0];
    // Everything configured so far in one configuration, then the newest snapshot.
    ASSERT_EQ(s.configs.size(), 1u);
    EXPECT_EQ(s.configs[0].surface, CaptionSurface::subtitles);
    EXPECT_EQ(s.configs[0].fontScale, 1.5);
    ASSERT_TRUE(s.configs[0].subtitles);
    EXPECT_EQ(s.configs[0].subtitles->maxLines, 1);
    // Snapshot "a" was replaced by "b" while waiting and is never delivered.
    EXPECT_EQ(s.snapshots, std::vector<std::string>{"b"});

    // From then on requests go straight through.
    rig.overlays.update(snapshot("c"));
    EXPECT_EQ(s.snapshots, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(rig.openings.size(), 1u);
}

TEST(DisplayOverlays, ARefusingDisplayIsTriedAgainAfterTheDelayAndLoggedOnce) {
    LogCapture log;
    OverlaysRig rig;
    rig.overlays.update(snapshot("a"));
    rig.refuse(true);
    rig.overlays.update(snapshot("b"));
    EXPECT_EQ(rig.openings.size(), 1u);  // not before the delay
    // The retry comes from the scheduler once the delay is over; no new request is needed to start
    // it.
    rig.main.advance(DisplayOverlays::retryDelay);
    ASSERT_EQ(rig.openings.size(), 2u);
    rig.refuse(true);
    rig.main.advance(DisplayOverlays::retryDelay);
    ASSERT_EQ(rig.openings.size(), 3u);
    rig.answer();
    ASSERT_EQ(rig.made.size(), 1u);
    EXPECT_EQ(rig.made[0]->snapshots, std::vector<std::string>{"b"});
    const std::string text = log.text();
    // Compares where the first and the last such message begin. A second message after the second
    // refusal would put the two positions apart.
    EXPECT_EQ(text.find("caption overlays off: cannot open display :9"),
              text.rfind("caption overlays off"));
    EXPECT_NE(text.find("caption overlays on"), std::string::npos);
}

TEST(DisplayOverlays, ADisplayThatCanNeverServeIsNotAskedAgain) {
    OverlaysRig rig;
    rig.overlays.update(snapshot("a"));
    rig.refuse(false);
    rig.overlays.update(snapshot("b"));
    // Ten delays pass and a new request has come in, yet the count of openings stays at one.
    rig.main.advance(10 * DisplayOverlays::retryDelay);
    EXPECT_EQ(rig.openings.size(), 1u);
    EXPECT_FALSE(rig.overlays.shown());
}

TEST(DisplayOverlays, OverlaysComeBackWithTheDisplayAfterItWentAway) {
    OverlaysRig rig;
    rig.overlays.apply(overlayConfig(true, CaptionSurface::both, subtitleConfig(3)));
    rig.overlays.update(snapshot("a"));
    rig.answer();
    rig.overlays.update(snapshot("b"));
    ASSERT_EQ(rig.made.size(), 1u);

    // Losing the display takes the surfaces with it, so made[0] must not be used from here on.
    rig.display->lose();
    rig.main.runReady();
    EXPECT_FALSE(rig.overlays.shown());
    // The clock has not been advanced: after a loss the display is asked for at once, without the
    // delay that follows a refusal.
    ASSERT_EQ(rig.openings.size(), 2u);
    // While the display is away the application goes on configuring.
    rig.overlays.apply(overlayConfig(false));
    rig.overlays.apply(overlayConfig(true));
    rig.overlays.update(snapshot("c"));
    EXPECT_EQ(rig.openings.size(), 2u);

    rig.answer();
    ASSERT_EQ(rig.made.size(), 2u);
    auto& s = *rig.made[1];
    ASSERT_EQ(s.configs.size(), 1u);
    // Visibility comes from the last configuration sent while the display was away. The surface
    // and the three lines date from before the loss, so new surfaces get them without the
    // application repeating itself.
    EXPECT_TRUE(s.configs[0].visible);
    EXPECT_EQ(s.configs[0].surface, CaptionSurface::both);
    EXPECT_EQ(s.configs[0].subtitles->maxLines, 3);
    EXPECT_EQ(s.snapshots, std::vector<std::string>{"c"});
}

TEST(DisplayOverlays, ActionsOfTheOverlaysArePassedOn) {
    OverlaysRig rig;
    std::vector<IslandAction> actions;
    rig.overlays.onAction = [&](const IslandAction& a) { actions.push_back(a); };
    rig.overlays.update(snapshot("a"));
    rig.answer();
    // The handler set on DisplayOverlays is reached through surfaces that were made after it was
    // set.
    rig.made[0]->onAction(IslandAction::subtitlesClose());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], IslandAction::subtitlesClose());
}

TEST(DisplayOverlays, ConfigurationsAccumulateAsTheOverlaysWouldHoldThem) {
    const IslandConfig first =
        overlayConfig(true, CaptionSurface::subtitles, subtitleConfig(2, true), 1.25);
    // Later fields win, absent ones keep the earlier; a preview lasts one configuration.
    IslandConfig c = DisplayOverlays::accumulate(std::nullopt, first);
    EXPECT_EQ(c, first);
    // The settings are present but without a line count, so 2 is kept, while the preview flag is
    // taken from the new settings and goes off.
    c = DisplayOverlays::accumulate(
        c, overlayConfig(false, std::nullopt, subtitleConfig(std::nullopt)));
    EXPECT_FALSE(c.visible);
    EXPECT_EQ(c.surface, CaptionSurface::subtitles);
    EXPECT_EQ(c.fontScale, 1.25);
    EXPECT_EQ(c.subtitles->maxLines, 2);
    EXPECT_FALSE(c.subtitles->preview);
    c = DisplayOverlays::accumulate(
        c, overlayConfig(true, CaptionSurface::island, subtitleConfig(1, true)));
    EXPECT_EQ(c.surface, CaptionSurface::island);
    EXPECT_EQ(c.subtitles->maxLines, 1);
    EXPECT_TRUE(c.subtitles->preview);
    // No subtitle settings at all: the line count 1 stays, but the preview still ends.
    c = DisplayOverlays::accumulate(c, overlayConfig(true));
    EXPECT_EQ(c.subtitles->maxLines, 1);
    EXPECT_FALSE(c.subtitles->preview);
}

}  // namespace
