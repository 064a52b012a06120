/*
 * Passes ConversionFailureLog hand-made time points, so its limit on failure lines can be checked
 * without waiting for an interval to pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/LogCapture.h"
#include "helper/audio/CaptureConverter.h"

namespace ovra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ConversionFailureLogTest, FirstAtOnceThenOneLinePerIntervalWithTheCountThenAgainPerRun) {
    LogCapture log;
    ConversionFailureLog failures("aec");
    const auto t = ConversionFailureLog::Clock::now();
    const auto interval = ConversionFailureLog::interval;
    failures.log("first", t);
    // These lie 1 to 5 ms before the interval ends, so none gets a line; the five become the count
    // in the next one.
    for (int i = 1; i <= 5; ++i) failures.log("unlogged", t + interval - milliseconds(i));
    failures.log("next", t + interval);
    failures.log("unlogged", t + interval + seconds(1));
    // A new run starts afresh: its first failure at once, without the last run's count.
    failures.restart();
    failures.log("new run", t + interval + seconds(2));

    std::vector<std::string> lines;
    // Compare from the level on, whatever stands before it; a line without ERROR would make substr
    // throw.
    for (const std::string& line : log.lines("convert failed"))
        lines.push_back(line.substr(line.find("ERROR ")));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR aec convert failed: first",
                         "ERROR aec convert failed: next (5 more failures not logged)",
                         "ERROR aec convert failed: new run",
                     }))
        << log.text();
}

}  // namespace
}  // namespace ovra
