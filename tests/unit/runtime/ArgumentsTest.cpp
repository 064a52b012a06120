/*
 * Checks how a command line is split into positional words and options, how a single option value
 * is looked up, and the exact shape of the usage text. Arguments collects the values of a repeated
 * key in order, and value then looks only at the last of them.
 */
#include <gtest/gtest.h>

#include "helper/session/Usage.h"
#include "runtime/Arguments.h"

using namespace ovra;

// A key followed by another key, or by nothing, gets an empty value, so "--socket --open" yields
// two empty options.
TEST(Arguments, Table) {
    using V = std::vector<std::string>;
    struct Case {
        V argv;
        V positional;
        std::map<std::string, V> options;
    };
    const std::vector<Case> cases = {
        {{"capture", "--source", "mic", "--seconds", "3"},
         {"capture"},
         {{"source", {"mic"}}, {"seconds", {"3"}}}},
        {{"--socket", "--open"}, {}, {{"socket", {""}}, {"open", {""}}}},
        {{"--exclude-pid", "1", "--exclude-pid", "2"}, {}, {{"exclude-pid", {"1", "2"}}}},
        // An empty argument after a key is its value and is read again as a word.
        {{"--device", "", "list-devices"}, {"", "list-devices"}, {{"device", {""}}}},
        {{"--"}, {}, {{"", {""}}}},
        {{"-x", "word"}, {"-x", "word"}, {}},
        {{"--aec"}, {}, {{"aec", {""}}}},
    };
    for (const auto& c : cases) {
        const Arguments a(c.argv);
        EXPECT_EQ(a.positional, c.positional) << c.argv.size();
        EXPECT_EQ(a.options, c.options);
    }
}

TEST(Arguments, ValueIsLastOnlyWhenNotEmpty) {
    EXPECT_EQ(Arguments({"--seconds", "3", "--seconds", "5"}).value("seconds"), "5");
    // The last value is empty, and the earlier 3 is not used in its place.
    EXPECT_EQ(Arguments({"--seconds", "3", "--seconds"}).value("seconds"), std::nullopt);
    EXPECT_EQ(Arguments({"--socket", "--other"}).value("socket"), std::nullopt);
    EXPECT_EQ(Arguments({"list"}).value("socket"), std::nullopt);
}

TEST(Usage, ExactText) {
    // Any edit to the usage text changes this length, so the number has to be updated with it.
    ASSERT_EQ(usage.size(), 917u);
    std::vector<std::string> lines;
    size_t start = 0;
    // Runs one step past the last character so that the final line, which has no newline after it,
    // is stored too; the size test comes first to avoid reading there.
    for (size_t i = 0; i <= usage.size(); ++i) {
        if (i == usage.size() || usage[i] == '\n') {
            lines.emplace_back(usage.substr(start, i - start));
            start = i + 1;
        }
    }
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "usage:");
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(lines[i].rfind("  OvraDavazAzuzed ", 0), 0u) << i;
    for (int i = 7; i <= 9; ++i) {
        EXPECT_EQ(lines[i].find_first_not_of(' '), 30u) << i;
        EXPECT_EQ(lines[i][30], '[');
    }
    EXPECT_EQ(lines[1],
              "  OvraDavazAzuzed --socket <path>          connect to Electron's Unix socket (see "
              "PROTOCOL.md)");
    EXPECT_EQ(lines[9], std::string(30, ' ') +
                            "[--backdrop-opacity 0.45] [--meeting on|off|locked|requested]");
    EXPECT_NE(usage.back(), '\n');
}
