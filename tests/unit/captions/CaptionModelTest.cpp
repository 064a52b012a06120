/*
 * Checks how caption and island data are read from loosely typed JSON and how user actions are
 * written back as event lines. Rows and snapshots are read leniently: a bad field falls back to a
 * default and a bad row is dropped. A config is refused when a required or critical value is
 * wrong, with an error code and message that callers can see. Actions must give exact bytes and
 * survive the way back through the reverse reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/CaptionSnapshot.h"
#include "core/ControlParseError.h"
#include "core/IslandAction.h"
#include "core/IslandConfig.h"
#include "core/JSONLine.h"

using namespace ovra;
using nlohmann::json;

namespace {

json rowJSON(const json& id, const std::string& source = "s") {
    return {{"id", id}, {"source", source}};
}

CaptionRow row(std::string id) {
    return CaptionRow(std::move(id), "s", "t", false, false, std::nullopt, false, std::nullopt);
}

// Returns the code and message of the refusal. If the config is accepted, it records a failure and
// returns two empty strings, which also fail the caller's comparison.
std::pair<std::string, std::string> configRefusal(const json& request) {
    try {
        IslandConfig::fromJSON(request);
    } catch (const ControlParseError& e) {
        return {e.code(), e.message()};
    }
    ADD_FAILURE() << "accepted: " << request;
    return {};
}

}  // namespace

// An id may arrive as text, number or boolean and is always stored as text. Whole numbers lose
// their fraction, so 42.0 becomes "42", and the largest unsigned 64-bit value must keep all its
// digits instead of turning negative. An empty id counts as none, and a row without an id is
// refused.
TEST(CaptionRow, IdTexts) {
    struct Case {
        json id;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"r-1", "r-1"},
        {42, "42"},
        {1.5, "1.5"},
        {-3, "-3"},
        {42.0, "42"},
        {true, "1"},
        {false, "0"},
        {18446744073709551615ull, "18446744073709551615"},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = CaptionRow::fromJSON(rowJSON(c.id));
        // Must stop the test on a mismatch, since the next lines read both optionals.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.id;
        if (r) {
            EXPECT_EQ(r->id, *c.expected) << c.id;
        }
    }
    EXPECT_FALSE(CaptionRow::fromJSON({{"source", "text"}, {"translation", "t"}}));
    EXPECT_FALSE(CaptionRow::fromJSON("r-1"));
}

// Only the id is essential; a field of the wrong type takes its default and the row survives. The
// numbers 1 and 0 pass as booleans, and enum names must match in case, so "Microphone" gives no
// origin.
TEST(CaptionRow, FieldsAreLenient) {
    const auto r = CaptionRow::fromJSON({{"id", "a"},
                                         {"source", 5},
                                         {"translation", "t"},
                                         {"sourceDone", 1},
                                         {"translationDone", 2},
                                         {"synthetic", true},
                                         {"origin", "Microphone"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "");
    EXPECT_EQ(r->translation, "t");
    EXPECT_TRUE(r->sourceDone);
    EXPECT_FALSE(r->translationDone);  // 2 is no boolean
    EXPECT_TRUE(r->synthetic);
    EXPECT_EQ(r->origin, std::nullopt);
    EXPECT_EQ(CaptionRow::fromJSON({{"id", "a"}, {"origin", "microphone"}})->origin,
              CaptionOrigin::microphone);
}

// The order is trim, cut to 64 characters, trim again. For 63 letters, two spaces and a "z" the
// cut leaves 63 letters and one space, and the second trim removes that space. A name that ends up
// empty becomes none.
TEST(CaptionRow, SpeakerCleaning) {
    const std::string seventy(70, 'x');
    struct Case {
        std::string speaker;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  " + seventy + "  ", std::string(64, 'x')},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {" Host\n", "Host"},
        // Cut to 64 characters, then trimmed again.
        {std::string(63, 'y') + "  z", std::string(63, 'y')},
        // Characters, not bytes: 65 accented letters keep 64 whole ones.
        {[] {
             // Each letter is an "e" followed by a combining accent: two code points and three
             // bytes in UTF-8, but one character to the reader. Cutting by bytes or code points
             // would keep fewer letters or tear an accent off.
             std::string s;
             for (int i = 0; i < 65; ++i) s += "e\u0301";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "e\u0301";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptionRow::cleanSpeaker(c.speaker), c.expected) << c.speaker;
        const auto r = CaptionRow::fromJSON({{"id", "a"}, {"speaker", c.speaker}});
        EXPECT_EQ(r->speaker, c.expected);
    }
    EXPECT_EQ(CaptionRow::fromJSON({{"id", "a"}, {"speaker", 5}})->speaker, std::nullopt);
    // The constructor cleans the name too, so rows that are not read from JSON follow the same
    // rule.
    EXPECT_EQ(CaptionRow("a", "", "", false, false, std::nullopt, false, " B ").speaker, "B");
}

TEST(CaptionSnapshot, RowsAreCutToTheNewestSixAfterDroppingInvalidOnes) {
    json rows = json::array();
    for (int i = 1; i <= 8; ++i) rows.push_back(rowJSON("r" + std::to_string(i)));
    auto ids = [](const CaptionSnapshot& s) {
        std::vector<std::string> out;
        for (const auto& r : s.rows) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(CaptionSnapshot::fromJSON({{"rows", rows}})),
              (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7", "r8"}));
    // Replaces r2 with an empty id and r5 with a bare number, which leaves exactly six valid rows.
    // All six must remain; cutting to six before dropping the invalid ones would lose r1 and leave
    // five.
    rows[1] = rowJSON("");
    rows[4] = 7;
    EXPECT_EQ(ids(CaptionSnapshot::fromJSON({{"rows", rows}})),
              (std::vector<std::string>{"r1", "r3", "r4", "r6", "r7", "r8"}));
    // The braces make "rows" an object and not an array, so there are no rows to read and no error
    // is raised.
    EXPECT_TRUE(CaptionSnapshot::fromJSON({{"rows", {{"id", "x"}}}}).rows.empty());

    std::vector<CaptionRow> many;
    for (int i = 1; i <= 7; ++i) many.push_back(row(std::to_string(i)));
    // Built directly, the snapshot keeps the same limits as one read from JSON: seven rows become
    // six, starting at "2", negative time becomes 0, and a solo session has no microphone state.
    const CaptionSnapshot built("", IslandStatus::idle, -4, IslandDisplay::source, false, many,
                                CaptionKind::solo, MeetingMicrophone::on);
    EXPECT_EQ(built.rows.front().id, "2");
    EXPECT_EQ(built.elapsedMs, 0);
    EXPECT_EQ(built.microphone, std::nullopt);
}

// Unknown or wrongly cased values fall back instead of failing: "Recording" gives idle. The
// display name "both" means bilingual. Only a top-level value that is not an object is refused.
TEST(CaptionSnapshot, FieldReading) {
    const auto s = CaptionSnapshot::fromJSON({{"sessionId", "abc"},
                                              {"status", "Recording"},
                                              {"elapsedMs", 12.7},
                                              {"display", "both"},
                                              {"ttsEnabled", 1},
                                              {"kind", "solo"},
                                              {"microphone", "on"}});
    EXPECT_EQ(s.sessionId, "abc");
    EXPECT_EQ(s.status, IslandStatus::idle);
    EXPECT_EQ(s.elapsedMs, 12);
    EXPECT_EQ(s.display, IslandDisplay::bilingual);
    EXPECT_TRUE(s.ttsEnabled);
    EXPECT_EQ(s.kind, CaptionKind::solo);
    EXPECT_EQ(s.microphone, std::nullopt);
    EXPECT_EQ(CaptionSnapshot::fromJSON(json::object()), CaptionSnapshot::empty());

    struct Elapsed {
        json value;
        int64_t expected;
    };
    // Fractions are cut off, not rounded, and the result stays between 0 and INT64_MAX. The limit
    // has to be applied before the conversion, because converting a double such as 1e300 to
    // int64_t is undefined in C++.
    for (const auto& e : std::vector<Elapsed>{{-5, 0},
                                              {12.7, 12},
                                              {true, 1},
                                              {"100", 0},
                                              {1e300, INT64_MAX},
                                              {-1e300, 0},
                                              {18446744073709551615ull, INT64_MAX}}) {
        EXPECT_EQ(CaptionSnapshot::fromJSON({{"elapsedMs", e.value}}).elapsedMs, e.expected)
            << e.value;
    }
    EXPECT_THROW(CaptionSnapshot::fromJSON(json::array()), ControlParseError);
}

// When the snapshot gives no microphone state, it follows from the status: paused means off and
// recording means on. A given state wins, as "locked" shows. Outside a live meeting, and in a solo
// session, there is none, whatever was sent.
TEST(CaptionSnapshot, MeetingMicrophone) {
    auto snap = [](const char* status, const char* kind, std::optional<const char*> mic) {
        json j = {{"status", status}, {"kind", kind}};
        // Left out entirely when not given, so that the fallback is tested and not the reading of
        // a null.
        if (mic) j["microphone"] = *mic;
        return CaptionSnapshot::fromJSON(j);
    };
    EXPECT_EQ(snap("paused", "meeting", std::nullopt).effectiveMicrophone(),
              MeetingMicrophone::off);
    EXPECT_EQ(snap("recording", "meeting", std::nullopt).effectiveMicrophone(),
              MeetingMicrophone::on);
    EXPECT_EQ(snap("recording", "meeting", "locked").effectiveMicrophone(),
              MeetingMicrophone::locked);
    EXPECT_EQ(snap("finished", "meeting", "on").effectiveMicrophone(), std::nullopt);
    EXPECT_EQ(snap("recording", "solo", "on").effectiveMicrophone(), std::nullopt);
    EXPECT_TRUE(snap("paused", "meeting", std::nullopt).meetingLive());
    EXPECT_FALSE(snap("processing", "meeting", std::nullopt).meetingLive());
}

// Fields are checked in the order visible, display, fontScale, and the first bad one decides the
// error. The request with all three wrong therefore reports only "visible". A fontScale of false
// reads as 0 and is refused as not positive.
TEST(IslandConfig, ErrorsInReadingOrder) {
    using P = std::pair<std::string, std::string>;
    const P visible("bad_command", "island.config needs boolean 'visible'");
    const P display("bad_command", "unknown display 'Both'");
    const P scale("bad_command", "fontScale must be a positive number");
    struct Case {
        json request;
        P expected;
    };
    const std::vector<Case> cases = {
        {json::object(), visible},
        {{{"visible", "true"}}, visible},
        {{{"visible", 2}}, visible},
        {{{"visible", nullptr}, {"display", "Both"}, {"fontScale", 0}}, visible},
        {{{"visible", true}, {"display", "Both"}, {"fontScale", 0}}, display},
        {{{"visible", true}, {"fontScale", 0}}, scale},
        {{{"visible", true}, {"fontScale", -1}}, scale},
        {{{"visible", true}, {"fontScale", false}}, scale},
    };
    for (const auto& c : cases) EXPECT_EQ(configRefusal(c.request), c.expected) << c.request;
}

TEST(IslandConfig, FieldReading) {
    auto read = [](json j) { return IslandConfig::fromJSON(j); };
    EXPECT_TRUE(read({{"visible", 1}}).visible);
    EXPECT_FALSE(read({{"visible", false}}).visible);
    // A positive scale is moved into the range 0.75 to 2.0 and not refused, so 5 becomes 2.0 and
    // 0.5 becomes 0.75.
    EXPECT_EQ(read({{"visible", true}, {"fontScale", 5}}).fontScale, 2.0);
    EXPECT_EQ(read({{"visible", true}, {"fontScale", 0.5}}).fontScale, 0.75);
    EXPECT_EQ(read({{"visible", true}, {"fontScale", 1.3}}).fontScale, 1.3);
    EXPECT_EQ(read({{"visible", true}, {"fontScale", true}}).fontScale, 1.0);
    // Text is not read as a number. The field counts as absent, unlike a zero or negative number,
    // which refuses the whole config.
    EXPECT_EQ(read({{"visible", true}, {"fontScale", "1.2"}}).fontScale, std::nullopt);
    EXPECT_EQ(read({{"visible", true}, {"display", 3}}).display, std::nullopt);
    EXPECT_EQ(read({{"visible", true}, {"display", "source"}}).display, IslandDisplay::source);
    EXPECT_EQ(read({{"visible", true}, {"clickThrough", 0}}).clickThrough, false);
    EXPECT_EQ(read({{"visible", true}, {"clickThrough", "yes"}}).clickThrough, std::nullopt);
    EXPECT_EQ(read({{"visible", true}, {"surface", "both"}}).surface, CaptionSurface::both);
    EXPECT_EQ(read({{"visible", true}, {"surface", "Both"}}).surface, std::nullopt);
    EXPECT_EQ(read({{"visible", true}, {"subtitles", 5}}).subtitles, std::nullopt);
    const auto withSubtitles = read({{"visible", true}, {"subtitles", {{"locked", true}}}});
    EXPECT_EQ(read({{"visible", true}, {"locale", "zh-Hant"}}).locale, UILocale::zhHant);
    EXPECT_EQ(read({{"visible", true}, {"locale", "EN"}}).locale, std::nullopt);
    EXPECT_EQ(read({{"visible", true}, {"locale", 1}}).locale, std::nullopt);
    ASSERT_TRUE(withSubtitles.subtitles);
    EXPECT_EQ(withSubtitles.subtitles->locked, true);
    // NaN compares false with everything, so a plain pair of limit checks could let it through.
    // Here it has to end at the lower limit.
    EXPECT_EQ(IslandConfig(true, std::nullopt, NAN, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt)
                  .fontScale,
              0.75);
}

// Compares whole strings, so the key order and number format are fixed too. Keys are sorted by
// name, whole coordinates are written as 0 and 1 without a fraction, and a missing lastDisplayId
// is written as null and not left out. The id 4294967295 is the largest 32-bit unsigned value.
TEST(IslandAction, EventBytesForEveryCase) {
    using A = IslandAction;
    struct Case {
        IslandAction action;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {A::SetDisplay{IslandDisplay::translation},
         R"({"action":"setDisplay","display":"translation","event":"island.action"})"},
        {A::SubtitlesMoved{1, 0.5, 0.25},
         R"({"action":"subtitlesMoved","displayId":1,"event":"island.action","x":0.5,"y":0.25})"},
        {A::SubtitlesMoved{4294967295u, 0, 1},
         R"({"action":"subtitlesMoved","displayId":4294967295,"event":"island.action","x":0,"y":1})"},
        {A::SubtitlesPositionReset{3, std::nullopt},
         R"({"action":"subtitlesPositionReset","displayId":3,"event":"island.action","lastDisplayId":null})"},
        {A::SubtitlesPositionReset{3, 9},
         R"({"action":"subtitlesPositionReset","displayId":3,"event":"island.action","lastDisplayId":9})"},
        {A::SubtitlesFontScaleChanged{1.1},
         R"({"action":"subtitlesFontScaleChanged","event":"island.action","fontScale":1.1})"},
        {A::SubtitlesBackdropChanged{false},
         R"({"action":"subtitlesBackdropChanged","backdrop":false,"event":"island.action"})"},
        {A::SubtitlesLockChanged{true},
         R"({"action":"subtitlesLockChanged","event":"island.action","locked":true})"},
        {A::SubtitlesAlignmentChanged{SubtitleAlignment::right},
         R"({"action":"subtitlesAlignmentChanged","alignment":"right","event":"island.action"})"},
        {A::pause(), R"({"action":"pause","event":"island.action"})"},
        {A::resume(), R"({"action":"resume","event":"island.action"})"},
        {A::stop(), R"({"action":"stop","event":"island.action"})"},
        {A::toggleTts(), R"({"action":"toggleTts","event":"island.action"})"},
        {A::openMain(), R"({"action":"openMain","event":"island.action"})"},
        {A::subtitlesClose(), R"({"action":"subtitlesClose","event":"island.action"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONLine::string(c.action.event()), c.bytes);
        // The reverse reader gives the same action back.
        EXPECT_EQ(IslandAction::fromEvent(c.action.event()), c.action) << c.bytes;
    }
}

// Unknown names and values of the wrong type give no action, while numbers outside their range are
// moved to the limit. Booleans are stricter here than in a snapshot: a backdrop of 1 is refused.
TEST(IslandAction, ReverseReaderRefusesAndClamps) {
    auto read = [](const char* text) { return IslandAction::fromEvent(json::parse(text)); };
    EXPECT_FALSE(read(R"({"event":"island.other","action":"pause"})"));
    EXPECT_FALSE(read(R"({"event":"island.action","action":"Pause"})"));
    EXPECT_FALSE(read(R"({"event":"island.action","action":"setDisplay","display":"all"})"));
    EXPECT_FALSE(
        read(R"({"event":"island.action","action":"subtitlesMoved","displayId":1.5,"x":0,"y":0})"));
    EXPECT_FALSE(
        read(R"({"event":"island.action","action":"subtitlesBackdropChanged","backdrop":1})"));
    // The position is a pair of values from 0 to 1, so -1 becomes 0 and 7 becomes 1.
    EXPECT_EQ(
        read(R"({"event":"island.action","action":"subtitlesMoved","displayId":2,"x":-1,"y":7})"),
        IslandAction(IslandAction::SubtitlesMoved{2, 0, 1}));
    // The upper limit for subtitles is 1.6, lower than the 2.0 that the island config allows.
    EXPECT_EQ(
        read(R"({"event":"island.action","action":"subtitlesFontScaleChanged","fontScale":3})"),
        IslandAction(IslandAction::SubtitlesFontScaleChanged{1.6}));
    // An unreadable lastDisplayId does not refuse the action; it is read as none, just like null.
    EXPECT_EQ(
        read(
            R"({"event":"island.action","action":"subtitlesPositionReset","displayId":2,"lastDisplayId":"x"})"),
        IslandAction(IslandAction::SubtitlesPositionReset{2, std::nullopt}));
}

// The button offers the change while the label tells the state: with the microphone on, the button
// reads "Mic off" and sends pause. Off and locked both send resume. Once the hand is raised there
// is nothing more to send, so requested has no action.
TEST(MeetingMicrophone, LooksAndActions) {
    EXPECT_EQ(look(MeetingMicrophone::on).action, IslandAction::pause());
    EXPECT_EQ(look(MeetingMicrophone::off).action, IslandAction::resume());
    EXPECT_EQ(look(MeetingMicrophone::locked).action, IslandAction::resume());
    EXPECT_EQ(look(MeetingMicrophone::requested).action, std::nullopt);
    EXPECT_EQ(look(MeetingMicrophone::locked).symbol, "hand.raised");
    EXPECT_EQ(buttonLabel(MeetingMicrophone::on, UILocale::en), "Mic off");
    EXPECT_EQ(buttonLabel(MeetingMicrophone::on, UILocale::zhHant), "關麥");
    EXPECT_EQ(label(MeetingMicrophone::requested, UILocale::en), "Hand raised");
    EXPECT_EQ(buttonHelp(MeetingMicrophone::locked, UILocale::zhHans), "全体禁言中，举手申请发言");
    EXPECT_EQ(buttonHelp(MeetingMicrophone::off, UILocale::ko), "마이크 켜기");
    EXPECT_EQ(label(CaptionOrigin::system, UILocale::en), "Computer audio");
    EXPECT_EQ(label(CaptionOrigin::microphone, UILocale::zhHans), "麦克风");
    // Only paused is shown here to mean off; an error still counts as on.
    EXPECT_EQ(meetingMicrophoneFrom(IslandStatus::paused), MeetingMicrophone::off);
    EXPECT_EQ(meetingMicrophoneFrom(IslandStatus::error), MeetingMicrophone::on);
    // A new microphone state changes this count, which points to the texts and actions that it
    // needs as well.
    EXPECT_EQ(allCases<MeetingMicrophone>().size(), 4u);
    EXPECT_EQ(allCases<IslandDisplay>()[0], IslandDisplay::source);
}
