// Remembered subtitle positions from the peer, then the layout that uses them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/JSONConvert.h"
#include "core/SubtitleConfig.h"
#include "core/SubtitleLayout.h"
#include "core/SubtitlePlacement.h"

// Takes a parsed placement through the whole round trip: resolve a screen, find and clamp the
// anchor, build the window frame, turn that back into a position and record it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovra;
    const auto value =
        JSONConvert::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto placement = SubtitlePlacement::fromJSON(*value);
    if (placement.positions.size() > SubtitlePlacement::maxPositions) __builtin_trap();
    (void)SubtitleConfig::fromJSON(*value);

    // The second screen starts at negative coordinates, so arithmetic that assumes an origin of 0
    // shows up.
    const std::vector<SubtitleScreen> screens{
        {1, {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}},
        {7, {{-1920, -200}, {1920, 1080}}, {{-1920, -200}, {1920, 1040}}},
    };
    const SubtitleMetrics metrics(1.2, 2);
    if (const auto resolved = SubtitleLayout::resolve(screens, placement, 7, 1)) {
        const auto& screen = resolved->screen;
        const Point a = resolved->position ? SubtitleLayout::anchor(*resolved->position, screen)
                                           : SubtitleLayout::defaultAnchor(screen);
        // The width and the frame are both worked out from the clamped anchor, so clamping has to
        // come first.
        const Point clamped = SubtitleLayout::clampAnchor(a, metrics, screen, 460);
        const double width = SubtitleLayout::effectiveTextWidth(clamped, screen, 0.6);
        const auto frame =
            SubtitleLayout::windowFrame(clamped, SubtitleLayout::windowSize(metrics, width, 460));
        const auto back =
            SubtitleLayout::normalized(SubtitleLayout::anchorFromWindowFrame(frame), screen);
        // Written as a negated range check so that NaN traps too: every comparison with NaN is
        // false.
        if (!(back.x >= 0 && back.x <= 1 && back.y >= 0 && back.y <= 1)) __builtin_trap();
        placement.record(screen.id, back);
        // Recording may add an entry to a list that was already full, so the cap is checked again.
        if (placement.positions.size() > SubtitlePlacement::maxPositions) __builtin_trap();
        placement.reset(screen.id, false);
    }
    return 0;
}
