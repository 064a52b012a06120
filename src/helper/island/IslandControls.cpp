/*
 * Describes the island's buttons as plain values computed from a caption snapshot, keeping no
 * state between calls. `islandControlRow` chooses between a meeting row and a regular row, and
 * both build their entries in display order around a shared spacer and picker. Each entry carries
 * its look, whether it is enabled, and how a click is handled: `Click::send` entries hold the
 * action to send, while the others hold none. Two small helpers turn a display pick into an action
 * and choose the text for an empty card area.
 */
#include "helper/island/IslandControls.h"

#include "core/CaptionPresentation.h"
#include "core/MeetingMicrophone.h"
#include "core/Strings.h"

namespace ovra {

namespace {

using C = IslandColor;
using Kind = IslandControl::Kind;
using Click = IslandControl::Click;

// The spacer and the picker: placed by the row, drawn and handled on their own.
IslandControl placeholder(Kind kind, Click click) {
    // There is no action to send, so `click` alone tells the picker, which reacts, from the
    // spacer, which does not.
    return {.kind = kind,
            .title = {},
            .symbol = {},
            .fill = {C::clear},
            .foreground = {C::clear},
            .enabled = true,
            .help = {},
            .click = click,
            .action = std::nullopt};
}

IslandControl spacer() {
    return placeholder(Kind::spacer, Click::none);
}

IslandControl picker() {
    return placeholder(Kind::displayPicker, Click::pick);
}

std::vector<IslandControl> regularRow(const CaptionSnapshot& s, bool confirmingStop,
                                      UILocale locale) {
    std::vector<IslandControl> row;
    // Resume appears only when paused. Every other status gets the pause button, enabled only
    // while recording, so an idle island shows it disabled rather than leaving a gap.
    if (s.status == IslandStatus::paused) {
        row.push_back({.kind = Kind::resume,
                       .title = Strings::text("继续", locale),
                       .symbol = "play.fill",
                       .fill = {C::brand},
                       .foreground = {C::black},
                       .enabled = true,
                       .help = {},
                       .click = Click::send,
                       .action = IslandAction::resume()});
    } else {
        row.push_back({.kind = Kind::pause,
                       .title = Strings::text("暂停", locale),
                       .symbol = "pause.fill",
                       .fill = {C::card},
                       .foreground = {C::textPrimary},
                       .enabled = s.status == IslandStatus::recording,
                       .help = {},
                       .click = Click::send,
                       .action = IslandAction::pause()});
    }
    // Carries no action because a tap goes through `Click::tapStop`, which allows a confirming
    // step. `confirmingStop` comes from the caller and changes only the title, fill and
    // foreground; whether the button is enabled depends on the status alone, so it also works
    // while paused.
    row.push_back(
        {.kind = Kind::stop,
         .title = Strings::text(confirmingStop ? "确认结束" : "结束", locale),
         .symbol = "stop.fill",
         .fill = confirmingStop ? IslandTint{C::recording} : IslandTint{C::recording, 0.22},
         .foreground = confirmingStop ? IslandTint{C::white} : IslandTint{C::recording},
         .enabled = s.status != IslandStatus::idle && s.status != IslandStatus::finished,
         .help = {},
         .click = Click::tapStop,
         .action = std::nullopt});
    row.push_back(spacer());
    row.push_back(picker());
    const bool tts = s.ttsEnabled;
    // The same toggle action serves both directions. The symbol and colours show the present
    // state, while the help text says what a click will do: with speech on, a sounding speaker and
    // an offer to turn it off.
    row.push_back(
        {.kind = Kind::translatedSpeech,
         .title = Strings::text("译音", locale),
         .symbol = tts ? "speaker.wave.2.fill" : "speaker.slash.fill",
         .fill = tts ? IslandTint{C::brand, 0.22} : IslandTint{C::card},
         .foreground = tts ? IslandTint{C::brand} : IslandTint{C::textSecondary},
         .enabled = true,
         .help = Strings::text(tts ? "关闭译音播放" : "开启译音播放（请佩戴耳机）", locale),
         .click = Click::send,
         .action = IslandAction::toggleTts()});
    // Has no title, so the help text is the only wording this button carries.
    row.push_back({.kind = Kind::openMain,
                   .title = {},
                   .symbol = "macwindow",
                   .fill = {C::card},
                   .foreground = {C::textPrimary},
                   .enabled = true,
                   .help = Strings::text("打开主窗口", locale),
                   .click = Click::send,
                   .action = IslandAction::openMain()});
    return row;
}

std::vector<IslandControl> meetingRow(MeetingMicrophone m, UILocale locale) {
    // The qualifier is needed: the new variable `look` is already in scope in its own initializer
    // and would hide the function.
    const auto look = ovra::look(m);
    const bool on = m == MeetingMicrophone::on;
    std::vector<IslandControl> row;
    // Only `on` gets the plain card colours; any other state stands out in the brand colour. The
    // button is disabled while a request is pending, and it takes `Click::send` only when the look
    // supplies an action, so a send click is never without one.
    row.push_back({.kind = Kind::microphone,
                   .title = buttonLabel(m, locale),
                   .symbol = look.symbol,
                   .fill = on ? IslandTint{C::card} : IslandTint{C::brand},
                   .foreground = on ? IslandTint{C::textPrimary} : IslandTint{C::black},
                   .enabled = m != MeetingMicrophone::requested,
                   .help = buttonHelp(m, locale),
                   .click = look.action ? Click::send : Click::none,
                   .action = look.action});
    // Sends the stop action on the first click, unlike the regular row's stop button, because the
    // confirmation takes place in the main window.
    row.push_back({.kind = Kind::leaveMeeting,
                   .title = Strings::text("离开会议", locale),
                   .symbol = "rectangle.portrait.and.arrow.right",
                   .fill = {C::recording, 0.22},
                   .foreground = {C::recording},
                   .enabled = true,
                   .help = Strings::text("离开会议（会先在主窗口确认）", locale),
                   .click = Click::send,
                   .action = IslandAction::stop()});
    row.push_back(spacer());
    row.push_back(picker());
    // Sends the same action as the regular row's main window button, but under its own kind and
    // with a visible title.
    row.push_back({.kind = Kind::returnToMeeting,
                   .title = Strings::text("返回会议", locale),
                   .symbol = "macwindow",
                   .fill = {C::card},
                   .foreground = {C::textPrimary},
                   .enabled = true,
                   .help = Strings::text("返回会议", locale),
                   .click = Click::send,
                   .action = IslandAction::openMain()});
    return row;
}

}  // namespace

std::vector<IslandControl> islandControlRow(const CaptionSnapshot& snapshot, bool confirmingStop,
                                            UILocale locale) {
    // An effective microphone state is what marks a meeting. The meeting row has no confirming
    // step of its own, so `confirmingStop` has no effect there.
    if (auto m = snapshot.effectiveMicrophone()) return meetingRow(*m, locale);
    return regularRow(snapshot, confirmingStop, locale);
}

std::optional<IslandAction> displayPickAction(IslandDisplay selection, IslandDisplay picked) {
    // Picking the display already selected yields nothing to send; picking another one yields a
    // `SetDisplay` action holding the new choice.
    if (picked == selection) return std::nullopt;
    return IslandAction(IslandAction::SetDisplay{picked});
}

std::string emptyCardsText(IslandStatus status, UILocale locale) {
    // Only recording counts as listening; every other status, paused included, gets the general
    // hint.
    return status == IslandStatus::recording ? CaptionPresentation::listening(locale)
                                             : CaptionPresentation::emptyHint(locale);
}

}  // namespace ovra
