#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/CaptureSource.h"
#include "helper/tools/IslandDemoOptions.h"
#include "runtime/Arguments.h"

namespace ovra {

// The options of the command-line tools, read as the application's documentation gives them.
namespace ToolOptions {

struct Capture {
    CaptureSource source = CaptureSource::mic;
    std::string out;
    std::vector<int32_t> excludePids;
    double seconds = 3;
    std::optional<std::string> device;
    bool echoCancellation = false;
};

struct Echo {
    double seconds = 6;
};

struct AEC {
    float volume = 0.5f;
    bool skipForeign = false;
    int64_t trials = 3;
};

// A value that the tool must not run with.
struct BadArgs {};

// The longest recording a tool accepts, so that no wait can overflow.
inline constexpr double maxSeconds = 24 * 60 * 60;

std::variant<Capture, BadArgs> capture(const Arguments& args);
std::variant<Echo, BadArgs> echo(const Arguments& args);
std::variant<AEC, BadArgs> aec(const Arguments& args);
std::variant<IslandDemoOptions, BadArgs> islandDemo(const Arguments& args);

// {"error": "bad_args", "detail": <usage text>}
nlohmann::json badArgsReport();

// The whole text as a floating-point number: decimal or hexadecimal, "inf", "nan", an optional
// sign, nothing around it. Absent otherwise.
std::optional<double> readDouble(const std::string& text);
// The whole text as a base-10 signed 32-bit integer with an optional sign.
std::optional<int32_t> readInt32(const std::string& text);

}  // namespace ToolOptions

}  // namespace ovra
