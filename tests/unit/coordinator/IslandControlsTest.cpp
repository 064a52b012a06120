/*
 * Checks the row of buttons the island shows for a snapshot: which controls appear, in what order,
 * how they look and what a click sends. islandControlRow() takes the snapshot, whether the stop is
 * armed, and the locale, and returns plain values, so no window is needed. A live meeting gets a
 * row built around the microphone, other snapshots the regular one. Two smaller functions, for
 * display picks and for the text of empty cards, are checked at the end.
 */
#include <gtest/gtest.h>

#include "core/CaptionPresentation.h"
#include "helper/island/IslandControls.h"

using namespace ovra;
using Kind = IslandControl::Kind;
using Click = IslandControl::Click;
using C = IslandColor;

namespace {

// Without a kind and a microphone state the snapshot leads to the regular row; the meeting tests
// pass both.
CaptionSnapshot snapshot(IslandStatus status, bool tts = false,
                         std::optional<CaptionKind> kind = std::nullopt,
                         std::optional<MeetingMicrophone> mic = std::nullopt) {
    return CaptionSnapshot("s", status, 0, IslandDisplay::bilingual, tts, {}, kind, mic);
}

// Returns a reference into the row. Callers that pass a temporary row must copy the result in the
// same statement, as the tests do with auto. A missing control throws, which fails the test.
const IslandControl& find(const std::vector<IslandControl>& row, Kind kind) {
    for (const auto& c : row)
        if (c.kind == kind) return c;
    throw std::runtime_error("control missing");
}

std::vector<Kind> kinds(const std::vector<IslandControl>& row) {
    std::vector<Kind> out;
    for (const auto& c : row) out.push_back(c.kind);
    return out;
}

}  // namespace

TEST(IslandControlRow, RegularRowByStatus) {
    struct Case {
        IslandStatus status;
        Kind first;
        bool firstEnabled;
        bool stopEnabled;
    };
    // The first button is enabled only while recording or paused, and turns into resume when
    // paused. Stop is disabled only in idle and finished, so a session that is connecting,
    // processing or in error can still be ended.
    const Case cases[] = {
        {IslandStatus::idle, Kind::pause, false, false},
        {IslandStatus::connecting, Kind::pause, false, true},
        {IslandStatus::recording, Kind::pause, true, true},
        {IslandStatus::paused, Kind::resume, true, true},
        {IslandStatus::processing, Kind::pause, false, true},
        {IslandStatus::finished, Kind::pause, false, false},
        {IslandStatus::error, Kind::pause, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.status)));
        auto row = islandControlRow(snapshot(c.status), false, UILocale::zhHans);
        // The whole sequence is compared, so a control that is added, lost or moved fails here,
        // and the fixed indexes below stay valid.
        EXPECT_EQ(kinds(row),
                  (std::vector<Kind>{c.first, Kind::stop, Kind::spacer, Kind::displayPicker,
                                     Kind::translatedSpeech, Kind::openMain}));
        EXPECT_EQ(row[0].enabled, c.firstEnabled);
        EXPECT_EQ(row[1].enabled, c.stopEnabled);
    }
}

TEST(IslandControlRow, PauseAndResumeLookAndSend) {
    auto pause = islandControlRow(snapshot(IslandStatus::recording), false, UILocale::en)[0];
    EXPECT_EQ(pause.title, "Pause");
    EXPECT_EQ(pause.symbol, "pause.fill");
    EXPECT_EQ(pause.fill, IslandTint{C::card});
    EXPECT_EQ(pause.foreground, IslandTint{C::textPrimary});
    EXPECT_EQ(pause.action, IslandAction::pause());

    // Resume takes the brand fill with black on it, so that a paused session stands out from the
    // plain card look of pause.
    auto resume = islandControlRow(snapshot(IslandStatus::paused), false, UILocale::zhHans)[0];
    EXPECT_EQ(resume.title, "继续");
    EXPECT_EQ(resume.symbol, "play.fill");
    EXPECT_EQ(resume.fill, IslandTint{C::brand});
    EXPECT_EQ(resume.foreground, IslandTint{C::black});
    EXPECT_EQ(resume.action, IslandAction::resume());
}

TEST(IslandControlRow, StopArmsThenConfirms) {
    auto idle = find(islandControlRow(snapshot(IslandStatus::recording), false, UILocale::zhHans),
                     Kind::stop);
    EXPECT_EQ(idle.title, "结束");
    EXPECT_EQ(idle.fill, (IslandTint{C::recording, 0.22}));
    EXPECT_EQ(idle.foreground, IslandTint{C::recording});
    // The stop goes through the model's two-tap confirmation, never straight out.
    EXPECT_EQ(idle.click, Click::tapStop);
    EXPECT_FALSE(idle.action);

    // The armed flag is the second argument. It changes the wording to a confirmation and makes
    // the faint fill (0.22) solid, with white text for contrast.
    auto armed = find(islandControlRow(snapshot(IslandStatus::recording), true, UILocale::zhHans),
                      Kind::stop);
    EXPECT_EQ(armed.title, "确认结束");
    EXPECT_EQ(armed.fill, IslandTint{C::recording});
    EXPECT_EQ(armed.foreground, IslandTint{C::white});
}

