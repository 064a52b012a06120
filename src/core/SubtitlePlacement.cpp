#include "core/SubtitlePlacement.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/SubtitleReaders.h"

namespace ovra {

namespace {

double sanitizeUnit(double value) {
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

}  // namespace

SubtitlePosition::SubtitlePosition(double x, double y) : x(sanitizeUnit(x)), y(sanitizeUnit(y)) {}

SubtitlePlacement SubtitlePlacement::fromJSON(const nlohmann::json& json) {
    SubtitlePlacement placement;
    // Each display's last entry with its place in the list; a repeated display thereby moves
    // to the end of the collected order. Indexing by display keeps a long list from the peer
    // at n log n instead of quadratic.
    std::map<uint32_t, std::pair<size_t, SubtitlePosition>> latest;
    size_t order = 0;
    const auto positions = JSONConvert::member(json, "positions");
    if (positions != nullptr && positions->is_array()) {
        for (const auto& element : *positions) {
            const auto id = parseDisplayId(JSONConvert::member(element, "displayId"));
            const auto x = parseFiniteNumber(JSONConvert::member(element, "x"));
            const auto y = parseFiniteNumber(JSONConvert::member(element, "y"));
            if (!id || !x || !y) continue;
            latest.insert_or_assign(*id, std::make_pair(order++, SubtitlePosition(*x, *y)));
        }
    }
    std::vector<std::pair<size_t, uint32_t>> collected;
    collected.reserve(latest.size());
    for (const auto& [id, entry] : latest) collected.emplace_back(entry.first, id);
    std::sort(collected.begin(), collected.end());
    const size_t skip = collected.size() > maxPositions ? collected.size() - maxPositions : 0;
    for (size_t i = skip; i < collected.size(); ++i) {
        const uint32_t id = collected[i].second;
        placement.positions.insert_or_assign(id, latest.at(id).second);
    }
    placement.lastDisplayId = parseDisplayId(JSONConvert::member(json, "lastDisplayId"));
    return placement;
}

void SubtitlePlacement::record(uint32_t displayId, SubtitlePosition position) {
    positions.insert_or_assign(displayId, position);
    lastDisplayId = displayId;
    while (positions.size() > maxPositions) {
        // The map is ordered by display number, so the smallest other one is first or second.
        auto victim = positions.begin();
        if (victim->first == displayId) ++victim;
        positions.erase(victim);
    }
}

void SubtitlePlacement::reset(uint32_t displayId, bool keepDisplay) {
    positions.erase(displayId);
    lastDisplayId = keepDisplay ? std::optional<uint32_t>(displayId) : std::nullopt;
}

}  // namespace ovra
