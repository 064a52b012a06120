// An "island.config" request object: a configuration or one of the named refusals.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/ControlParseError.h"
#include "core/IslandConfig.h"
#include "core/JSONConvert.h"

// Input that is not JSON ends early; any JSON value, object or not, goes on to the configuration.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovra;
    const auto value =
        JSONConvert::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    try {
        const auto config = IslandConfig::fromJSON(*value);
        // An absent scale is fine, but one that is present must already be in range.
        if (config.fontScale && !IslandConfig::fontScaleRange.contains(*config.fontScale))
            __builtin_trap();
        if (config.subtitles && config.subtitles->maxLines &&
            !SubtitleConfig::maxLinesRange.contains(*config.subtitles->maxLines))
            __builtin_trap();
    } catch (const ControlParseError& e) {
        // Any other code is a failure, and so is another exception type, which is not caught here.
        if (e.code() != "bad_command") __builtin_trap();
    }
    return 0;
}