TEST(IslandControlRow, TranslatedSpeechSwitch) {
    auto on =
        find(islandControlRow(snapshot(IslandStatus::recording, true), false, UILocale::zhHans),
             Kind::translatedSpeech);
    EXPECT_EQ(on.symbol, "speaker.wave.2.fill");
    EXPECT_EQ(on.fill, (IslandTint{C::brand, 0.22}));
    EXPECT_EQ(on.foreground, IslandTint{C::brand});
    // The help text names what a click will do, not the present state: while the speech is on it
    // offers to turn it off.
    EXPECT_EQ(on.help, "关闭译音播放");
    EXPECT_EQ(on.action, IslandAction::toggleTts());

    auto off = find(islandControlRow(snapshot(IslandStatus::recording, false), false, UILocale::en),
                    Kind::translatedSpeech);
    EXPECT_EQ(off.symbol, "speaker.slash.fill");
    EXPECT_EQ(off.fill, IslandTint{C::card});
    EXPECT_EQ(off.foreground, IslandTint{C::textSecondary});
    EXPECT_EQ(off.help, "Turn on translated audio (use headphones)");

    auto open = find(islandControlRow(snapshot(IslandStatus::idle), false, UILocale::zhHans),
                     Kind::openMain);
    EXPECT_EQ(open.title, "");
    EXPECT_EQ(open.symbol, "macwindow");
    EXPECT_EQ(open.help, "打开主窗口");
    EXPECT_EQ(open.action, IslandAction::openMain());
}

TEST(IslandControlRow, MeetingRowByMicrophone) {
    struct Case {
        MeetingMicrophone mic;
        std::string_view symbol;
        IslandTint fill;
        IslandTint foreground;
        bool enabled;
        // Absent when the button must send nothing; the expected click kind below is derived from
        // it.
        std::optional<IslandAction> action;
    };
    // The microphone button reuses the session's pause and resume actions: on sends pause, off and
    // locked both send resume. A request already made leaves the button disabled with nothing to
    // send.
    const Case cases[] = {
        {MeetingMicrophone::on,
         "mic.fill",
         {C::card},
         {C::textPrimary},
         true,
         IslandAction::pause()},
        {MeetingMicrophone::off,
         "mic.slash.fill",
         {C::brand},
         {C::black},
         true,
         IslandAction::resume()},
        {MeetingMicrophone::locked,
         "hand.raised",
         {C::brand},
         {C::black},
         true,
         IslandAction::resume()},
        {MeetingMicrophone::requested,
         "hand.raised.fill",
         {C::brand},
         {C::black},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mic)));
        auto row =
            islandControlRow(snapshot(IslandStatus::recording, false, CaptionKind::meeting, c.mic),
                             false, UILocale::zhHans);
        ASSERT_EQ(kinds(row), (std::vector<Kind>{Kind::microphone, Kind::leaveMeeting, Kind::spacer,
                                                 Kind::displayPicker, Kind::returnToMeeting}));
        // Label and help are compared with the shared functions for the microphone state, so their
        // wording is not repeated here.
        EXPECT_EQ(row[0].title, buttonLabel(c.mic, UILocale::zhHans));
        EXPECT_EQ(row[0].help, buttonHelp(c.mic, UILocale::zhHans));
        EXPECT_EQ(row[0].symbol, c.symbol);
        EXPECT_EQ(row[0].fill, c.fill);
        EXPECT_EQ(row[0].foreground, c.foreground);
        EXPECT_EQ(row[0].enabled, c.enabled);
        EXPECT_EQ(row[0].action, c.action);
        // A control with an action sends it directly; one without must not react to clicks.
        EXPECT_EQ(row[0].click, c.action ? Click::send : Click::none);
    }
    auto row = islandControlRow(
        snapshot(IslandStatus::recording, false, CaptionKind::meeting, MeetingMicrophone::on),
        false, UILocale::zhHans);
    EXPECT_EQ(row[1].title, "离开会议");
    EXPECT_EQ(row[1].help, "离开会议（会先在主窗口确认）");
    // Unlike the regular stop button, leaving carries the stop action itself; its help text tells
    // the user that the main window asks first.
    EXPECT_EQ(row[1].action, IslandAction::stop());
    // Index 4 because the spacer and the display picker take places 2 and 3. The button opens the
    // main window, as its counterpart in the regular row does.
    EXPECT_EQ(row[4].title, "返回会议");
    EXPECT_EQ(row[4].action, IslandAction::openMain());
}

TEST(IslandControlRow, AMeetingThatIsNotLiveShowsTheRegularRow) {
    // The microphone only counts while the meeting records or is paused.
    auto row = islandControlRow(
        snapshot(IslandStatus::finished, false, CaptionKind::meeting, MeetingMicrophone::off),
        false, UILocale::zhHans);
    // The snapshot is a meeting with its microphone off, but since it is finished the first button
    // is pause and not the microphone.
    EXPECT_EQ(row[0].kind, Kind::pause);
}

TEST(IslandControlRow, PickingTheSelectedModeSendsNothing) {
    // The first argument is the mode in use and the second the one picked. When they are equal
    // there is no action, so a click on the selected mode causes no traffic.
    EXPECT_FALSE(displayPickAction(IslandDisplay::source, IslandDisplay::source));
    EXPECT_EQ(displayPickAction(IslandDisplay::source, IslandDisplay::translation),
              IslandAction(IslandAction::SetDisplay{IslandDisplay::translation}));
}

TEST(IslandControlRow, EmptyCardsTextByStatus) {
    for (auto status : {IslandStatus::idle, IslandStatus::connecting, IslandStatus::recording,
                        IslandStatus::paused, IslandStatus::finished, IslandStatus::error}) {
        SCOPED_TRACE(std::string(rawValue(status)));
        // Only recording says that it is listening. A paused session gets the general hint, the
        // same as one that has not started.
        EXPECT_EQ(emptyCardsText(status, UILocale::zhHans),
                  status == IslandStatus::recording
                      ? CaptionPresentation::listening(UILocale::zhHans)
                      : CaptionPresentation::emptyHint(UILocale::zhHans));
    }
}
