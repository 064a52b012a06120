#include <gtest/gtest.h>

#include <vector>

#include "helper/subtitles/SubtitleViewModel.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// A model on a clock the test moves, recording what it signals and sends.
struct ModelRig {
    SubtitleViewModel model;
    Clock::time_point t{std::chrono::hours(1)};
    std::vector<IslandAction> actions;
    std::vector<SubtitleLocalChange> changes;
    int published = 0;

    ModelRig() {
        model.now = [this] { return t; };
        model.onAction = [this](const IslandAction& a) { actions.push_back(a); };
        model.onLocalChange = [this](SubtitleLocalChange c) { changes.push_back(c); };
        model.onPublished = [this] { ++published; };
    }
    SubtitleConfigDelta apply(SubtitleConfig c, std::optional<IslandDisplay> d = {}) {
        return model.apply(c, d);
    }
};

SubtitleConfig fontScale(double v) {
    SubtitleConfig c;
    c.fontScale = v;
    return c;
}

CaptionSnapshot snapshotWith(IslandDisplay display, std::optional<CaptionKind> kind = {}) {
    return CaptionSnapshot("s", IslandStatus::recording, 0, display, false, {}, kind, {});
}

}  // namespace

TEST(SubtitleViewModel, ConfigurationSetsEachFlagOnlyForARealChange) {
    ModelRig rig;
    SubtitleConfig all;
    all.fontScale = 1.234;
    all.backdrop = true;
    all.locked = true;
    all.alignment = SubtitleAlignment::right;
    all.maxLines = 3;
    all.width = SubtitleWidth::wide;
    all.backdropOpacity = 0.6;
    all.placement = SubtitlePlacement{7, {{7, SubtitlePosition(0.2, 0.3)}}};
    all.preferredDisplayId = 7;
    all.preview = true;
    rig.model.setBarVisible(true);

    const auto first = rig.apply(all, IslandDisplay::source);
    const SubtitleConfigDelta expected{true, true, true, true, false, true,
                                       true, true, true, true, true,  true};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(rig.model.fontScale(), 1.23);
    EXPECT_FALSE(rig.model.barVisible());  // locking hides the hover bar
    EXPECT_EQ(rig.model.display(), IslandDisplay::source);
    EXPECT_EQ(rig.model.preferredDisplayId(), 7u);

    // The same values again, with the font given as the rounded value and an opacity within
    // 0.001: nothing but the preview flag.
    all.fontScale = 1.23;
    all.backdropOpacity = 0.6005;
    const auto second = rig.apply(all, IslandDisplay::source);
    SubtitleConfigDelta previewOnly;
    previewOnly.preview = true;
    EXPECT_EQ(second, previewOnly);
    EXPECT_EQ(rig.model.backdropOpacity(), 0.6);

    // Absent fields leave everything as it is; unlocking reports becameUnlocked.
    SubtitleConfig unlock;
    unlock.locked = false;
    SubtitleConfigDelta unlocked;
    unlocked.becameUnlocked = true;
    EXPECT_EQ(rig.apply(unlock), unlocked);
    EXPECT_EQ(rig.model.maxLines(), 3);
    EXPECT_EQ(rig.model.width(), SubtitleWidth::wide);
    EXPECT_EQ(rig.actions.size(), 0u);
    EXPECT_TRUE(rig.changes.empty());
}

TEST(SubtitleViewModel, FontStepsRoundAndStopAtTheLimits) {
    struct Case {
        double from;
        int step;
        double to;  // equal to `from`: nothing happens
    };
    const Case cases[] = {
        {1.0, +1, 1.1}, {1.0, -1, 0.9}, {1.23, +1, 1.3}, {1.55, +1, 1.6},
        {1.6, +1, 1.6}, {0.8, -1, 0.8}, {0.85, -1, 0.8}, {1.59, +1, 1.6},
    };
    for (const auto& c : cases) {
        ModelRig rig;
        rig.apply(fontScale(c.from));
        rig.model.stepFont(c.step);
        EXPECT_DOUBLE_EQ(rig.model.fontScale(), c.to) << c.from << " " << c.step;
        if (c.to == c.from) {
            EXPECT_TRUE(rig.actions.empty()) << c.from;
            // No guard was recorded: leaving the value and coming back is accepted at once.
            EXPECT_TRUE(rig.apply(fontScale(1.0)).fontScaleChanged);
            EXPECT_TRUE(rig.apply(fontScale(c.from)).fontScaleChanged);
        } else {
            ASSERT_EQ(rig.actions.size(), 1u);
            EXPECT_EQ(rig.actions[0], IslandAction(IslandAction::SubtitlesFontScaleChanged{c.to}));
            EXPECT_EQ(rig.changes, std::vector{SubtitleLocalChange::fontScale});
        }
    }
}

