#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace ovra {

// The bar's anchor inside a screen's visible frame: 0 is the left or bottom edge, 1 the right
// or top edge.
struct SubtitlePosition {
    double x = 0;
    double y = 0;

    // Each coordinate on its own: not finite becomes 0, then clamped into 0...1.
    SubtitlePosition(double x, double y);

    bool operator==(const SubtitlePosition&) const = default;
};

// The positions remembered per display, as the application stores them.
struct SubtitlePlacement {
    static constexpr size_t maxPositions = 16;

    std::optional<uint32_t> lastDisplayId;
    std::map<uint32_t, SubtitlePosition> positions;

    // Never fails: anything unreadable is skipped or left empty.
    static SubtitlePlacement fromJSON(const nlohmann::json& json);

    // The user dragged the bar on `displayId`. When full, the smallest other display number
    // gives way, never the one just recorded.
    void record(uint32_t displayId, SubtitlePosition position);
    // The user asked for the default position on `displayId`.
    void reset(uint32_t displayId, bool keepDisplay);

    bool operator==(const SubtitlePlacement&) const = default;
};

}  // namespace ovra
