/*
 * Turns the bytes of a control frame into a typed ControlRequest or throws ControlParseError.
 * parse accepts only a JSON object, copies its id, reads "cmd" and hands both word and object to
 * command, which picks the variant case and reads its arguments. Optional arguments of the wrong
 * type mostly fall back to defaults, while an unknown source or an out-of-range sample rate
 * refuses the whole request. Nothing is kept between calls.
 */
#include "core/ControlParser.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/JSONConvert.h"

namespace ovra::ControlParser {

namespace {

using JSONConvert::member;
using nlohmann::json;

// A device UID, or absent for "no particular device": empty, "default", null, numbers, missing.
std::optional<std::string> nonEmpty(const json* value) {
    const auto text = JSONConvert::string(value);
    if (!text || text->empty() || *text == "default") return std::nullopt;
    return std::string(*text);
}

// Returns null both for a missing key and for a value that is not numeric, so callers treat the
// two alike.
const json* numeric(const json& request, std::string_view key) {
    const json* v = member(request, key);
    return v && JSONConvert::isNumeric(*v) ? v : nullptr;
}

std::vector<int32_t> excludePids(const json& request) {
    std::vector<int32_t> pids;
    const json* list = member(request, "excludePids");
    if (!list || !list->is_array()) return pids;
    // Unusable elements are skipped one by one and the others keep their order; a list that is
    // missing or not an array excludes nothing.
    for (const auto& element : *list) {
        if (JSONConvert::isNumeric(element)) pids.push_back(JSONConvert::numericInt32(element));
    }
    return pids;
}

ControlCommand::Start start(const json& request) {
    ControlCommand::Start start;
    // A missing or non-text source keeps the default mic; only text that names no source is
    // refused.
    if (const auto word = JSONConvert::string(member(request, "source"))) {
        const auto source = captureSourceFromWireName(*word);
        if (!source)
            throw ControlParseError("bad_command", "unknown source '" + std::string(*word) + "'");
        start.source = *source;
    }
    start.excludePids = excludePids(request);
    start.inputDevice = nonEmpty(member(request, "inputDevice"));
    if (const json* v = numeric(request, "echoCancellation"))
        start.echoCancellation = JSONConvert::numericBool(*v);
    return start;
}

ControlCommand::Play play(const json& request) {
    // Starts from 24000 Hz and no volume, which stay when the fields are missing or not numeric.
    // The range includes both ends: 8000 passes and 7999 is refused.
    ControlCommand::Play play{defaultPlaybackSampleRate, std::nullopt};
    if (const json* v = numeric(request, "sampleRate")) {
        // Saturated before the range test, so a huge double never wraps into the range.
        play.sampleRate = JSONConvert::numericInt64(*v);
        if (play.sampleRate < minPlaybackSampleRate || play.sampleRate > maxPlaybackSampleRate)
            throw ControlParseError("bad_command", "sampleRate " + std::to_string(play.sampleRate) +
                                                       " is out of range (8000...192000)");
    }
    if (const json* v = numeric(request, "volume")) play.volume = JSONConvert::numericFloat(*v);
    return play;
}

ControlCommand command(std::string_view word, const json& request) {
    if (word == "start" || word == "startCapture") return {start(request)};
    if (word == "play" || word == "setPlaybackFormat") return {play(request)};
    if (word == "setOutput" || word == "setOutputDevice") {
        const json* device = member(request, "device");
        // "deviceId" is consulted only when there is no "device" member. A "device" of "default"
        // therefore selects the system default even if "deviceId" names a device.
        return {ControlCommand::SetOutput{nonEmpty(device ? device : member(request, "deviceId"))}};
    }
    if (word == "setVolume") {
        const json* v = numeric(request, "volume");
        // Unlike the optional volume of play, this one is the whole command, so its absence is an
        // error.
        if (!v) throw ControlParseError("bad_command", "setVolume needs numeric 'volume'");
        return {ControlCommand::SetVolume{JSONConvert::numericFloat(*v)}};
    }
    if (word == "island.update") {
        const json* snapshot = member(request, "snapshot");
        if (!snapshot)
            throw ControlParseError("bad_command", "island.update needs object 'snapshot'");
        return {ControlCommand::IslandUpdate{CaptionSnapshot::fromJSON(*snapshot)}};
    }
    // The settings are read from the request object itself, not from a nested member as in
    // island.update.
    if (word == "island.config")
        return {ControlCommand::IslandConfigure{IslandConfig::fromJSON(request)}};
    if (word == "qr.scanScreens") return {ControlCommand::ScanScreenQr{excludePids(request)}};
    if (word == "stop" || word == "stopCapture") return {ControlCommand::Stop{}};
    if (word == "listDevices") return {ControlCommand::ListDevices{}};
    if (word == "clearPlayback") return {ControlCommand::ClearPlayback{}};
    if (word == "ping") return {ControlCommand::Ping{}};
    throw ControlParseError("unknown_command", "unknown cmd '" + std::string(word) + "'");
}

}  // namespace

ControlRequest parse(const uint8_t* payload, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(payload), size);
    const auto request = JSONConvert::parse(text);
    if (!request || !request->is_object())
        throw ControlParseError("bad_json", "control payload is not a JSON object");

    RequestId id;
    // A copy is needed because the parsed request is local and ends with this call, while the id
    // lives on in the result.
    if (const json* v = member(*request, "id")) id = std::make_shared<const json>(*v);

    const auto word = JSONConvert::string(member(*request, "cmd"));
    if (!word) throw ControlParseError("bad_command", "missing string field 'cmd'");

    return ControlRequest{command(*word, *request), std::move(id)};
}

}  // namespace ovra::ControlParser