TEST(SubtitleViewModel, EchoGuardWindowsOfLocalChanges) {
    {  // font: the replaced value is an echo for 1.5 s; another value is taken and clears it
        ModelRig rig;
        rig.model.stepFont(+1);
        rig.t += 1400ms;
        EXPECT_FALSE(rig.apply(fontScale(1.0)).fontScaleChanged);
        EXPECT_TRUE(rig.apply(fontScale(1.2)).fontScaleChanged);
        EXPECT_TRUE(rig.apply(fontScale(1.0)).fontScaleChanged);
    }
    {  // font: the window ends 1.5 s after the step
        ModelRig rig;
        rig.model.stepFont(+1);
        rig.t += 1500ms;
        EXPECT_TRUE(rig.apply(fontScale(1.0)).fontScaleChanged);
    }
    {  // backdrop toggled twice: both values stale, the current one no change
        ModelRig rig;
        rig.model.toggleBackdrop();
        rig.t += 500ms;
        rig.model.toggleBackdrop();
        EXPECT_FALSE(rig.model.backdrop());
        SubtitleConfig on;
        on.backdrop = true;
        rig.t += 1400ms;  // 1.9 s after the first toggle, 1.4 s after the second
        EXPECT_FALSE(rig.apply(on).backdropChanged);
        EXPECT_FALSE(rig.model.backdrop());
        rig.t += 100ms;
        EXPECT_TRUE(rig.apply(on).backdropChanged);
        EXPECT_EQ(rig.actions.size(), 2u);
    }
    {  // lock: toast, hidden bar, one action; an unlock is an echo for 1.5 s
        ModelRig rig;
        rig.model.setBarVisible(true);
        rig.model.lock();
        rig.model.lock();
        EXPECT_TRUE(rig.model.locked());
        EXPECT_FALSE(rig.model.barVisible());
        EXPECT_EQ(rig.model.toastUntil, rig.t + 2500ms);
        EXPECT_EQ(rig.actions, std::vector{IslandAction(IslandAction::SubtitlesLockChanged{true})});
        EXPECT_EQ(rig.changes, std::vector{SubtitleLocalChange::lock});
        SubtitleConfig unlock;
        unlock.locked = false;
        rig.t += 1000ms;
        EXPECT_FALSE(rig.apply(unlock).becameUnlocked);
        rig.t += 500ms;
        EXPECT_TRUE(rig.apply(unlock).becameUnlocked);
        EXPECT_FALSE(rig.model.locked());
    }
    {  // alignment cycles and guards the replaced value
        ModelRig rig;
        rig.model.cycleAlignment();
        rig.model.cycleAlignment();
        rig.model.cycleAlignment();
        EXPECT_EQ(rig.model.alignment(), SubtitleAlignment::center);
        SubtitleConfig right;
        right.alignment = SubtitleAlignment::right;
        EXPECT_FALSE(rig.apply(right).alignmentChanged);
        EXPECT_EQ(rig.actions.back(),
                  IslandAction(IslandAction::SubtitlesAlignmentChanged{SubtitleAlignment::center}));
    }
    {  // placement: a local one guards the old; an equal one is never a change
        ModelRig rig;
        SubtitlePlacement moved{5, {{5, SubtitlePosition(0.1, 0.1)}}};
        rig.model.setPlacementLocally(moved);
        EXPECT_TRUE(rig.actions.empty());
        SubtitleConfig old;
        old.placement = SubtitlePlacement{};
        EXPECT_FALSE(rig.apply(old).placementChanged);
        SubtitleConfig same;
        same.placement = moved;
        EXPECT_FALSE(rig.apply(same).placementChanged);
        rig.t += 1500ms;
        EXPECT_TRUE(rig.apply(old).placementChanged);
    }
}

TEST(SubtitleViewModel, DisplayChoiceGuards) {
    {  // picked on the bar: the mode left behind is an echo for 1.5 s, another mode is taken
        ModelRig rig;
        rig.model.pickDisplay(IslandDisplay::source);
        EXPECT_EQ(rig.actions,
                  std::vector{IslandAction(IslandAction::SetDisplay{IslandDisplay::source})});
        EXPECT_FALSE(rig.apply({}, IslandDisplay::bilingual).displayChanged);
        EXPECT_TRUE(rig.apply({}, IslandDisplay::translation).displayChanged);
    }
    {
        ModelRig rig;
        rig.model.pickDisplay(IslandDisplay::source);
        rig.t += 1500ms;
        EXPECT_TRUE(rig.apply({}, IslandDisplay::bilingual).displayChanged);
    }
    {  // picked on the island: signalled, not sent
        ModelRig rig;
        rig.model.applyLocalDisplay(IslandDisplay::translation);
        rig.model.applyLocalDisplay(IslandDisplay::translation);
        EXPECT_TRUE(rig.actions.empty());
        EXPECT_EQ(rig.changes, std::vector{SubtitleLocalChange::display});
    }
    {  // set by a configuration: snapshots with the old mode are ignored for 1.5 s
        ModelRig rig;
        rig.apply({}, IslandDisplay::source);
        rig.model.apply(snapshotWith(IslandDisplay::bilingual));
        EXPECT_EQ(rig.model.display(), IslandDisplay::source);
        rig.model.apply(snapshotWith(IslandDisplay::source));  // agrees: the guard ends
        rig.model.apply(snapshotWith(IslandDisplay::bilingual));
        EXPECT_EQ(rig.model.display(), IslandDisplay::bilingual);
    }
    {
        ModelRig rig;
        rig.apply({}, IslandDisplay::source);
        rig.t += 1500ms;
        rig.model.apply(snapshotWith(IslandDisplay::translation));
        EXPECT_EQ(rig.model.display(), IslandDisplay::translation);
    }
}

TEST(SubtitleViewModel, BarTargetWidthAndPublishing) {
    struct Case {
        UILocale locale;
        std::optional<CaptionKind> kind;
        double width;
    };
    const Case cases[] = {
        {UILocale::zhHans, {}, 460},
        {UILocale::en, CaptionKind::solo, 580},
        {UILocale::ja, CaptionKind::meeting, 520},
        {UILocale::ko, {}, 480},
        {UILocale::zhHant, CaptionKind::meeting, 500},
    };
    for (const auto& c : cases) {
        ModelRig rig;
        rig.model.setLocale(c.locale);
        rig.model.apply(snapshotWith(IslandDisplay::bilingual, c.kind));
        EXPECT_EQ(rig.model.barTargetWidth(), c.width);
    }

    ModelRig rig;
    rig.model.setTextWidth(600);
    rig.model.setContentShowing(false);
    EXPECT_EQ(rig.published, 0);
    rig.model.setTextWidth(612);
    EXPECT_EQ(rig.published, 1);
}
