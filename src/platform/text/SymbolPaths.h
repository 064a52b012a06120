#pragma once

#include <cairo.h>

#include <string_view>

#include "core/Geometry.h"

namespace ovra {

// Draws a named symbol into the box (user-space units, y down) with the current source; an
// unknown name draws a small filled circle so that a missing symbol is seen, not silent.
void drawSymbol(cairo_t* cr, std::string_view name, const Rect& box);

}  // namespace ovra
