#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/CaptionEnums.h"
#include "core/IslandAction.h"
#include "core/UILocale.h"

namespace ovra {

// The user's microphone in a meeting.
enum class MeetingMicrophone { on, off, locked, requested };

template <>
struct EnumWords<MeetingMicrophone> {
    static constexpr std::array<std::pair<MeetingMicrophone, std::string_view>, 4> table{{
        {MeetingMicrophone::on, "on"},
        {MeetingMicrophone::off, "off"},
        {MeetingMicrophone::locked, "locked"},
        {MeetingMicrophone::requested, "requested"},
    }};
};

// What each state shows: text-table keys, the symbol image, and what its button sends.
struct MeetingMicrophoneLook {
    std::string_view label;
    std::string_view buttonLabel;
    std::string_view buttonHelp;
    std::string_view symbol;
    std::optional<IslandAction> action;  // absent: the button sends nothing
};

MeetingMicrophoneLook look(MeetingMicrophone state);

// The texts of a state in the interface language.
std::string label(MeetingMicrophone state, UILocale locale);
std::string buttonLabel(MeetingMicrophone state, UILocale locale);
std::string buttonHelp(MeetingMicrophone state, UILocale locale);

// Off while paused, on otherwise.
constexpr MeetingMicrophone meetingMicrophoneFrom(IslandStatus status) {
    return status == IslandStatus::paused ? MeetingMicrophone::off : MeetingMicrophone::on;
}

}  // namespace ovra
