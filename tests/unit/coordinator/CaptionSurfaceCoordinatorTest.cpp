/*
 * Drives a CaptionSurfaceCoordinator through configurations, snapshots and overlay actions, and
 * checks what reaches the island and the subtitle bar. Each test builds a Rig, which supplies a
 * manual clock, a fake display and a factory handing out a RecordingBar. Input goes in through
 * apply(), update() or an overlay's onAction; results are read from the bar's records, the
 * island's model and the actions sent out. The clock moves only when a test advances it, so time
 * windows are exact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/FakeDisplay.h"
#include "fakes/ManualScheduler.h"
#include "helper/overlays/CaptionSurfaceCoordinator.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Stands in for the subtitle bar's controller: records what the coordinator asks of it. Its
// target width follows the snapshot's kind as the bar's model does (40 points wider in a meeting).
struct RecordingBar : SubtitleSurface {
    // One call of apply() as received. An absent config is kept absent, because a bar told nothing
    // about its settings is a different outcome from one given the stored settings.
    struct Apply {
        bool armed;
        std::optional<SubtitleConfig> config;
        std::optional<IslandDisplay> display;
    };
    std::vector<Apply> applies;
    std::vector<UILocale> locales;
    // Optional, so a test can tell a value that was set before the first apply() from one that
    // never came. They are kept apart from the lists above and below, which record changes sent to
    // a bar that already exists.
    std::optional<UILocale> modelLocale;
    std::optional<IslandDisplay> modelDisplay;
    std::vector<IslandDisplay> localDisplays;
    std::vector<CaptionSnapshot> snapshots;
    // Set by the tests alone. apply() records the arming but shows nothing, so isShown() answers
    // false until a test says otherwise.
    bool shown = false;
    int relayouts = 0;
    int refreshes = 0;
    double extraWidth = 0;

    void apply(bool armed, const std::optional<SubtitleConfig>& config,
               std::optional<IslandDisplay> display) override {
        applies.push_back({armed, config, display});
    }
    void setLocale(UILocale locale) override { locales.push_back(locale); }
    void refreshContent() override { ++refreshes; }
    void relayout() override { ++relayouts; }
    bool isShown() const override { return shown; }
    void applySnapshot(const CaptionSnapshot& s) override { snapshots.push_back(s); }
    void applyLocalDisplay(IslandDisplay d) override { localDisplays.push_back(d); }
    // Reads the newest snapshot, so the answer changes as soon as applySnapshot() has run. With no
    // snapshot or a solo one it is 460, with a meeting 500, and extraWidth then shifts either, for
    // example 460.5.
    double barTargetWidth() const override {
        const bool meeting = !snapshots.empty() && snapshots.back().isMeeting();
        return (meeting ? 500 : 460) + extraWidth;
    }
    void setModelLocale(UILocale l) override { modelLocale = l; }
    void setModelDisplay(IslandDisplay d) override { modelDisplay = d; }
};

// Fields left out stay absent, which the coordinator treats as "unchanged"; only the visibility
// has to be given each time.
IslandConfig config(bool visible, std::optional<CaptionSurface> surface = std::nullopt,
                    std::optional<SubtitleConfig> subtitles = std::nullopt,
                    std::optional<UILocale> locale = std::nullopt,
                    std::optional<IslandDisplay> display = std::nullopt) {
    return IslandConfig(visible, std::nullopt, std::nullopt, display, surface, subtitles, locale);
}

// Dereferences the parsed result without a check, so the JSON passed in must be valid subtitle
// settings.
SubtitleConfig subtitles(const nlohmann::json& j) {
    return *SubtitleConfig::fromJSON(j);
}

// The coordinator is declared last and so destroyed first, while the scheduler, the display and
// the action list it refers to still exist. The factory captures this, so a Rig must stay where it
// was built.
struct Rig {
    ManualScheduler main;
    FakeDisplay display;
    // Not owned: the coordinator receives the bar from the factory. It stays null until a bar is
    // made and must not be used once the coordinator is gone.
    RecordingBar* bar = nullptr;
    int barsMade = 0;
    bool barAvailable = true;
    std::vector<IslandAction> actions;
    std::unique_ptr<CaptionSurfaceCoordinator> coordinator;

    Rig() {
        main.advance(10s);  // away from the clock's epoch
        coordinator = std::make_unique<CaptionSurfaceCoordinator>(
            display, main, [this]() -> std::unique_ptr<SubtitleSurface> {
                // Counted before the availability check, so a request that gets no bar counts as
                // well.
                ++barsMade;
                if (!barAvailable) return nullptr;
                auto b = std::make_unique<RecordingBar>();
                // The plain pointer is taken before ownership leaves with the return.
                bar = b.get();
                return b;
            });
        coordinator->onAction = [this](const IslandAction& a) { actions.push_back(a); };
    }
    IslandController& island() { return coordinator->island(); }
};

}  // namespace

// The island shows when the configuration is visible and the surface is island or both; the bar is
// armed when it is visible and the surface is subtitles or both.
TEST(CaptionSurfaceCoordinator, VisibilityTable) {
    struct Case {
        bool visible;
        CaptionSurface surface;
        bool islandShown;
        bool barArmed;
    };
    const Case cases[] = {
        {false, CaptionSurface::island, false, false},
        {false, CaptionSurface::subtitles, false, false},
        {false, CaptionSurface::both, false, false},
        {true, CaptionSurface::island, true, false},
        {true, CaptionSurface::subtitles, false, true},
        {true, CaptionSurface::both, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.visible ? "visible " : "hidden ") +
                     std::string(rawValue(c.surface)));
        Rig rig;
        // Shown first, so that hiding has something to do.
        rig.coordinator->apply(config(true, CaptionSurface::both));
        rig.coordinator->apply(config(c.visible, c.surface));
        // Both configurations arrive at the same clock time. The island's minimum interval between
        // toggles has to pass before the panel's window is compared as well.
        rig.main.advance(IslandController::minToggleInterval);
        EXPECT_EQ(rig.island().isVisible(), c.islandShown);
        EXPECT_EQ(rig.island().panel().window().isVisible(), c.islandShown);
        // The first configuration asked for both surfaces, so a bar exists in every row, even
        // those that end on the island alone.
        ASSERT_NE(rig.bar, nullptr);
        EXPECT_EQ(rig.bar->applies.back().armed, c.barArmed);
        ASSERT_TRUE(rig.coordinator->lastIslandConfig());
        // The surface and the subtitle settings are the coordinator's own business and are removed
        // from what it stores for the island.
        EXPECT_FALSE(rig.coordinator->lastIslandConfig()->surface);
        EXPECT_FALSE(rig.coordinator->lastIslandConfig()->subtitles);
    }
}

TEST(CaptionSurfaceCoordinator, TheBarIsCreatedOnlyWhenNeeded) {
    Rig rig;
    // Neither configuration needs a bar: the first is hidden and asks for no preview, the second
    // asks for a preview while the surface is the island.
    rig.coordinator->apply(config(false, CaptionSurface::subtitles));
    rig.coordinator->apply(config(true, CaptionSurface::island, subtitles({{"preview", true}})));
    EXPECT_EQ(rig.barsMade, 0);
    EXPECT_TRUE(rig.island().isVisible());

    // A locale and a display chosen before the bar exists reach it when it is created.
    rig.coordinator->apply(
        config(true, CaptionSurface::island, std::nullopt, UILocale::en, IslandDisplay::source));
    auto snapshot = CaptionSnapshot::fromJSON(
        {{"status", "recording"}, {"rows", {{{"id", "a"}, {"source", "hello"}}}}});
    rig.coordinator->update(snapshot);
    EXPECT_EQ(rig.barsMade, 0);

    // Names neither locale nor display, so the values checked below can only come from what was
    // stored earlier.
    rig.coordinator->apply(config(true, CaptionSurface::subtitles));
    ASSERT_EQ(rig.barsMade, 1);
    EXPECT_EQ(rig.bar->modelLocale, UILocale::en);
    EXPECT_EQ(rig.bar->modelDisplay, IslandDisplay::source);
    ASSERT_EQ(rig.bar->snapshots.size(), 1u);
    EXPECT_EQ(rig.bar->snapshots[0], snapshot);
    // Primed disarmed with the stored settings (the earlier preview does not survive), then armed.
    ASSERT_EQ(rig.bar->applies.size(), 2u);
    EXPECT_FALSE(rig.bar->applies[0].armed);
    EXPECT_FALSE(rig.bar->applies[0].config->preview);
    EXPECT_TRUE(rig.bar->applies[1].armed);
    EXPECT_FALSE(rig.island().isVisible());

    // Back to the island: the bar stays, disarmed, and keeps receiving what comes.
    rig.coordinator->apply(config(true, CaptionSurface::island, std::nullopt, UILocale::ja));
    EXPECT_EQ(rig.barsMade, 1);
    EXPECT_FALSE(rig.bar->applies.back().armed);
    // Only the change made after creation is listed; the English locale went in through
    // setModelLocale() instead.
    EXPECT_EQ(rig.bar->locales, std::vector<UILocale>{UILocale::ja});
}

TEST(CaptionSurfaceCoordinator, PreviewShowsTheBarForOneConfigurationOnly) {
    Rig rig;
    // Hidden, yet the bar is made, because the surface is subtitles and a preview is asked for.
    rig.coordinator->apply(
        config(false, CaptionSurface::subtitles, subtitles({{"preview", true}})));
    ASSERT_EQ(rig.barsMade, 1);
    EXPECT_FALSE(rig.bar->applies.back().armed);
    EXPECT_TRUE(rig.bar->applies.back().config->preview);
    // The preview flag travels to the bar but is dropped from the stored settings, so it cannot
    // come back with a later configuration.
    EXPECT_FALSE(rig.coordinator->lastSubtitleConfig()->preview);
    // Carries no subtitle settings, so the bar is given the stored ones, whose preview flag is
    // off.
    rig.coordinator->apply(config(false, CaptionSurface::subtitles));
    EXPECT_FALSE(rig.bar->applies.back().config->preview);
}

TEST(CaptionSurfaceCoordinator, ABarFactoryGivingNoneLeavesTheIslandWorking) {
    Rig rig;
    rig.barAvailable = false;
    rig.coordinator->apply(config(true, CaptionSurface::both));
    // The island still hides for the subtitles surface although there is no bar to take its place.
    rig.coordinator->apply(config(true, CaptionSurface::subtitles));
    rig.coordinator->update(CaptionSnapshot::empty());
    EXPECT_EQ(rig.barsMade, 1);  // asked once only
    EXPECT_EQ(rig.coordinator->subtitles(), nullptr);
    EXPECT_FALSE(rig.island().isVisible());
    rig.coordinator->apply(config(true, CaptionSurface::island));
    EXPECT_TRUE(rig.island().isVisible());
}

TEST(CaptionSurfaceCoordinator, ClosingTheBarGuardsTheOldSurface) {
    Rig rig;
    rig.coordinator->apply(config(true, CaptionSurface::both));
    ASSERT_NE(rig.bar, nullptr);
    // Closing with both surfaces up leaves the island. The coordinator switches at once, without
    // waiting for a new configuration, and also sends the action out.
    rig.bar->onAction(IslandAction::subtitlesClose());
    EXPECT_EQ(rig.coordinator->surface(), CaptionSurface::island);
    EXPECT_TRUE(rig.island().isVisible());
    EXPECT_FALSE(rig.bar->applies.back().armed);
    EXPECT_FALSE(rig.bar->applies.back().config);  // an absent configuration changes nothing
    EXPECT_EQ(rig.actions, std::vector<IslandAction>{IslandAction::subtitlesClose()});

    rig.main.advance(1400ms);
    // An application that has not yet handled the close may still send the old surface. At 1400 ms
    // "both" counts as such an echo and the island stays.
    rig.coordinator->apply(config(true, CaptionSurface::both));
    EXPECT_EQ(rig.coordinator->surface(), CaptionSurface::island);
    EXPECT_FALSE(rig.bar->applies.back().armed);

    // Brings the total to 1500 ms, the first moment at which the replaced surface is accepted
    // again.
    rig.main.advance(100ms);
    rig.coordinator->apply(config(true, CaptionSurface::both));
    EXPECT_EQ(rig.coordinator->surface(), CaptionSurface::both);
    EXPECT_TRUE(rig.bar->applies.back().armed);
}

TEST(CaptionSurfaceCoordinator, AStaleValueIsOnlyTheReplacedOne) {
    Rig rig;
    rig.coordinator->apply(config(true, CaptionSurface::both));
    rig.bar->onAction(IslandAction::subtitlesClose());
    // Another surface is not an echo; taking it empties the guard, so "both" is accepted next.
    rig.coordinator->apply(config(true, CaptionSurface::subtitles));
    EXPECT_EQ(rig.coordinator->surface(), CaptionSurface::subtitles);
    // The clock has not moved since the close, so "both" would still be refused if the guard had
    // kept it.
    rig.coordinator->apply(config(true, CaptionSurface::both));
    EXPECT_EQ(rig.coordinator->surface(), CaptionSurface::both);
}

TEST(CaptionSurfaceCoordinator, SubtitleSettingsMerge) {
    Rig rig;
    auto placement = nlohmann::json{{"positions", {{{"displayId", 1}, {"x", 0.5}, {"y", 0.25}}}}};
    // Hidden and without a surface, so the settings are stored and merged with no bar involved.
    rig.coordinator->apply(
        config(false, std::nullopt,
               subtitles({{"backdrop", true}, {"fontScale", 1.2}, {"placement", placement}})));
    auto first = *rig.coordinator->lastSubtitleConfig();

    rig.coordinator->apply(config(false));  // no "subtitles": unchanged
    EXPECT_EQ(*rig.coordinator->lastSubtitleConfig(), first);

    rig.coordinator->apply(config(false, std::nullopt, subtitles({{"fontScale", 1.4}})));
    auto second = *rig.coordinator->lastSubtitleConfig();
    EXPECT_EQ(second.fontScale, 1.4);
    // Putting the old scale back (1.4 to 1.2) lets one comparison of the whole object prove that
    // the other fields were kept.
    second.fontScale = first.fontScale;
    EXPECT_EQ(second, first);  // nothing else moved, the placement kept

    auto other = nlohmann::json{{"positions", {{{"displayId", 2}, {"x", 0.1}, {"y", 0.9}}}}};
    rig.coordinator->apply(config(false, std::nullopt, subtitles({{"placement", other}})));
    // Positions are not merged by display: the entry for display 1 is gone and only the one for
    // display 2 remains.
    EXPECT_EQ(rig.coordinator->lastSubtitleConfig()->placement,
              subtitles({{"placement", other}}).placement);  // replaced whole
    EXPECT_EQ(rig.barsMade, 0);
}

TEST(CaptionSurfaceCoordinator, DisplayPicksCrossBetweenTheOverlays) {
    Rig rig;
    rig.coordinator->apply(config(true, CaptionSurface::both));
    ASSERT_NE(rig.bar, nullptr);
    const IslandAction pickSource = IslandAction::SetDisplay{IslandDisplay::source};
    const IslandAction pickTranslation = IslandAction::SetDisplay{IslandDisplay::translation};

    // A pick made on one overlay is applied to the other directly, without a configuration from
    // the application.
    rig.island().model().onAction(pickSource);  // the island's picker
    EXPECT_EQ(rig.bar->localDisplays, std::vector<IslandDisplay>{IslandDisplay::source});

    rig.bar->onAction(pickTranslation);  // the bar's picker
    EXPECT_EQ(rig.island().model().display(), IslandDisplay::translation);
    // Each pick is sent out once; applying it to the other overlay does not produce a second
    // action.
    EXPECT_EQ(rig.actions, (std::vector<IslandAction>{pickSource, pickTranslation}));
}

TEST(CaptionSurfaceCoordinator, SnapshotsReachTheBarAndRelayoutOnlyOnRealWidthChanges) {
    Rig rig;
    rig.coordinator->apply(config(true, CaptionSurface::subtitles));
    ASSERT_NE(rig.bar, nullptr);
    rig.bar->shown = true;
    auto solo = CaptionSnapshot::fromJSON({{"status", "recording"}, {"kind", "solo"}});
    auto meeting = CaptionSnapshot::fromJSON({{"status", "recording"}, {"kind", "meeting"}});

    // The width goes from 460 to 500 here and back to 460 with the next snapshot. Both are changes
    // of 40 points on a shown bar, so each causes a relayout.
    rig.coordinator->update(meeting);
    EXPECT_EQ(rig.bar->relayouts, 1);
    rig.coordinator->update(solo);
    EXPECT_EQ(rig.bar->relayouts, 2);
    rig.bar->extraWidth = 0.5;  // a change of half a point or less is not worth a relayout
    rig.coordinator->update(solo);
    EXPECT_EQ(rig.bar->relayouts, 2);
    rig.bar->shown = false;
    // The kind changes the width by 40 points again, but a bar that is not shown is not laid out.
    rig.coordinator->update(meeting);
    EXPECT_EQ(rig.bar->relayouts, 2);
    // The content is refreshed for each of the four updates, whether or not the width changed or
    // the bar was shown.
    EXPECT_EQ(rig.bar->refreshes, 4);
    // The island's model follows the snapshots even while only the subtitle bar is chosen.
    EXPECT_EQ(rig.island().model().snapshot(), meeting);
}

TEST(CaptionSurfaceCoordinator, ActionsStopWhenTheCoordinatorIsGone) {
    Rig rig;
    rig.coordinator->apply(config(true, CaptionSurface::both));
    // Copied out first, because the bar belongs to the coordinator and rig.bar is no longer valid
    // after the reset.
    auto barAction = rig.bar->onAction;
    rig.coordinator.reset();
    barAction(IslandAction::subtitlesClose());  // holds the coordinator weakly: nothing happens
    EXPECT_TRUE(rig.actions.empty());
}
