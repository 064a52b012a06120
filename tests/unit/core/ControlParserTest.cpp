/*
 * Feeds request texts to the control parser and compares the typed command, or the code and
 * message of the refusal. The parser tests go through parseText, which hands over raw bytes;
 * parseCommand serializes a JSON value first, and refusal turns the thrown error into a pair that
 * can be compared. Refusals fall into three codes: bad_json for a payload that is no readable
 * object, bad_command for missing or unusable fields, and unknown_command for an unlisted word.
 * Many optional fields of the wrong type fall back to a default instead, and the tables pin down
 * which do.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ControlParser.h"
#include "core/JSONLine.h"

using namespace ovra;
using nlohmann::json;
using namespace std::string_literals;

namespace {

// The length is passed along with the pointer, so a NUL inside the text reaches the parser instead
// of ending it.
ControlRequest parseText(const std::string& text) {
    return ControlParser::parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Drops the request id, and dump() throws on invalid UTF-8, so tests of ids or broken bytes call
// parseText directly.
ControlCommand parseCommand(const json& request) {
    return parseText(request.dump()).command;
}

// The code and message of a refused request; fails the test when it is accepted.
std::pair<std::string, std::string> refusal(const std::string& text) {
    // Catches the parser's own error type only; any other exception escapes and fails the test.
    try {
        parseText(text);
    } catch (const ControlParseError& e) {
        return {e.code(), e.message()};
    }
    // The failure does not stop the test, and the empty pair then fails the caller's comparison
    // too. The text is cut because some inputs run to many thousands of characters.
    ADD_FAILURE() << "accepted: " << text.substr(0, 200);
    return {};
}

// nested(2) gives [[1]], so depth counts the arrays and leaves out any object wrapped around them.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(ControlParser, BadJSONTable) {
    const std::string notObject = "control payload is not a JSON object";
    // Broken syntax and valid JSON that is not an object get the same answer. The last case gives
    // its length, 14 + 1 + 7 = 22 bytes, because a plain C string would end at the NUL and leave a
    // valid ping. The 100000 brackets have to be refused without running out of stack.
    const std::vector<std::string> cases = {
        "",
        "   ",
        "[]",
        "[{\"cmd\":\"ping\"}]",
        "5",
        "\"ping\"",
        "null",
        "true",
        "{\"cmd\":\"ping\"",
        "{\"cmd\":'ping'}",
        "{\"cmd\":\"ping\"} x",
        "{\"cmd\":\"p\xff\"}",                           // invalid UTF-8
        "{\"cmd\":\"ping\",\"x\":1e400}",                // a number past any double
        "{\"cmd\":\"ping\",\"x\":" + nested(512) + "}",  // 513 levels with the object
        nested(100000),
        std::string("{\"cmd\":\"ping\"}\0{\"x\":1}", 22),  // nothing may follow a NUL
    };
    for (const auto& text : cases) {
        EXPECT_EQ(refusal(text), std::make_pair(std::string("bad_json"), notObject))
            << text.substr(0, 60);
    }
}

TEST(ControlParser, NestingUpTo512LevelsAndBracketsInStringsAreAccepted) {
    // The object is one level and the arrays are 511, which lands exactly on the limit of 512.
    EXPECT_TRUE(parseText("{\"cmd\":\"ping\",\"x\":" + nested(511) + "}")
                    .command.is<ControlCommand::Ping>());
    // Brackets inside a string are not nesting. The escaped quote between the two runs must not
    // end the string, or the second 5000 would count as levels.
    const std::string brackets(5000, '[');
    EXPECT_TRUE(parseText("{\"cmd\":\"ping\",\"s\":\"" + brackets + "\\\"" + brackets + "\"}")
                    .command.is<ControlCommand::Ping>());
}

TEST(ControlParser, CommandWordErrors) {
    using P = std::pair<std::string, std::string>;
    // An absent field and one of the wrong type are reported alike, whether number, null or array.
    EXPECT_EQ(refusal(R"({})"), P("bad_command", "missing string field 'cmd'"));
    EXPECT_EQ(refusal(R"({"cmd":5})"), P("bad_command", "missing string field 'cmd'"));
    EXPECT_EQ(refusal(R"({"cmd":null})"), P("bad_command", "missing string field 'cmd'"));
    EXPECT_EQ(refusal(R"({"cmd":["ping"]})"), P("bad_command", "missing string field 'cmd'"));
    EXPECT_EQ(refusal(R"({"cmd":"START"})"), P("unknown_command", "unknown cmd 'START'"));
    // An empty word is still a string, so it is unknown rather than missing. Words are matched
    // exactly, with neither case folding nor trimming.
    EXPECT_EQ(refusal(R"({"cmd":""})"), P("unknown_command", "unknown cmd ''"));
    EXPECT_EQ(refusal(R"({"cmd":" ping"})"), P("unknown_command", "unknown cmd ' ping'"));
    // The s suffix keeps the NUL in the expected text; without it the literal would end after the
    // a.
    EXPECT_EQ(refusal(R"({"cmd":"a\u0000b"})"), P("unknown_command", "unknown cmd 'a\0b'"s));
}

TEST(ControlParser, EveryWordAndAliasWithDefaults) {
    using C = ControlCommand;
    struct Case {
        const char* word;
        ControlCommand expected;
    };
    // An alias has to give a command equal to that of its main word. With no fields, start means
    // the microphone without echo cancellation, and play means 24000 Hz with no volume set.
    const std::vector<Case> cases = {
        {"start", {C::Start{CaptureSource::mic, std::nullopt, {}, false}}},
        {"startCapture", {C::Start{CaptureSource::mic, std::nullopt, {}, false}}},
        {"play", {C::Play{24000, std::nullopt}}},
        {"setPlaybackFormat", {C::Play{24000, std::nullopt}}},
        {"setOutput", {C::SetOutput{std::nullopt}}},
        {"setOutputDevice", {C::SetOutput{std::nullopt}}},
        {"qr.scanScreens", {C::ScanScreenQr{}}},
        {"stop", {C::Stop{}}},
        {"stopCapture", {C::Stop{}}},
        {"listDevices", {C::ListDevices{}}},
        {"clearPlayback", {C::ClearPlayback{}}},
        {"ping", {C::Ping{}}},
    };
    for (const auto& c : cases) {
        // The extra field shows that unknown keys are passed over rather than refused.
        EXPECT_EQ(parseCommand({{"cmd", c.word}, {"ignored", "x"}}), c.expected) << c.word;
    }
}

TEST(ControlParser, StartFields) {
    using C = ControlCommand;
    // Sets the command word on a copy, so each case lists only the fields it is about.
    auto start = [](const json& fields) {
        json request = fields;
        request["cmd"] = "start";
        return parseCommand(request).as<C::Start>();
    };
    EXPECT_EQ(start({{"source", "microphone"}}).source, CaptureSource::mic);
    EXPECT_EQ(start({{"source", "system"}}).source, CaptureSource::system);
    EXPECT_EQ(start({{"source", "both"}}).source, CaptureSource::dual);
    EXPECT_EQ(start({{"source", "dual"}}).source, CaptureSource::dual);
    // A source that is not a string counts as not given and yields the microphone, while a string
    // that is not a known name is refused.
    EXPECT_EQ(start({{"source", 3}}).source, CaptureSource::mic);
    EXPECT_EQ(start({{"source", nullptr}}).source, CaptureSource::mic);
    EXPECT_EQ(refusal(R"({"cmd":"start","source":"Mic"})"),
              std::make_pair(std::string("bad_command"), std::string("unknown source 'Mic'")));
    EXPECT_EQ(refusal(R"({"cmd":"start","source":"x\u0000y"})"),
              std::make_pair(std::string("bad_command"), "unknown source 'x\0y'"s));

    // Entries are judged one by one: the string is skipped, 14.9 loses its fraction, and true
    // counts as 1.
    EXPECT_EQ(start({{"excludePids", json::array({12, "13", 14.9, true})}}).excludePids,
              (std::vector<int32_t>{12, 14, 1}));
    // Fractions are cut toward zero, so -3.7 becomes -3 and not -4. Null and objects are skipped
    // without spoiling the rest of the list.
    EXPECT_EQ(start({{"excludePids", json::array({-3.7, nullptr, json::object(), 0})}}).excludePids,
              (std::vector<int32_t>{-3, 0}));
    // Numbers past 32 bits saturate rather than wrap onto a real process id.
    EXPECT_EQ(start({{"excludePids", json::array({4294967308.0, 1e300, -1e300})}}).excludePids,
              (std::vector<int32_t>{INT32_MAX, INT32_MAX, INT32_MIN}));
    // A bare number is not taken as a list of one; the field is ignored.
    EXPECT_TRUE(start({{"excludePids", 12}}).excludePids.empty());

    EXPECT_EQ(start({{"inputDevice", "uid-1"}}).inputDevice, "uid-1");
    // All of these mean that no particular device is chosen, so the result is empty instead of
    // holding the word "default".
    for (const json& none : {json(""), json("default"), json(nullptr), json(7)})
        EXPECT_EQ(start({{"inputDevice", none}}).inputDevice, std::nullopt) << none;

    EXPECT_TRUE(start({{"echoCancellation", true}}).echoCancellation);
    // Any nonzero number switches it on, but the string "true" does not.
    EXPECT_TRUE(start({{"echoCancellation", 2}}).echoCancellation);
    EXPECT_FALSE(start({{"echoCancellation", 0}}).echoCancellation);
    EXPECT_FALSE(start({{"echoCancellation", false}}).echoCancellation);
    EXPECT_FALSE(start({{"echoCancellation", "true"}}).echoCancellation);
}

TEST(ControlParser, PlaySampleRateRangeAndVolume) {
    using C = ControlCommand;
    auto play = [](const json& rate) {
        return parseCommand({{"cmd", "play"}, {"sampleRate", rate}}).as<C::Play>().sampleRate;
    };
    // Both ends of the range are allowed; the table below starts one step outside each.
    EXPECT_EQ(play(8000), 8000);
    EXPECT_EQ(play(192000), 192000);
    // The fraction is cut off, not rounded, whereas a string or null leaves the default of 24000.
    EXPECT_EQ(play(48000.9), 48000);
    EXPECT_EQ(play("48000"), 24000);
    EXPECT_EQ(play(nullptr), 24000);
    // The rate is JSON text pasted into the request, so each number arrives exactly as written.
    // The message shows it after conversion to a 64-bit integer: true becomes 1, and values too
    // large or too small stop at the ends of that type.
    struct Bad {
        const char* rate;
        const char* shown;
    };
    for (const Bad& b : std::vector<Bad>{{"7999", "7999"},
                                         {"192001", "192001"},
                                         {"-48000", "-48000"},
                                         {"true", "1"},
                                         {"1e300", "9223372036854775807"},
                                         {"18446744073709551615", "9223372036854775807"},
                                         {"-1e300", "-9223372036854775808"}}) {
        const auto [code, message] =
            refusal(std::string(R"({"cmd":"play","sampleRate":)") + b.rate + "}");
        EXPECT_EQ(code, "bad_command");
        EXPECT_EQ(message,
                  std::string("sampleRate ") + b.shown + " is out of range (8000...192000)");
    }
    EXPECT_EQ(parseCommand({{"cmd", "play"}, {"volume", 0.5}}).as<C::Play>().volume, 0.5f);
    // Here a volume of the wrong type is dropped, while setVolume refuses it.
    EXPECT_EQ(parseCommand({{"cmd", "play"}, {"volume", "0.5"}}).as<C::Play>().volume,
              std::nullopt);
}

// The mere presence of device decides. Even when it is null, empty or "default", deviceId is not
// consulted, and the result is the default output.
TEST(ControlParser, SetOutputPrefersDeviceOverDeviceId) {
    auto device = [](const std::string& fields) {
        return parseText(R"({"cmd":"setOutput",)" + fields + "}")
            .command.as<ControlCommand::SetOutput>()
            .device;
    };
    EXPECT_EQ(device(R"("deviceId":"b")"), "b");
    EXPECT_EQ(device(R"("device":"a","deviceId":"b")"), "a");
    EXPECT_EQ(device(R"("device":"default","deviceId":"b")"), std::nullopt);
    EXPECT_EQ(device(R"("device":"","deviceId":"b")"), std::nullopt);
    EXPECT_EQ(device(R"("device":null,"deviceId":"b")"), std::nullopt);
    EXPECT_EQ(device(R"("deviceId":"default")"), std::nullopt);
}

TEST(ControlParser, SetVolumeNeedsANumber) {
    auto volume = [](const std::string& v) {
        return parseText(R"({"cmd":"setVolume","volume":)" + v + "}")
            .command.as<ControlCommand::SetVolume>()
            .volume;
    };
    EXPECT_EQ(volume("true"), 1.0f);
    EXPECT_EQ(volume("0.25"), 0.25f);
    EXPECT_EQ(volume("7"), 7.0f);  // the player limits it
    // Too large for a float, it stops at the largest finite value instead of becoming infinity.
    EXPECT_EQ(volume("1e300"), FLT_MAX);
    const auto expected =
        std::make_pair(std::string("bad_command"), std::string("setVolume needs numeric 'volume'"));
    // The volume is the whole point of this command, so there is no default to fall back on.
    EXPECT_EQ(refusal(R"({"cmd":"setVolume","volume":"0.5"})"), expected);
    EXPECT_EQ(refusal(R"({"cmd":"setVolume"})"), expected);
    EXPECT_EQ(refusal(R"({"cmd":"setVolume","volume":null})"), expected);
}

TEST(ControlParser, IdIsCarriedUnchanged) {
    // The id may be any JSON value. The last one is above the signed 64-bit range and would lose
    // digits if it passed through a double.
    for (const json& id :
         {json(7), json(-1.5), json("abc"), json(nullptr), json(true), json::array({1, "x"}),
          json({{"k", json::object()}}), json(18446744073709551615ull)}) {
        const auto request = parseText(json({{"cmd", "ping"}, {"id", id}}).dump());
        // An id of null still gives a pointer, to a JSON null; only a request without the key
        // gives nullptr. The check also guards the dereference below.
        ASSERT_NE(request.id, nullptr) << id;
        EXPECT_EQ(JSONLine::string(*request.id), JSONLine::string(id));
    }
    EXPECT_EQ(parseText(R"({"cmd":"ping"})").id, nullptr);
}

TEST(ControlParser, IslandCommandsReachTheCaptionReaders) {
    using P = std::pair<std::string, std::string>;
    const P needsSnapshot("bad_command", "island.update needs object 'snapshot'");
    EXPECT_EQ(refusal(R"({"cmd":"island.update"})"), needsSnapshot);
    EXPECT_EQ(refusal(R"({"cmd":"island.update","snapshot":null})"), needsSnapshot);
    EXPECT_EQ(refusal(R"({"cmd":"island.update","snapshot":[]})"), needsSnapshot);
    // One field is enough for a snapshot, and an empty object would differ from the refused null
    // and array above.
    const auto update = parseText(R"({"cmd":"island.update","snapshot":{"sessionId":"s"}})");
    EXPECT_EQ(update.command.as<ControlCommand::IslandUpdate>().snapshot.sessionId, "s");

    EXPECT_EQ(refusal(R"({"cmd":"island.config"})"),
              P("bad_command", "island.config needs boolean 'visible'"));
    // The id sits beside the command's own fields and does not disturb them.
    const auto config = parseText(R"({"cmd":"island.config","visible":true,"id":3})");
    EXPECT_TRUE(config.command.as<ControlCommand::IslandConfigure>().config.visible);
}

TEST(CaptureSource, WireNamesAndRawValues) {
    EXPECT_EQ(captureSourceFromWireName("microphone"), CaptureSource::mic);
    EXPECT_EQ(captureSourceFromWireName("both"), CaptureSource::dual);
    EXPECT_EQ(captureSourceFromWireName("System"), std::nullopt);
    // Raw values are the enum's own names, so the aliases "microphone" and "both" work only
    // through the wire-name lookup.
    EXPECT_EQ(fromRawValue<CaptureSource>("microphone"), std::nullopt);
    EXPECT_EQ(fromRawValue<CaptureSource>("dual"), CaptureSource::dual);
    EXPECT_EQ(rawValue(CaptureSource::system), "system");
}
