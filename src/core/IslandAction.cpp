/*
 * Converts overlay actions to JSON events and back. For writing, event sets the two fixed members
 * and then lets two visitors supply the action word and the payload members. For reading,
 * fromEvent tries the table of cases without payload and then one branch for each remaining word.
 * Those words and the payload keys are spelled out separately on the two sides, so a rename has to
 * be made in both.
 */
#include "core/IslandAction.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/JSONConvert.h"
#include "core/SubtitleReaders.h"

namespace ovra {

namespace {

// Used in both directions: NameOf finds the word for a case, fromEvent the case for a word. A
// Simple case without a row here would be written with an empty action word and could not be read
// back.
constexpr std::array<std::pair<IslandAction::Simple, std::string_view>, 6> simpleNames{{
    {IslandAction::Simple::pause, "pause"},
    {IslandAction::Simple::resume, "resume"},
    {IslandAction::Simple::stop, "stop"},
    {IslandAction::Simple::toggleTts, "toggleTts"},
    {IslandAction::Simple::openMain, "openMain"},
    {IslandAction::Simple::subtitlesClose, "subtitlesClose"},
}};

// Needs an overload for every alternative of Value, or std::visit does not compile. The returned
// views point to string literals, so they outlive the action.
struct NameOf {
    std::string_view operator()(const IslandAction::SetDisplay&) const { return "setDisplay"; }
    std::string_view operator()(const IslandAction::SubtitlesMoved&) const {
        return "subtitlesMoved";
    }
    std::string_view operator()(const IslandAction::SubtitlesPositionReset&) const {
        return "subtitlesPositionReset";
    }
    std::string_view operator()(const IslandAction::SubtitlesFontScaleChanged&) const {
        return "subtitlesFontScaleChanged";
    }
    std::string_view operator()(const IslandAction::SubtitlesBackdropChanged&) const {
        return "subtitlesBackdropChanged";
    }
    std::string_view operator()(const IslandAction::SubtitlesLockChanged&) const {
        return "subtitlesLockChanged";
    }
    std::string_view operator()(const IslandAction::SubtitlesAlignmentChanged&) const {
        return "subtitlesAlignmentChanged";
    }
    std::string_view operator()(IslandAction::Simple simple) const {
        for (const auto& [s, n] : simpleNames) {
            if (s == simple) return n;
        }
        return {};
    }
};

// Adds the members of one case to the object that the caller owns; out is a reference, so nothing
// has to be returned.
struct Payload {
    nlohmann::json& out;
    void operator()(const IslandAction::SetDisplay& a) const {
        out["display"] = std::string(rawValue(a.display));
    }
    void operator()(const IslandAction::SubtitlesMoved& a) const {
        out["displayId"] = a.displayId;
        out["x"] = a.x;
        out["y"] = a.y;
    }
    void operator()(const IslandAction::SubtitlesPositionReset& a) const {
        out["displayId"] = a.displayId;
        // The key is written in either case, with an explicit null when there is no last display.
        out["lastDisplayId"] = a.lastDisplayId ? nlohmann::json(*a.lastDisplayId) : nullptr;
    }
    void operator()(const IslandAction::SubtitlesFontScaleChanged& a) const {
        out["fontScale"] = a.fontScale;
    }
    void operator()(const IslandAction::SubtitlesBackdropChanged& a) const {
        out["backdrop"] = a.backdrop;
    }
    void operator()(const IslandAction::SubtitlesLockChanged& a) const { out["locked"] = a.locked; }
    void operator()(const IslandAction::SubtitlesAlignmentChanged& a) const {
        out["alignment"] = std::string(rawValue(a.alignment));
    }
    void operator()(IslandAction::Simple) const {}
};

}  // namespace

std::string_view IslandAction::name() const {
    return std::visit(NameOf{}, value);
}

nlohmann::json IslandAction::event() const {
    nlohmann::json out = nlohmann::json::object();
    out["event"] = "island.action";
    out["action"] = std::string(name());
    // Writes into the same object, so a payload key named "event" or "action" would overwrite the
    // members set above.
    std::visit(Payload{out}, value);
    return out;
}

std::optional<IslandAction> IslandAction::fromEvent(const nlohmann::json& event) {
    using JSONConvert::member;
    const auto eventWord = JSONConvert::string(member(event, "event"));
    const auto action = JSONConvert::string(member(event, "action"));
    // An absent optional compares unequal to the word, so a missing or non-string "event" is
    // refused here too, as is an input that is not an object.
    if (eventWord != "island.action" || !action) return std::nullopt;

    for (const auto& [simple, n] : simpleNames) {
        if (n == *action) return IslandAction(simple);
    }
    if (*action == "setDisplay") {
        const auto word = JSONConvert::string(member(event, "display"));
        // A missing word and an unknown one end the same way: no action is returned.
        const auto display = word ? fromRawValue<IslandDisplay>(*word) : std::nullopt;
        if (!display) return std::nullopt;
        return IslandAction(SetDisplay{*display});
    }
    if (*action == "subtitlesMoved") {
        const auto id = parseDisplayId(member(event, "displayId"));
        const auto x = parseFiniteNumber(member(event, "x"));
        const auto y = parseFiniteNumber(member(event, "y"));
        if (!id || !x || !y) return std::nullopt;
        // Numbers outside 0 to 1 are moved to the nearer edge instead of being refused: x = 1.2
        // becomes 1.0. The writer does not clamp, so such an action changes on its way through
        // event and fromEvent.
        return IslandAction(
            SubtitlesMoved{*id, std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0)});
    }
    if (*action == "subtitlesPositionReset") {
        const auto id = parseDisplayId(member(event, "displayId"));
        if (!id) return std::nullopt;
        // Only displayId is required. When no last display can be read, the field stays absent and
        // the action is still accepted.
        return IslandAction(
            SubtitlesPositionReset{*id, parseDisplayId(member(event, "lastDisplayId"))});
    }
    if (*action == "subtitlesFontScaleChanged") {
        const auto scale = parseFiniteNumber(member(event, "fontScale"));
        if (!scale) return std::nullopt;
        // A scale of 2 becomes 1.6 and one of 0.5 becomes 0.8.
        return IslandAction(SubtitlesFontScaleChanged{std::clamp(*scale, 0.8, 1.6)});
    }
    if (*action == "subtitlesBackdropChanged") {
        const auto on = parseBool(member(event, "backdrop"));
        // An unreadable flag drops the action; it is not taken for false.
        if (!on) return std::nullopt;
        return IslandAction(SubtitlesBackdropChanged{*on});
    }
    if (*action == "subtitlesLockChanged") {
        const auto on = parseBool(member(event, "locked"));
        if (!on) return std::nullopt;
        return IslandAction(SubtitlesLockChanged{*on});
    }
    if (*action == "subtitlesAlignmentChanged") {
        const auto word = JSONConvert::string(member(event, "alignment"));
        const auto alignment = word ? subtitleAlignment(*word) : std::nullopt;
        if (!alignment) return std::nullopt;
        return IslandAction(SubtitlesAlignmentChanged{*alignment});
    }
    return std::nullopt;
}

}  // namespace ovra
