#include <gtest/gtest.h>

#include <cmath>

#include "fakes/FakeDisplay.h"
#include "platform/ScreenSpace.h"
#include "platform/Symbols.h"

namespace ovra {
namespace {

TEST(ScreenSpace, SideBySideMonitorsPrimaryLeft) {
    const auto screens = ScreenSpace::arrange(FakeScreens::sideBySide(), 1);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_TRUE(screens[0].primary);
    EXPECT_EQ(screens[0].name, "DP-1");
    EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(screens[1].frame, (Rect{{1920, 0}, {1920, 1080}}));

    const auto space = ScreenSpace::of(screens);
    // The root's top-left pixel is the primary screen's top-left point.
    EXPECT_EQ(space.toPoints(0, 0), (Point{0, 1080}));
    EXPECT_EQ(space.toPoints(1920 + 100, 1080), (Point{2020, 0}));
    // The island's strip at the top of the primary: 820 high hanging from the top.
    const Rect strip{{0, 1080 - 820}, {1920, 820}};
    EXPECT_EQ(space.toPixels(strip), (PixelRect{0, 0, 1920, 820}));
    EXPECT_EQ(space.toPoints(space.toPixels(strip)), strip);
}

TEST(ScreenSpace, PrimaryOnTheRightAndStacked) {
    // The primary is listed second and sits to the right: it comes first and owns the origin.
    auto right = ScreenSpace::arrange(
        {{"HDMI-1", {0, 0, 1920, 1080}, false}, {"eDP-1", {1920, 0, 1920, 1080}, true}}, 1);
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0].name, "eDP-1");
    EXPECT_EQ(right[1].frame, (Rect{{-1920, 0}, {1920, 1080}}));

    // A 2560x1440 monitor stacked above a 1920x1080 primary, offset to the right by 100.
    auto stacked = ScreenSpace::arrange(
        {{"top", {100, 0, 2560, 1440}, false}, {"bottom", {0, 1440, 1920, 1080}, true}}, 1);
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[0].frame, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(stacked[1].frame, (Rect{{100, 1080}, {2560, 1440}}));
    const auto space = ScreenSpace::of(stacked);
    EXPECT_EQ(space.toPixels(Point{100, 1080 + 1440}), (Point{100, 0}));
    EXPECT_EQ(space.toPixels(stacked[1].frame), (PixelRect{100, 0, 2560, 1440}));
}

TEST(ScreenSpace, BackingScaleMakesPointsLarger) {
    auto screens = ScreenSpace::arrange(FakeScreens::sideBySide(), 2);
    EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {960, 540}}));
    EXPECT_EQ(screens[1].frame, (Rect{{960, 0}, {960, 540}}));
    EXPECT_EQ(screens[0].backingScale, 2);
    const auto space = ScreenSpace::of(screens);
    // A rectangle that falls between pixels covers them outwards.
    EXPECT_EQ(space.toPixels(Rect{{10.25, 530}, {0.5, 0.25}}), (PixelRect{20, 19, 2, 1}));
}

TEST(ScreenSpace, WorkAreaClippedToEachMonitor) {
    // A 32-pixel panel across the top of both monitors.
    auto screens = ScreenSpace::arrange(FakeScreens::sideBySide(), 1, PixelRect{0, 32, 3840, 1048});
    EXPECT_EQ(screens[0].visibleFrame, (Rect{{0, 0}, {1920, 1048}}));
    EXPECT_EQ(screens[1].visibleFrame, (Rect{{1920, 0}, {1920, 1048}}));
    // A work area that misses a monitor leaves its whole frame.
    auto missing = ScreenSpace::arrange(FakeScreens::sideBySide(), 1, PixelRect{0, 0, 1920, 1000});
    EXPECT_EQ(missing[1].visibleFrame, missing[1].frame);
}

TEST(ScreenSpace, BadMonitorsAndScales) {
    // Zero-sized monitors are dropped; none left means no screens, and the identity space.
    EXPECT_TRUE(
        ScreenSpace::arrange({{"a", {0, 0, 0, 1080}, true}, {"b", {0, 0, 10, 0}}}, 1).empty());
    auto kept = ScreenSpace::arrange({{"a", {0, 0, 0, 1080}, true}, {"b", {0, 0, 800, 600}}}, 1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].primary);
    EXPECT_EQ(ScreenSpace::of({}).toPoints(0, 0), (Point{0, 0}));

    for (double scale : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_EQ(ScreenSpace({}, scale).scale(), 1);
    // Huge or non-finite rectangles still give a usable pixel rectangle of at least 1x1.
    const ScreenSpace space({0, 0, 1920, 1080}, 1);
    for (const Rect& r :
         {Rect{{0, 0}, {0, 0}}, Rect{{0, 0}, {1e9, 1e9}}, Rect::null(), Rect{{NAN, 0}, {10, 10}}}) {
        const auto p = space.toPixels(r);
        EXPECT_GE(p.width, 1);
        EXPECT_GE(p.height, 1);
    }
}

TEST(ScreenSpace, DisplayIDsAndDPI) {
    EXPECT_EQ(ScreenSpace::displayID("DP-1"), ScreenSpace::displayID("DP-1"));
    EXPECT_NE(ScreenSpace::displayID("DP-1"), ScreenSpace::displayID("DP-2"));
    EXPECT_NE(ScreenSpace::displayID(""), 0u);

    struct Case {
        std::optional<std::string_view> dpi;
        double scale;
    };
    for (const Case& c :
         {Case{std::nullopt, 1}, Case{"96", 1}, Case{"192", 2}, Case{" 144", 1.5}, Case{"", 1},
          Case{"abc", 1}, Case{"0", 1}, Case{"1e9", 1}, Case{"nan", 1}}) {
        EXPECT_EQ(ScreenSpace::scaleFromDPI(c.dpi), c.scale) << (c.dpi ? *c.dpi : "(unset)");
    }
}

TEST(Symbols, KnownNamesHaveBoxesThatFollowTheFont) {
    for (auto name : {"mic.fill", "mic.slash.fill", "hand.raised", "speaker.wave.2.fill",
                      "pause.fill", "play.fill", "stop.fill", "xmark", "lock", "macwindow"}) {
        EXPECT_TRUE(isKnownSymbol(name)) << name;
        EXPECT_DOUBLE_EQ(symbolSize(name, 24).height, 2 * symbolSize(name, 12).height);
    }
    EXPECT_FALSE(isKnownSymbol("no.such.symbol"));
    EXPECT_EQ(symbolSize("mic.fill", NAN), (Size{0, 0}));
}

}  // namespace
}  // namespace ovra
