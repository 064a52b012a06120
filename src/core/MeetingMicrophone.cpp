/*
 * Maps each microphone state to its text keys, symbol and button action; the text functions each
 * take one key from that look and translate it.
 */
#include "core/MeetingMicrophone.h"

#include "core/Strings.h"

namespace ovra {

MeetingMicrophoneLook look(MeetingMicrophone state) {
    using S = IslandAction::Simple;
    switch (state) {
        case MeetingMicrophone::on:
            return {"已开麦", Strings::Keys::microphoneButtonOn, "关闭麦克风", "mic.fill",
                    IslandAction(S::pause)};
        case MeetingMicrophone::off:
            return {"已闭麦", "开麦", "打开麦克风", "mic.slash.fill", IslandAction(S::resume)};
        // Sends the same resume action as the off state; only the texts and the symbol differ.
        case MeetingMicrophone::locked:
            return {"全体禁言中", "举手", "全体禁言中，举手申请发言", "hand.raised",
                    IslandAction(S::resume)};
        case MeetingMicrophone::requested:
            return {"已举手", "已举手", "已举手，等待主持人同意", "hand.raised.fill", std::nullopt};
    }
    // Reached only by a value outside the four cases, and the nested call returns from the switch
    // at once.
    return look(MeetingMicrophone::on);
}

std::string label(MeetingMicrophone state, UILocale locale) {
    return Strings::text(look(state).label, locale);
}

std::string buttonLabel(MeetingMicrophone state, UILocale locale) {
    return Strings::text(look(state).buttonLabel, locale);
}

std::string buttonHelp(MeetingMicrophone state, UILocale locale) {
    return Strings::text(look(state).buttonHelp, locale);
}

}  // namespace ovra
