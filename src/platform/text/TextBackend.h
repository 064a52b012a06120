#pragma once

#include <memory>

#include "platform/DisplayList.h"
#include "platform/TextMeasurer.h"

namespace ovra {

// Text measured with Pango on the system's sans family (fontconfig supplies CJK fallback).
std::unique_ptr<TextMeasurer> makePangoTextMeasurer();
// The Cairo renderer of display lists (text through Pango, symbols as small paths).
std::unique_ptr<DisplayRenderer> makeCairoRenderer();

// A measurer and a renderer that share their laid-out texts: a text measured for a view and
// then drawn with the same layout is laid out once. Both on one thread.
struct TextBackend {
    std::unique_ptr<TextMeasurer> measurer;
    std::unique_ptr<DisplayRenderer> renderer;
};
TextBackend makeTextBackend();

}  // namespace ovra
