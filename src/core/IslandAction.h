#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/CaptionEnums.h"
#include "core/SubtitleAlignment.h"

namespace ovra {

// One user action on an overlay, sent to the application as an "island.action" event.
struct IslandAction {
    struct SetDisplay {
        IslandDisplay display;
        bool operator==(const SetDisplay&) const = default;
    };
    struct SubtitlesMoved {
        uint32_t displayId;
        double x;
        double y;
        bool operator==(const SubtitlesMoved&) const = default;
    };
    struct SubtitlesPositionReset {
        uint32_t displayId;
        std::optional<uint32_t> lastDisplayId;
        bool operator==(const SubtitlesPositionReset&) const = default;
    };
    struct SubtitlesFontScaleChanged {
        double fontScale;
        bool operator==(const SubtitlesFontScaleChanged&) const = default;
    };
    struct SubtitlesBackdropChanged {
        bool backdrop;
        bool operator==(const SubtitlesBackdropChanged&) const = default;
    };
    struct SubtitlesLockChanged {
        bool locked;
        bool operator==(const SubtitlesLockChanged&) const = default;
    };
    struct SubtitlesAlignmentChanged {
        SubtitleAlignment alignment;
        bool operator==(const SubtitlesAlignmentChanged&) const = default;
    };
    // Cases without payload.
    enum class Simple { pause, resume, stop, toggleTts, openMain, subtitlesClose };

    using Value = std::variant<SetDisplay, SubtitlesMoved, SubtitlesPositionReset,
                               SubtitlesFontScaleChanged, SubtitlesBackdropChanged,
                               SubtitlesLockChanged, SubtitlesAlignmentChanged, Simple>;
    Value value;

    // Implicit from any case, so that a case reads as the action itself.
    template <class Case>
    requires std::is_constructible_v<Value, Case> IslandAction(Case c) : value(std::move(c)) {}
    static IslandAction pause() { return Simple::pause; }
    static IslandAction resume() { return Simple::resume; }
    static IslandAction stop() { return Simple::stop; }
    static IslandAction toggleTts() { return Simple::toggleTts; }
    static IslandAction openMain() { return Simple::openMain; }
    static IslandAction subtitlesClose() { return Simple::subtitlesClose; }

    // The case name, as the event's "action" carries it.
    std::string_view name() const;
    // {"event":"island.action","action":name, ...payload keys}.
    nlohmann::json event() const;
    // The reverse reader; absent for anything that is not such an event.
    static std::optional<IslandAction> fromEvent(const nlohmann::json& event);

    bool operator==(const IslandAction&) const = default;
};

}  // namespace ovra
