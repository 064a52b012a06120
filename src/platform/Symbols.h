#pragma once

#include <string_view>

#include "core/Geometry.h"

namespace ovra {

// The symbols the overlays draw, by name ("mic.fill", "pause.fill", …). Every symbol is drawn
// into a square; its size follows the font size it stands beside.
bool isKnownSymbol(std::string_view name);
// The box a symbol takes next to text of `fontSize` points.
Size symbolSize(std::string_view name, double fontSize);

}  // namespace ovra
