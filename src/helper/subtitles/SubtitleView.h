#pragma once

#include <optional>
#include <string_view>

#include "core/Geometry.h"
#include "helper/subtitles/SubtitleTextMeasurer.h"
#include "helper/subtitles/SubtitleViewModel.h"
#include "platform/DisplayList.h"

namespace ovra {

// The bar's drawing: the caption block (outlined text on an optional plate, or a pill) at the
// bottom of the window and, above it, the hover bar. A pure function of the model; the hover
// bar's controls come back as hit regions named below.
namespace SubtitleView {

namespace Hit {
inline constexpr std::string_view dragHandle = "dragHandle";
inline constexpr std::string_view displaySource = "display.source";
inline constexpr std::string_view displayTranslation = "display.translation";
inline constexpr std::string_view displayBilingual = "display.bilingual";
inline constexpr std::string_view fontDown = "fontDown";
inline constexpr std::string_view fontUp = "fontUp";
inline constexpr std::string_view backdrop = "backdrop";
inline constexpr std::string_view alignment = "alignment";
inline constexpr std::string_view microphone = "microphone";
inline constexpr std::string_view lock = "lock";
inline constexpr std::string_view close = "close";
}  // namespace Hit

// The drag handle's glyph.
inline constexpr std::string_view dragGlyph = "⠿";

// Values on their way from one state of the model to the next; each absent one is where the
// model says.
struct Transition {
    // The caption text's opacity while it fades in or out.
    std::optional<double> textOpacity;
    // The hover bar's opacity while it appears or disappears (drawn while above 0).
    std::optional<double> barOpacity;
    // The block's place across its column: 0 left, 0.5 centre, 1 right.
    std::optional<double> alignment;
    // The plate's fill opacity while the backdrop changes.
    std::optional<double> plateOpacity;
};

// The smallest rectangle holding both.
Rect unionOf(const Rect& a, const Rect& b);

// Where an alignment puts the block across its column (see Transition::alignment).
double alignmentPosition(SubtitleAlignment alignment);

// The whole window's content, `window` being the panel's size in points. `drawn`, when given,
// receives a rectangle that holds every pixel the list draws (null when it draws nothing).
DisplayList build(const SubtitleViewModel& model, Size window, SubtitleTextMeasurer& text,
                  const Transition& transition = {}, Rect* drawn = nullptr);

// Runs what a press on the hover bar's control `id` does; false for ids that are not buttons
// of the model (the drag handle) or disabled ones.
bool press(SubtitleViewModel& model, std::string_view id);

}  // namespace SubtitleView

}  // namespace ovra
