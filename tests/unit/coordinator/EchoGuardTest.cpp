/*
 * Checks the guard that recognises values just replaced, so that a late repeat of one can be
 * ignored. A test records replaced values with a time and then asks isStale() at chosen times. All
 * times are passed in, so nothing waits and the edges of the window are exact.
 */
#include <gtest/gtest.h>

#include "core/CaptionSurface.h"
#include "core/EchoGuard.h"
#include "runtime/Scheduler.h"

using namespace ovra;
using namespace std::chrono_literals;

namespace {
const Clock::time_point t0 = Clock::time_point{} + 100s;
}

TEST(EchoGuard, EmptyGuardCallsNothingStale) {
    EchoGuard<CaptionSurface> guard;
    EXPECT_FALSE(guard.isStale(CaptionSurface::island, t0));
    // Even the earliest possible time gives no match while nothing has been recorded.
    EXPECT_FALSE(guard.isStale(CaptionSurface::island, Clock::time_point::min()));
}

TEST(EchoGuard, StaleForLessThanTheWindowAfterTheRecord) {
    EchoGuard<CaptionSurface> guard;
    guard.record(CaptionSurface::both, t0);
    EXPECT_TRUE(guard.isStale(CaptionSurface::both, t0 + 1400ms));
    EXPECT_TRUE(guard.isStale(CaptionSurface::both, t0 + 1499ms));
    EXPECT_FALSE(guard.isStale(CaptionSurface::both, t0 + 1500ms));
    // Only the replaced value is an echo.
    EXPECT_FALSE(guard.isStale(CaptionSurface::subtitles, t0 + 100ms));
}

TEST(EchoGuard, EachRecordExtendsTheWindowAndKeepsEarlierValues) {
    EchoGuard<CaptionSurface> guard;
    guard.record(CaptionSurface::both, t0);
    guard.record(CaptionSurface::subtitles, t0 + 1s);
    guard.record(CaptionSurface::subtitles, t0 + 1s);  // no duplicate
    EXPECT_EQ(guard.stale.size(), 2u);
    // The second record moved the end for both values: 1 s plus 1500 ms is 2500 ms, though "both"
    // alone would have expired at 1500 ms.
    EXPECT_TRUE(guard.isStale(CaptionSurface::both, t0 + 2400ms));
    EXPECT_TRUE(guard.isStale(CaptionSurface::subtitles, t0 + 2400ms));
    EXPECT_FALSE(guard.isStale(CaptionSurface::both, t0 + 2500ms));
}

TEST(EchoGuard, ARecordAfterTheWindowStartsAFreshList) {
    EchoGuard<CaptionSurface> guard;
    guard.record(CaptionSurface::both, t0);
    // Exactly 1500 ms later already counts as after the window, so "both" is dropped rather than
    // extended.
    guard.record(CaptionSurface::subtitles, t0 + 1500ms);
    EXPECT_EQ(guard.stale, std::vector<CaptionSurface>{CaptionSurface::subtitles});
    EXPECT_FALSE(guard.isStale(CaptionSurface::both, t0 + 1600ms));
}
