// A snapshot from the peer, then everything the overlays derive from it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/CaptionPresentation.h"
#include "core/CaptionSnapshot.h"
#include "core/ControlParseError.h"
#include "core/JSONConvert.h"
#include "core/JSONLine.h"
#include "core/SubtitleContent.h"
#include "core/SubtitleTail.h"
#include "core/UILocale.h"

// Runs the input through parsing, the snapshot and then each presentation step. A trap marks a
// broken rule, and an exception other than ControlParseError leaves the function and ends the run
// as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovra;
    const auto value =
        JSONConvert::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    try {
        const auto snapshot = CaptionSnapshot::fromJSON(*value);
        // The constructor cuts the rows and raises a negative time to 0, so both limits must hold
        // whatever the peer sent.
        if (snapshot.rows.size() > CaptionSnapshot::maxRows || snapshot.elapsedMs < 0)
            __builtin_trap();
        const auto now = std::chrono::system_clock::now();
        (void)CaptionPresentation::formatElapsed(
            CaptionPresentation::liveElapsedMs(snapshot, now - std::chrono::seconds(3), now));
        (void)CaptionPresentation::statusLabel(snapshot, UILocale::en);
        for (const auto display : allCases<IslandDisplay>()) {
            (void)CaptionPresentation::stripLines(snapshot.rows, display);
            for (const auto& row : snapshot.rows) {
                // CaptionRow::fromJSON drops a row without an id, so an empty one here means that
                // filter failed.
                if (row.id.empty()) __builtin_trap();
                (void)CaptionPresentation::cardLines(row, display, UILocale::ja);
            }
            if (const auto lines = SubtitleContent::lines(snapshot.rows, display)) {
                const std::string text = lines->primary.value_or(lines->secondary.value_or(""));
                // The limit counts bytes, not characters: eight characters of three bytes each
                // just fit.
                const auto fitted =
                    SubtitleTail::fit(text, [](const std::string& s) { return s.size() <= 24; });
                (void)JSONLine::string(nlohmann::json{{"t", fitted}});
            }
        }
    } catch (const ControlParseError&) {
        // Only a value that is not an object may be refused; bad fields inside an object fall back
        // to defaults.
        if (value->is_object()) __builtin_trap();
    }
    return 0;
}
