#include <gtest/gtest.h>

#include "core/ScreenQRPayloads.h"

using namespace ovra;

namespace {

std::string repeated(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(ScreenQRPayloads, NormalizeCases) {
    using V = std::vector<std::string>;
    const std::string a2048(2048, 'a');
    const std::string b2049(2049, 'b');
    const std::string e2048 = repeated("é", 2048);  // 2048 characters of two bytes each
    // Each case: input, expected output.
    const std::vector<std::pair<V, V>> cases = {
        {{"", " \n\t", "\x07"}, {}},
        {{"  https://x.example/a  ",
          "https://x.example/\x07"
          "a"},
         {"https://x.example/a"}},
        {{"ab\u200Bc", "abc"}, {"abc"}},  // a format character (Cf) is removed
        {{b2049, a2048}, {a2048}},
        {{e2048}, {e2048}},
        // A composed and a decomposed accent read the same: only the first stays.
        {{"caf\u00e9", "cafe\u0301"}, {"caf\u00e9"}},
        {{"x\xff"}, {"x\xEF\xBF\xBD"}},  // malformed bytes never reach the JSON writer
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {{"1", "1", "2", "", "3", "4", "5", "6", "7", "8", "9"},
         {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ScreenQRPayloads::normalize(input), expected)
            << ::testing::PrintToString(input).substr(0, 80);
    }
}

TEST(ScreenQRPayloads, LengthCountsUserPerceivedCharacters) {
    const std::string flag = "\U0001F1EF\U0001F1F5";  // two scalars, one character
    const std::string flags = repeated(flag, 2048);
    EXPECT_EQ(ScreenQRPayloads::normalize({flags}), std::vector<std::string>{flags});
    EXPECT_TRUE(ScreenQRPayloads::normalize({flags + flag}).empty());
}
