#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CaptionEnums.h"
#include "core/CaptionSnapshot.h"
#include "core/IslandAction.h"
#include "core/UILocale.h"

namespace ovra {

// The island's named colours, resolved to values by the view.
enum class IslandColor {
    brand,
    card,
    recording,
    surface,
    highlight,
    textPrimary,
    textSecondary,
    textTertiary,
    black,
    white,
    orange,
    clear,
};

struct IslandTint {
    IslandColor color;
    double opacity = 1.0;
    bool operator==(const IslandTint&) const = default;
};

// One entry of the opened island's control row, as the view draws it and a click handles it.
struct IslandControl {
    enum class Kind {
        resume,
        pause,
        stop,
        spacer,  // flexible, at least 4 points
        displayPicker,
        translatedSpeech,
        openMain,
        microphone,
        leaveMeeting,
        returnToMeeting,
    };
    // What a click does besides nothing.
    enum class Click {
        none,
        send,     // hand `action` to the model's callback
        tapStop,  // the model's two-tap stop
        pick,     // the display picker; handled per mode
    };

    Kind kind;
    std::string title;        // empty: symbol alone
    std::string_view symbol;  // empty for the spacer and the picker
    IslandTint fill{IslandColor::clear};
    IslandTint foreground{IslandColor::clear};
    bool enabled = true;
    std::string help;  // empty: none
    Click click = Click::none;
    std::optional<IslandAction> action;

    bool operator==(const IslandControl&) const = default;
};

// The row of controls above the cards: the meeting row while the snapshot has an effective
// meeting microphone, the regular row otherwise.
std::vector<IslandControl> islandControlRow(const CaptionSnapshot& snapshot, bool confirmingStop,
                                            UILocale locale);

// The action a pick of `picked` sends, absent when it is already the selection (nothing happens).
std::optional<IslandAction> displayPickAction(IslandDisplay selection, IslandDisplay picked);

// The text of the cards area when there are no rows.
std::string emptyCardsText(IslandStatus status, UILocale locale);

}  // namespace ovra
