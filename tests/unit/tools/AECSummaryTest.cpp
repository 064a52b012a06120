/*
 * Checks how the results of several trials are gathered and summed up, using hand-made trial
 * objects instead of recordings. The builders shape one trial, collectTrial takes values from it
 * and files them by section and key, and summary reports medians, with the single values in trial
 * order under the key plus "All". A value that cannot be worked out is left out of its list, so
 * lists in one section can differ in length.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/tools/SelfTestAEC.h"

using namespace ovra;
using namespace ovra::SelfTestAEC;
using nlohmann::json;

namespace {

json aecEntry(double dbfs, double rawDbfs, double correlation, double rawCorrelation) {
    return {{"dbfs", dbfs},
            {"rawConcurrentDbfs", rawDbfs},
            {"referenceCorrelation", correlation},
            {"rawConcurrentCorrelation", rawCorrelation}};
}

json trial(double playerRawDbfs, json playerAec, json referenceAec) {
    return {{"silence.raw", {{"dbfs", -90.0}, {"referenceCorrelation", 0.01}}},
            {"silence.aec", {{"dbfs", -95.0}, {"referenceCorrelation", 0.02}}},
            {"player.raw", {{"dbfs", playerRawDbfs}, {"referenceCorrelation", 0.9}}},
            {"player.aec", std::move(playerAec)},
            {"reference.aec", std::move(referenceAec)}};
}

TEST(AECSummaryTest, EchoReductionScalesEachLevelByItsCorrelation) {
    Statistics s;
    s.collectTrial(trial(-20, aecEntry(-40, -20, 0.1, 0.5), aecEntry(-35.4, -20.1, 0.2, 0.8)),
                   {"player", "reference"});
    const json summary = s.summary();
    // The level falls by 20 dB and the correlation adds 20 * log10(0.5 / 0.1) = 13.98, which
    // rounds to 34 in all. The raw correlation is the 0.5 from the same entry; the 0.9 of
    // player.raw would give 39.1.
    EXPECT_EQ(summary["player"]["echoReductionDb"], 34);
    EXPECT_EQ(summary["player"]["echoReductionDbAll"], json::array({34}));
    EXPECT_EQ(summary["player"][levelReductionKey], 20);
    // -20.1 - -35.4 = 15.3 in the median and in its list.
    EXPECT_EQ(summary["reference"][levelReductionKey], 15.3);
    EXPECT_EQ(summary["reference"][std::string(levelReductionKey) + "All"], json::array({15.3}));
    // The reference has no raw phase of its own: the player's stands in.
    EXPECT_EQ(summary["reference"][rawPhaseLevelKey], -20);
    EXPECT_EQ(summary["silence"][silenceRawLevelKey], -90);
    EXPECT_EQ(summary["silence"]["aecDbfs"], -95);
    EXPECT_EQ(summary["silence"]["rawCorrelationFloor"], 0.01);
    EXPECT_EQ(summary["silence"]["aecCorrelationFloor"], 0.02);
    EXPECT_FALSE(summary.contains("foreign"));
}

TEST(AECSummaryTest, MediansAndRoundings) {
    Statistics s;
    const std::vector<double> correlations = {0.789, 0.123, 0.456};
    const std::vector<double> levels = {-41.2, -39.9, -40.5};
    for (size_t i = 0; i < 3; ++i) {
        s.collectTrial(trial(-20, aecEntry(levels[i], -20, correlations[i], 0.5),
                             aecEntry(-30 - 10.0 * i, -20, 0.5, 0.5)),
                       {"player", "reference"});
    }
    const json summary = s.summary();
    // Sorted, the values are 0.123, 0.456 and 0.789, so the middle one is the last collected. The
    // list below must keep the trial order, so sorting for the median may not disturb it.
    EXPECT_EQ(summary["player"]["aecCorrelation"], 0.456);
    EXPECT_EQ(summary["player"]["aecCorrelationAll"], json::array({0.789, 0.123, 0.456}));
    EXPECT_EQ(summary["player"]["aecDbfs"], -40.5);
    EXPECT_EQ(summary["player"]["aecDbfsAll"], json::array({-41.2, -39.9, -40.5}));

    // Two values: the mean of the middle pair. Level reductions 10 and 20 give 15.
    Statistics two;
    two.collectTrial(trial(-20, aecEntry(-30, -20, 0.5, 0.5), aecEntry(-30, -20, 0.5, 0.5)),
                     {"player"});
    two.collectTrial(trial(-20, aecEntry(-40, -20, 0.5, 0.5), aecEntry(-40, -20, 0.5, 0.5)),
                     {"player"});
    EXPECT_EQ(two.summary()["player"][levelReductionKey], 15);
    EXPECT_EQ(two.summary()["player"][std::string(levelReductionKey) + "All"],
              json::array({10, 20}));
    // Correlation medians keep four decimals, their lists three.
    Statistics fine;
    fine.collect("player", "aecCorrelation", 0.12344);
    fine.collect("player", "aecCorrelation", 0.12356);
    // The mean of the two is 0.1235, whose last digit would be lost at three decimals.
    EXPECT_EQ(fine.summary()["player"]["aecCorrelation"], 0.1235);
    EXPECT_EQ(fine.summary()["player"]["aecCorrelationAll"], json::array({0.123, 0.124}));
}

TEST(AECSummaryTest, MissingOrZeroCorrelationLeavesTheValueOut) {
    Statistics s;
    // A correlation of 0 cannot be divided by, so the player gets no echo reduction from this
    // trial, but the 0 itself is still collected.
    s.collectTrial(trial(-20, aecEntry(-40, -20, 0, 0.5), aecEntry(-40, -20, 0.1, 0.5)),
                   {"player", "reference"});
    s.collectTrial(trial(-20, aecEntry(-40, -20, 0.1, 0.5), aecEntry(-40, -20, 0.1, 0.5)),
                   {"player", "reference"});
    json broken = trial(-20, aecEntry(-40, -20, 0.1, 0.5), json::object());
    broken["player.aec"].erase("rawConcurrentCorrelation");
    s.collectTrial(broken, {"player", "reference"});
    const json summary = s.summary();
    // Just the second trial has both player correlations above 0. The third lacks the raw one, yet
    // its own correlation still counts, which makes three.
    EXPECT_EQ(summary["player"]["echoReductionDbAll"].size(), 1u);
    EXPECT_EQ(summary["player"]["aecCorrelationAll"].size(), 3u);
    // The third trial's reference entry is an empty object and adds nothing to either list.
    EXPECT_EQ(summary["reference"]["echoReductionDbAll"].size(), 2u);
    EXPECT_EQ(summary["reference"]["aecDbfsAll"].size(), 2u);

    // JSON has no NaN or infinity, so such values are dropped on collecting, and a key that
    // received nothing else does not appear at all.
    s.collect("player", "nan", std::nan(""));
    s.collect("player", "inf", HUGE_VAL);
    s.collect("player", "none", std::nullopt);
    EXPECT_FALSE(s.summary()["player"].contains("nan"));
    EXPECT_FALSE(s.summary()["player"].contains("inf"));
    EXPECT_FALSE(s.summary()["player"].contains("none"));
    // Without data the summary is an empty object, not the null that a default json would be.
    EXPECT_EQ(Statistics().summary(), json::object());
}

}  // namespace
