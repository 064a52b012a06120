#pragma once

#include <memory>

#include "platform/DisplayList.h"
#include "platform/TextMeasurer.h"

namespace ovra {

// Text measured with Pango on the system's sans family (fontconfig supplies CJK fallback).
std::unique_ptr<TextMeasurer> makePangoTextMeasurer();
// The Cairo renderer of display lists (text through Pango, symbols as small paths).
std::unique_ptr<DisplayRenderer> makeCairoRenderer();

}  // namespace ovra
