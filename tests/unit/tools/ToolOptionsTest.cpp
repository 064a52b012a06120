/*
 * Feeds command lines to the option parsers of the capture, echo, AEC and island demo tools and
 * checks which alternative of the returned variant comes back: the parsed options or BadArgs. The
 * tests are mostly tables of word lists beginning with the command word, where a row states only
 * what differs from the defaults. They separate a number that cannot be read, which usually gives
 * the default, from one that reads but lies out of range, which is refused or clamped depending on
 * the option. They also fix what happens when an option is repeated, comes last without a value,
 * or is followed by another option.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "helper/session/Usage.h"
#include "helper/tools/ToolOptions.h"

using namespace ovra;
using namespace ovra::ToolOptions;

namespace {

// Lets a table row or a braced list serve as a command line. The command word stays in front, as
// in the rows.
Arguments argv(std::vector<std::string> words) {
    return Arguments(words);
}

// The initial values are the parser's own defaults, so a row that stops after `bad` also checks
// them. For a bad row the remaining fields are not looked at.
struct CaptureCase {
    std::vector<std::string> args;
    bool bad;
    CaptureSource source = CaptureSource::mic;
    double seconds = 3;
    std::vector<int32_t> pids = {};
    bool aec = false;
};

TEST(ToolOptionsTest, CaptureOptionsAndBadValues) {
    // Seconds may go up to and including 86400. "1e999" overflows and is refused like "inf",
    // whereas "abc" and " 5" are unreadable and give 3. Among the pids, "abc", "+-5" and the
    // occurrence without a value are dropped, as are 99999999999 and 2147483648, the latter one
    // above the largest int32_t. That leaves 12, -7 and 5 in the order given, and a bad pid does
    // not refuse the whole command.
    const std::vector<CaptureCase> cases = {
        {{"capture", "--source", "mic", "--out", "f.wav"}, false},
        {{"capture", "--source", "microphone", "--out", "f.wav"}, false},
        {{"capture", "--source", "system", "--out", "f.wav"}, false, CaptureSource::system},
        {{"capture", "--source", "dual", "--out", "f.wav"}, true},
        {{"capture", "--source", "both", "--out", "f.wav"}, true},
        {{"capture", "--source", "Mic", "--out", "f.wav"}, true},
        {{"capture", "--out", "f.wav"}, true},
        {{"capture", "--source", "--out", "f.wav"}, true},
        {{"capture", "--source", "mic"}, true},
        {{"capture", "--source", "mic", "--out"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--out"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "5"},
         false,
         CaptureSource::mic,
         5},
        // Absent, unreadable, last without a value, or repeated with an empty last: the default.
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds"}, false},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "abc"}, false},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", " 5"}, false},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "5", "--seconds"}, false},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "0x10"},
         false,
         CaptureSource::mic,
         16},
        // Nothing may record with these.
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "-1"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "nan"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "inf"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "1e999"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "86401"}, true},
        {{"capture", "--source", "mic", "--out", "f.wav", "--seconds", "86400"},
         false,
         CaptureSource::mic,
         86400},
        {{"capture",
          "--source",
          "system",
          "--out",
          "f.wav",
          "--exclude-pid",
          "12",
          "--exclude-pid",
          "abc",
          "--exclude-pid",
          "99999999999",
          "--exclude-pid",
          "-7",
          "--exclude-pid",
          "--exclude-pid",
          "+5",
          "--exclude-pid",
          "+-5",
          "--exclude-pid",
          "2147483648"},
         false,
         CaptureSource::system,
         3,
         {12, -7, 5}},
        // A presence flag keeps a word after it as its value, even "false".
        {{"capture", "--source", "mic", "--out", "f.wav", "--aec", "false"},
         false,
         CaptureSource::mic,
         3,
         {},
         true},
        {{"capture", "--aec", "--source", "mic", "--out", "f.wav"},
         false,
         CaptureSource::mic,
         3,
         {},
         true},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.args) text += a + " ";
        // The joined words name the failing row, since the assertions below show only the values.
        SCOPED_TRACE(text);
        const auto parsed = capture(argv(c.args));
        // A fatal assertion, because std::get below would throw on the wrong alternative.
        ASSERT_EQ(std::holds_alternative<BadArgs>(parsed), c.bad);
        if (c.bad) continue;
        const auto& o = std::get<Capture>(parsed);
        EXPECT_EQ(o.source, c.source);
        EXPECT_EQ(o.out, "f.wav");
        EXPECT_EQ(o.seconds, c.seconds);
        EXPECT_EQ(o.excludePids, c.pids);
        EXPECT_EQ(o.echoCancellation, c.aec);
    }
}

TEST(ToolOptionsTest, CaptureDevice) {
    const auto o = std::get<Capture>(
        capture(argv({"capture", "--source", "mic", "--out", "f.wav", "--device", "usb_mic"})));
    EXPECT_EQ(o.device, "usb_mic");
    // A device option without a value counts as no device given, unlike `--source` and `--out`,
    // whose missing value refuses the command.
    const auto none =
        std::get<Capture>(capture(argv({"capture", "--source", "mic", "--out", "f", "--device"})));
    EXPECT_FALSE(none.device);
}

TEST(ToolOptionsTest, EchoSeconds) {
    // An absent number stands for BadArgs. "-2" and "-inf" start with a single dash and are still
    // read as values, then refused. "1e300" is finite, so its refusal shows an upper bound besides
    // the check for infinity.
    const std::vector<std::pair<std::vector<std::string>, std::optional<double>>> cases = {
        {{"selftest-echo"}, 6},
        {{"selftest-echo", "--seconds", "2"}, 2},
        {{"selftest-echo", "--seconds", "two"}, 6},
        {{"selftest-echo", "--seconds"}, 6},
        {{"selftest-echo", "--seconds", "-2"}, std::nullopt},
        {{"selftest-echo", "--seconds", "NaN"}, std::nullopt},
        {{"selftest-echo", "--seconds", "-inf"}, std::nullopt},
        {{"selftest-echo", "--seconds", "1e300"}, std::nullopt},
    };
    for (const auto& [args, seconds] : cases) {
        // A row with fewer than three words has no value to show; indexing it would read past the
        // end.
        SCOPED_TRACE(args.size() > 2 ? args[2] : "none");
        const auto parsed = echo(argv(args));
        ASSERT_EQ(std::holds_alternative<BadArgs>(parsed), !seconds);
        if (seconds) {
            EXPECT_EQ(std::get<Echo>(parsed).seconds, *seconds);
        }
    }
}

TEST(ToolOptionsTest, AECVolumeAndTrials) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int64_t> trials;  // absent: bad_args
        float volume = 0.5f;
        bool skip = false;
    };
    // Trials lose their fraction and are clamped to 1 through 10: 1.9 gives 1 and 25 gives 10. The
    // value must first fit an int64_t, whose limit is about 9.2e18, so -1e18 is clamped to 1 but
    // -1e19 is refused. Volume is clamped to 0 through 1 and never refused in these rows; NaN of
    // either sign gives 1, while unreadable text gives the default of 0.5.
    const std::vector<Case> cases = {
        {{"selftest-aec"}, 3},
        {{"selftest-aec", "--trials", "0"}, 1},
        {{"selftest-aec", "--trials", "-4"}, 1},
        {{"selftest-aec", "--trials", "1.9"}, 1},
        {{"selftest-aec", "--trials", "25"}, 10},
        {{"selftest-aec", "--trials", "x"}, 3},
        {{"selftest-aec", "--trials", "-1e18"}, 1},
        {{"selftest-aec", "--trials", "1e19"}, std::nullopt},
        {{"selftest-aec", "--trials", "-1e19"}, std::nullopt},
        {{"selftest-aec", "--trials", "nan"}, std::nullopt},
        {{"selftest-aec", "--trials", "inf"}, std::nullopt},
        {{"selftest-aec", "--volume", "7"}, 3, 1.0f},
        {{"selftest-aec", "--volume", "-3"}, 3, 0.0f},
        {{"selftest-aec", "--volume", "nan"}, 3, 1.0f},
        {{"selftest-aec", "--volume", "-nan"}, 3, 1.0f},
        {{"selftest-aec", "--volume", "-inf"}, 3, 0.0f},
        {{"selftest-aec", "--volume", "loud"}, 3, 0.5f},
        {{"selftest-aec", "--volume", "0.25"}, 3, 0.25f},
        {{"selftest-aec", "--skip-foreign", "no"}, 3, 0.5f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args[2] : "none");
        const auto parsed = aec(argv(c.args));
        ASSERT_EQ(std::holds_alternative<BadArgs>(parsed), !c.trials);
        if (!c.trials) continue;
        const auto& o = std::get<AEC>(parsed);
        EXPECT_EQ(o.trials, *c.trials);
        // Exact comparison holds because 0, 0.25, 0.5 and 1 have exact float values.
        EXPECT_EQ(o.volume, c.volume);
        EXPECT_EQ(o.skipForeign, c.skip);
    }
}

TEST(ToolOptionsTest, IslandDemoOptionsAndBadValues) {
    using O = IslandDemoOptions;
    // The expected value is a whole options struct, so a row names the fields its words change and
    // the rest keep their defaults.
    struct Case {
        std::vector<std::string> args;
        std::optional<O> options;  // absent: bad_args
    };
    // A missing value gives the default for `--display`, `--meeting` and `--subtitle-lines`, but
    // `--surface` without one is refused, also when an earlier `--surface both` was valid. Words
    // from a fixed set must match exactly: "Source" with a capital is refused. `--subtitle-lines`
    // is stricter than the other numbers: it takes whole numbers, with 1 and 3 accepted and 0 and
    // 4 refused, and unreadable text such as "two" or "2.0" is refused instead of giving the
    // default.
    const std::vector<Case> cases = {
        {{"island-demo"}, O{}},
        {{"island-demo", "--seconds", "3"}, O{.seconds = 3}},
        {{"island-demo", "--seconds", "soon"}, O{}},
        {{"island-demo", "--seconds"}, O{}},
        {{"island-demo", "--seconds", "0"}, O{.seconds = 0}},
        {{"island-demo", "--seconds", "-1"}, std::nullopt},
        {{"island-demo", "--seconds", "nan"}, std::nullopt},
        {{"island-demo", "--seconds", "inf"}, std::nullopt},
        {{"island-demo", "--seconds", "86401"}, std::nullopt},
        // Presence flags, each with a word after it that they keep as their value.
        {{"island-demo", "--open", "no", "--click-through", "--backdrop", "--locked", "--preview",
          "--bar"},
         O{.open = true,
           .clickThrough = true,
           .backdrop = true,
           .locked = true,
           .preview = true,
           .bar = true}},
        // Numbers pass through; the configuration clamps them.
        {{"island-demo", "--font-scale", "9", "--subtitle-font-scale", "0.1", "--backdrop-opacity",
          "2"},
         O{.fontScale = 9, .subtitleFontScale = 0.1, .backdropOpacity = 2}},
        {{"island-demo", "--font-scale", "big"}, O{}},
        {{"island-demo", "--display", "source"}, O{.display = IslandDisplay::source}},
        {{"island-demo", "--display"}, O{}},
        {{"island-demo", "--display", "Source"}, std::nullopt},
        {{"island-demo", "--surface", "both"}, O{.surface = CaptionSurface::both}},
        {{"island-demo", "--surface", "subtitles"}, O{.surface = CaptionSurface::subtitles}},
        {{"island-demo", "--surface"}, std::nullopt},
        {{"island-demo", "--surface", "--open"}, std::nullopt},
        {{"island-demo", "--surface", "both", "--surface"}, std::nullopt},
        {{"island-demo", "--surface", "bar"}, std::nullopt},
        {{"island-demo", "--subtitle-align", "right", "--subtitle-width", "narrow"},
         O{.subtitleAlignment = SubtitleAlignment::right, .subtitleWidth = SubtitleWidth::narrow}},
        {{"island-demo", "--subtitle-align", "middle"}, std::nullopt},
        {{"island-demo", "--subtitle-width", "huge"}, std::nullopt},
        {{"island-demo", "--subtitle-lines", "3"}, O{.subtitleMaxLines = 3}},
        {{"island-demo", "--subtitle-lines", "1"}, O{.subtitleMaxLines = 1}},
        {{"island-demo", "--subtitle-lines"}, O{}},
        {{"island-demo", "--subtitle-lines", "0"}, std::nullopt},
        {{"island-demo", "--subtitle-lines", "4"}, std::nullopt},
        {{"island-demo", "--subtitle-lines", "2.0"}, std::nullopt},
        {{"island-demo", "--subtitle-lines", "two"}, std::nullopt},
        {{"island-demo", "--subtitle-lines", "99999999999"}, std::nullopt},
        {{"island-demo", "--meeting", "locked"}, O{.meeting = MeetingMicrophone::locked}},
        {{"island-demo", "--meeting", "requested"}, O{.meeting = MeetingMicrophone::requested}},
        {{"island-demo", "--meeting"}, O{}},
        {{"island-demo", "--meeting", "muted"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.args) text += a + " ";
        SCOPED_TRACE(text);
        const auto parsed = islandDemo(argv(c.args));
        ASSERT_EQ(std::holds_alternative<BadArgs>(parsed), !c.options);
        if (c.options) {
            // Comparing the whole struct also catches an option that changes a field it should
            // leave alone.
            EXPECT_EQ(std::get<IslandDemoOptions>(parsed), *c.options);
        }
    }
}

TEST(ToolOptionsTest, BadArgsReportCarriesTheUsageText) {
    const auto report = badArgsReport();
    // The size check keeps other keys out of the report, so a caller gets the error code and the
    // usage text alone.
    EXPECT_EQ(report.size(), 2u);
    EXPECT_EQ(report["error"], "bad_args");
    EXPECT_EQ(report["detail"], std::string(usage));
}

}  // namespace
