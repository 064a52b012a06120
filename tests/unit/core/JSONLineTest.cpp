/*
 * Pins the exact text that JSON values are written as, since both key order and number format are
 * part of the result. Values that cannot be written all turn into one fixed error line, so a
 * caller gets valid JSON in either case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/JSONLine.h"

using namespace ovra;
using nlohmann::json;

TEST(JSONLine, ExactBytes) {
    struct Case {
        const char* name;
        json value;
        std::string expected;
    };
    // Whole doubles lose their fraction, and negative zero becomes plain 0. The largest unsigned
    // 64-bit value keeps every digit, which would not survive a detour through double.
    const std::vector<Case> cases = {
        {"keys sorted at every depth",
         {{"b", 1}, {"a", {{"z", true}, {"m", nullptr}}}, {"c", json::array({3, "x"})}},
         R"({"a":{"m":null,"z":true},"b":1,"c":[3,"x"]})"},
        {"slash unescaped, quotes and controls escaped",
         {{"p", "a/b\"c\\d\n\t\x01"}},
         "{\"p\":\"a/b\\\"c\\\\d\\n\\t\\u0001\"}"},
        {"UTF-8 as is", {{"t", "中文 caf\xc3\xa9"}}, "{\"t\":\"中文 café\"}"},
        {"whole doubles without fraction",
         {{"a", 1.0}, {"b", -120.0}, {"c", 0.5}, {"d", -0.0}},
         R"({"a":1,"b":-120,"c":0.5,"d":0})"},
        {"integers",
         {{"i", -7}, {"u", 18446744073709551615ull}},
         R"({"i":-7,"u":18446744073709551615})"},
        {"empty object", json::object(), "{}"},
        {"nested empty containers",
         {{"a", json::array()}, {"o", json::object()}},
         R"({"a":[],"o":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONLine::string(c.value), c.expected) << c.name;
}

TEST(JSONLine, UnwritableValuesGiveFallback) {
    const std::string fallback(JSONLine::fallback);
    // Pins the length, so an edit to the fallback text that changes its size is noticed.
    ASSERT_EQ(fallback.size(), 67u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One bad value at any depth is enough, as the infinity inside a nested array shows, and keys
    // are checked like strings. The whole line is replaced, not just the bad part.
    const std::vector<json> bad = {
        {{"level", nan}},
        {{"a", {{"deep", json::array({1, -inf})}}}},
        {{"s", "\xff\xfe"}},      // not UTF-8
        {{"s", "\xc0\xaf"}},      // overlong "/"
        {{"s", "\xed\xa0\x80"}},  // surrogate
        {{"\xe2\x82", 1}},        // truncated key
        {{"b", json::binary({1, 2})}},
    };
    for (const auto& v : bad) EXPECT_EQ(JSONLine::string(v), fallback);
    // The byte form must fall back in the same way as the string form.
    EXPECT_EQ(JSONLine::data({{"x", nan}}), Bytes(fallback.begin(), fallback.end()));
}
