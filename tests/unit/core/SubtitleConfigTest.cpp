/*
 * Checks how subtitle settings are read from JSON and kept within their limits, from single values
 * up to the whole configuration. The strict readers and the exact integer conversion come first,
 * then the configuration fields, then the per-display positions with their limit of sixteen, and
 * last the enumerations with their stored words. A recurring distinction is whether a bad value is
 * dropped, leaving the field unset, or clamped to the nearest bound. One bad field or list entry
 * does not spoil its neighbours.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/CaptionSurface.h"
#include "core/SubtitleConfig.h"
#include "core/SubtitleReaders.h"

using namespace ovra;
using nlohmann::json;

namespace {

// json::parse throws on malformed text, so an empty result here means that the text was valid JSON
// but fromJSON turned the value down.
std::optional<SubtitleConfig> read(const char* text) {
    return SubtitleConfig::fromJSON(json::parse(text));
}

// Id and coordinates are json values, not numbers, so that a test can put a boolean or a string
// where a number belongs.
json positionsJSON(std::initializer_list<std::tuple<json, json, json>> entries) {
    json list = json::array();
    // Each inner pair starts with a string, which makes nlohmann::json build an object from the
    // braces and not an array of arrays.
    for (const auto& [id, x, y] : entries) list.push_back({{"displayId", id}, {"x", x}, {"y", y}});
    return list;
}

// Fills a placement up to its limit with the ids first to first + 15, so that the next new display
// forces an eviction. It writes to the map directly, which leaves lastDisplayId unset.
SubtitlePlacement fullPlacement(uint32_t first) {
    SubtitlePlacement p;
    for (uint32_t id = first; id < first + 16; ++id)
        p.positions.insert_or_assign(id, SubtitlePosition(0.5, 0.5));
    return p;
}

}  // namespace

TEST(SubtitleReaders, StrictNumbersBooleansAndDisplayIds) {
    // The checks below address these values by index, so a new value belongs at the end; one put
    // in the middle would shift the rest.
    const json values = json::parse(
        R"([true, 1, 1.5, "1.5", null, 0, false, 4294967295, 4294967296, -1, 2.5, 1.0, 1e300, -0.0])");
    // The readers take a pointer, and a null pointer gives no value just as a wrong type does.
    auto at = [&](size_t i) { return &values[i]; };
    EXPECT_EQ(parseFiniteNumber(at(0)), std::nullopt);
    EXPECT_EQ(parseFiniteNumber(at(1)), 1.0);
    EXPECT_EQ(parseFiniteNumber(at(2)), 1.5);
    EXPECT_EQ(parseFiniteNumber(at(3)), std::nullopt);
    EXPECT_EQ(parseFiniteNumber(at(4)), std::nullopt);
    EXPECT_EQ(parseFiniteNumber(nullptr), std::nullopt);

    EXPECT_EQ(parseBool(at(0)), true);
    EXPECT_EQ(parseBool(at(6)), false);
    EXPECT_EQ(parseBool(at(1)), std::nullopt);
    EXPECT_EQ(parseBool(at(5)), std::nullopt);
    EXPECT_EQ(parseBool(at(3)), std::nullopt);
    EXPECT_EQ(parseBool(nullptr), std::nullopt);

    // 4294967295 is the largest 32-bit unsigned value and is accepted; one more is refused instead
    // of wrapping to 0.
    EXPECT_EQ(parseDisplayId(at(7)), 4294967295u);
    EXPECT_EQ(parseDisplayId(at(8)), std::nullopt);
    EXPECT_EQ(parseDisplayId(at(9)), std::nullopt);
    EXPECT_EQ(parseDisplayId(at(10)), std::nullopt);
    // The value counts, not the spelling: 1.0 is a floating-point number in JSON but whole, so it
    // is a valid id. In the same way -0.0 reads as 0.
    EXPECT_EQ(parseDisplayId(at(11)), 1u);
    EXPECT_EQ(parseDisplayId(at(12)), std::nullopt);
    EXPECT_EQ(parseDisplayId(at(13)), 0u);
    EXPECT_EQ(parseDisplayId(at(0)), std::nullopt);

    // Non-finite doubles cannot come from JSON text, but values built in code can hold them.
    const json nan = std::numeric_limits<double>::quiet_NaN();
    const json inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(parseFiniteNumber(&nan), std::nullopt);
    EXPECT_EQ(parseFiniteNumber(&inf), std::nullopt);
    EXPECT_EQ(parseDisplayId(&inf), std::nullopt);
}

// Converting a double outside the integer's range is undefined behaviour in C++, so the range has
// to be checked while the value is still a double.
TEST(JSONConvert, ExactIntegerChecksRangeBeforeConverting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t lo = std::numeric_limits<int64_t>::min(),
                  hi = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(JSONConvert::exactInteger(nan, lo, hi), std::nullopt);
    EXPECT_EQ(JSONConvert::exactInteger(1e300, lo, hi), std::nullopt);
    EXPECT_EQ(JSONConvert::exactInteger(-1e300, lo, hi), std::nullopt);
    // This is 2^63, one more than the int64_t maximum. That maximum has no exact double and rounds
    // up to 2^63, so a plain comparison with the converted limit would let this value through. The
    // lower limit, -2^63, is exact and therefore accepted.
    EXPECT_EQ(JSONConvert::exactInteger(9223372036854775808.0, lo, hi), std::nullopt);
    EXPECT_EQ(JSONConvert::exactInteger(-9223372036854775808.0, lo, hi), lo);
    EXPECT_EQ(JSONConvert::exactInteger(-0.0, 0, 3), 0);
    EXPECT_EQ(JSONConvert::exactInteger(3.0, 1, 3), 3);
    EXPECT_EQ(JSONConvert::exactInteger(2.5, 1, 3), std::nullopt);
    EXPECT_EQ(JSONConvert::exactInteger(4.0, 1, 3), std::nullopt);
}

TEST(SubtitleConfig, FieldRules) {
    struct Case {
        const char* text;
        std::optional<double> fontScale;
        std::optional<int64_t> maxLines;
        std::optional<double> opacity;
    };
    // An empty expectation means that the field must be unset. The 23-digit maxLines does not fit
    // a 64-bit integer, so the JSON library holds it as a double and it takes the same path as
    // 1e300.
    const Case cases[] = {
        {R"({"fontScale": true})", {}, {}, {}},
        {R"({"fontScale": "1.2"})", {}, {}, {}},
        {R"({"fontScale": 1.25})", 1.25, {}, {}},
        {R"({"fontScale": 0.5})", 0.8, {}, {}},
        {R"({"fontScale": 2})", 1.6, {}, {}},
        {R"({"fontScale": 0})", {}, {}, {}},
        {R"({"fontScale": -1})", {}, {}, {}},
        {R"({"maxLines": 3.0})", {}, 3, {}},
        {R"({"maxLines": 2})", {}, 2, {}},
        {R"({"maxLines": 2.5})", {}, {}, {}},
        {R"({"maxLines": 0})", {}, {}, {}},
        {R"({"maxLines": 4})", {}, {}, {}},
        {R"({"maxLines": -1})", {}, {}, {}},
        {R"({"maxLines": 1e300})", {}, {}, {}},
        {R"({"maxLines": 99999999999999999999999})", {}, {}, {}},
        {R"({"maxLines": true})", {}, {}, {}},
        {R"({"backdropOpacity": -5})", {}, {}, 0.2},
        {R"({"backdropOpacity": 0.9})", {}, {}, 0.85},
        {R"({"backdropOpacity": 0.333})", {}, {}, 0.33},
        {R"({"backdropOpacity": 0.456})", {}, {}, 0.46},
        {R"({"backdropOpacity": false})", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = read(c.text);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->fontScale, c.fontScale);
        EXPECT_EQ(config->maxLines, c.maxLines);
        // Rounding to hundredths can leave the last bits different from the literal, so opacity is
        // compared with a small tolerance. That comparison needs plain doubles, hence the branch
        // on whether a value is expected.
        if (c.opacity) {
            ASSERT_TRUE(config->backdropOpacity.has_value());
            EXPECT_DOUBLE_EQ(*config->backdropOpacity, *c.opacity);
        } else {
            EXPECT_EQ(config->backdropOpacity, std::nullopt);
        }
    }
}

TEST(SubtitleConfig, WordsBooleansAndDisplay) {
    // Only an object can be a configuration. An empty object is valid and equals the default one,
    // whereas other JSON types give no configuration at all.
    EXPECT_EQ(read("[]"), std::nullopt);
    EXPECT_EQ(read("5"), std::nullopt);
    EXPECT_EQ(read("null"), std::nullopt);

    const auto empty = read("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, SubtitleConfig());
    EXPECT_FALSE(empty->preview);

    // preview is a plain boolean that falls back to false, unlike the optional fields, which
    // become unset when their value is unusable.
    EXPECT_EQ(read(R"({"preview": 1})")->preview, false);
    EXPECT_EQ(read(R"({"preview": true})")->preview, true);
    EXPECT_EQ(read(R"({"alignment": "Left"})")->alignment, std::nullopt);
    EXPECT_EQ(read(R"({"alignment": "center"})")->alignment, SubtitleAlignment::center);
    EXPECT_EQ(read(R"({"alignment": 1})")->alignment, std::nullopt);
    EXPECT_EQ(read(R"({"width": "wide"})")->width, SubtitleWidth::wide);
    EXPECT_EQ(read(R"({"width": "WIDE"})")->width, std::nullopt);
    // The number 1 is no boolean, so locked stays unset, while backdrop from the same object is
    // still read. An explicit false also stays distinct from unset.
    EXPECT_EQ(read(R"({"backdrop": false, "locked": 1})")->backdrop, false);
    EXPECT_EQ(read(R"({"backdrop": false, "locked": 1})")->locked, std::nullopt);
    EXPECT_EQ(read(R"({"preferredDisplayId": 4294967295})")->preferredDisplayId, 4294967295u);
    for (const char* bad : {"4294967296", "-1", "2.5", "true", "\"3\""}) {
        const std::string text = std::string(R"({"preferredDisplayId": )") + bad + "}";
        EXPECT_EQ(read(text.c_str())->preferredDisplayId, std::nullopt) << bad;
    }
    // A placement of the wrong type is absent, but an empty object gives a placement that is
    // present and has no entries.
    EXPECT_EQ(read(R"({"placement": 5})")->placement, std::nullopt);
    EXPECT_EQ(read(R"({"placement": {}})")->placement, SubtitlePlacement{});
}

// The constructor applies the limits too, so values set in code cannot bypass them. The third,
// fifth and seventh arguments are the font scale, the line count and the opacity. NaN turns into
// the lower bound, 0.8 or 0.2, since it has no nearest bound of its own.
TEST(SubtitleConfig, MemberwiseInitializerSanitizes) {
    const SubtitleConfig c({}, {}, 0.1, {}, 5, {}, 0.456, {}, false, {});
    EXPECT_EQ(c.fontScale, 0.8);
    EXPECT_EQ(c.maxLines, std::nullopt);
    EXPECT_DOUBLE_EQ(*c.backdropOpacity, 0.46);
    const SubtitleConfig d({}, {}, std::nan(""), {}, 3, {}, std::nan(""), {}, true, {});
    EXPECT_EQ(d.fontScale, 0.8);
    EXPECT_EQ(d.maxLines, 3);
    EXPECT_EQ(d.backdropOpacity, 0.2);
    EXPECT_EQ(SubtitleConfig::clampFontScale(1.7), 1.6);
}

TEST(SubtitlePosition, SanitizesEachCoordinate) {
    EXPECT_EQ(SubtitlePosition(1.7, -3), SubtitlePosition(1, 0));
    const SubtitlePosition p(std::nan(""), 0.5);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0.5);
    // Infinity does not count as a very large number: it becomes 0 like NaN, whereas the finite
    // 1.7 above is clamped to 1.
    EXPECT_EQ(SubtitlePosition(INFINITY, -INFINITY), SubtitlePosition(0, 0));
}

TEST(SubtitlePlacement, ReadsPositionsKeepingLastOccurrence) {
    // Display 2 appears twice, and the later entry replaces the earlier one.
    json placement = {{"positions", positionsJSON({{2, 0.1, 0.1}, {3, 0.5, 0.5}, {2, 0.9, 0.9}})}};
    auto p = SubtitlePlacement::fromJSON(placement);
    ASSERT_EQ(p.positions.size(), 2u);
    EXPECT_EQ(p.positions.at(2), SubtitlePosition(0.9, 0.9));
    EXPECT_EQ(p.positions.at(3), SubtitlePosition(0.5, 0.5));
    EXPECT_EQ(p.lastDisplayId, std::nullopt);

    // Bad entries are skipped; coordinates are clamped; lastDisplayId stands on its own.
    placement = {{"positions", positionsJSON({{true, 0.5, 0.5}, {4, "0.5", 0.5}, {5, 5, -2}})},
                 {"lastDisplayId", 9}};
    // A bare number and an entry without y join the boolean id and the string coordinate as
    // unusable entries. Only display 5 is left, with (5, -2) clamped to (1, 0).
    placement["positions"].push_back(7);
    placement["positions"].push_back({{"displayId", 6}, {"x", 0.5}});
    p = SubtitlePlacement::fromJSON(placement);
    ASSERT_EQ(p.positions.size(), 1u);
    EXPECT_EQ(p.positions.at(5), SubtitlePosition(1, 0));
    EXPECT_EQ(p.lastDisplayId, 9u);

    // Unlike the configuration, a placement of the wrong shape reads as an empty one, so callers
    // always get a usable value.
    EXPECT_EQ(SubtitlePlacement::fromJSON(json::parse(R"({"positions": 3})")), SubtitlePlacement{});
    EXPECT_EQ(SubtitlePlacement::fromJSON(json::parse("[1,2]")), SubtitlePlacement{});
}

// When reading, the limit follows the order in the list and not the size of the ids: of 17 entries
// the first is dropped.
TEST(SubtitlePlacement, ReadingKeepsTheLastSixteenCollected) {
    json list = json::array();
    for (int id = 1; id <= 17; ++id) list.push_back({{"displayId", id}, {"x", 0.1}, {"y", 0.2}});
    auto p = SubtitlePlacement::fromJSON({{"positions", list}});
    EXPECT_EQ(p.positions.size(), 16u);
    EXPECT_FALSE(p.positions.contains(1));
    EXPECT_TRUE(p.positions.contains(17));

    // A repeat of display 1 at the end moves it behind the others, so display 2 drops instead.
    list.push_back({{"displayId", 1}, {"x", 0.3}, {"y", 0.3}});
    p = SubtitlePlacement::fromJSON({{"positions", list}});
    EXPECT_EQ(p.positions.size(), 16u);
    EXPECT_FALSE(p.positions.contains(2));
    EXPECT_EQ(p.positions.at(1), SubtitlePosition(0.3, 0.3));
}

// When recording, the display with the smallest id makes room, but never the one just recorded.
// Display 5 joining 100 to 115 is itself the smallest, so 100 goes instead. Recording a display
// that already has an entry overwrites it and evicts none.
TEST(SubtitlePlacement, RecordEvictsSmallestOtherDisplay) {
    auto p = fullPlacement(1);
    p.record(17, SubtitlePosition(0.2, 0.3));
    EXPECT_EQ(p.positions.size(), 16u);
    EXPECT_FALSE(p.positions.contains(1));
    EXPECT_EQ(p.positions.at(17), SubtitlePosition(0.2, 0.3));
    EXPECT_EQ(p.lastDisplayId, 17u);

    p = fullPlacement(1);
    p.record(1, SubtitlePosition(0.9, 0.9));
    EXPECT_EQ(p.positions.size(), 16u);
    EXPECT_EQ(p.positions.at(1), SubtitlePosition(0.9, 0.9));
    EXPECT_TRUE(p.positions.contains(16));

    p = fullPlacement(100);
    p.record(5, SubtitlePosition(0, 0));
    EXPECT_TRUE(p.positions.contains(5));
    EXPECT_FALSE(p.positions.contains(100));
    EXPECT_TRUE(p.positions.contains(101));
}

TEST(SubtitlePlacement, ResetRemovesEntryAndSetsLastDisplay) {
    SubtitlePlacement p;
    p.record(7, SubtitlePosition(0.1, 0.1));
    p.record(9, SubtitlePosition(0.2, 0.2));
    // The last display was 9, yet resetting 7 with false clears it. With true, the display being
    // reset becomes the last one, even if it had no entry, as with 3 below.
    p.reset(7, false);
    EXPECT_FALSE(p.positions.contains(7));
    EXPECT_EQ(p.lastDisplayId, std::nullopt);
    p.reset(3, true);
    EXPECT_EQ(p.lastDisplayId, 3u);
    EXPECT_EQ(p.positions.size(), 1u);
}

TEST(SubtitleEnumerations, WordsAndDerivedValues) {
    EXPECT_FALSE(showsSubtitles(CaptionSurface::island));
    EXPECT_TRUE(showsIsland(CaptionSurface::island));
    EXPECT_FALSE(showsIsland(CaptionSurface::subtitles));
    EXPECT_TRUE(showsSubtitles(CaptionSurface::subtitles));
    EXPECT_TRUE(showsIsland(CaptionSurface::both) && showsSubtitles(CaptionSurface::both));
    // Writing a value out and reading it back must give the same value for each case, so stored
    // settings survive a round trip.
    for (const auto s : allCases<CaptionSurface>()) EXPECT_EQ(captionSurface(rawValue(s)), s);
    for (const auto a : allCases<SubtitleAlignment>()) EXPECT_EQ(subtitleAlignment(rawValue(a)), a);
    for (const auto w : allCases<SubtitleWidth>()) EXPECT_EQ(subtitleWidth(rawValue(w)), w);
    EXPECT_EQ(captionSurface("Both"), std::nullopt);
    // next goes round in a cycle: left, center, right and then left again.
    EXPECT_EQ(next(SubtitleAlignment::right), SubtitleAlignment::left);
    EXPECT_EQ(next(SubtitleAlignment::left), SubtitleAlignment::center);
    EXPECT_EQ(next(SubtitleAlignment::center), SubtitleAlignment::right);
    EXPECT_EQ(label(SubtitleAlignment::left), "左对齐");
    EXPECT_EQ(label(SubtitleAlignment::center), "居中");
    EXPECT_EQ(fraction(SubtitleWidth::narrow), 0.45);
    EXPECT_EQ(fraction(SubtitleWidth::standard), 0.6);
    EXPECT_EQ(fraction(SubtitleWidth::wide), 0.8);
}
