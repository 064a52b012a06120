#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/DisplayList.h"
#include "platform/TextMeasurer.h"

namespace ovra {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using PangoContextRef = std::unique_ptr<PangoContext, GObjectUnref>;
using PangoLayoutRef = std::unique_ptr<PangoLayout, GObjectUnref>;

// One text laid out for a TextLayout, with the placement of each line: lines are stacked at the
// layout's line height (or the font's natural one), each centred vertically in its slot.
struct LaidOutText {
    PangoLayoutRef layout;
    TextMetrics metrics;
    // Where the drawn lines lie across the layout box (alignment moves them).
    double linesLeft = 0;
    double linesWidth = 0;
    double slotHeight = 0;
    int drawnLines = 0;
};

// Makes Pango layouts in one context whose metrics do not depend on the drawing scale (no
// hinting of metrics), so that a size measured at 1x is the size drawn at 2x. Keeps the most
// recently used layouts: laying out a caption costs far more than drawing it.
class PangoLayouts {
public:
    PangoLayouts();
    ~PangoLayouts();
    PangoLayouts(const PangoLayouts&) = delete;
    PangoLayouts& operator=(const PangoLayouts&) = delete;

    // The laid-out text; valid until the next call.
    const LaidOutText& get(std::string_view text, const TextLayout& layout);
    double singleLineWidth(std::string_view text, const Font& font);

    // Draws the text's lines at `origin` (top left of the layout box) as they are laid out:
    // filled, or only their outline path added to the current path.
    static void show(cairo_t* cr, const LaidOutText& text, double x, double y, bool pathOnly);

    PangoContext* context() const { return context_.get(); }
    size_t cachedLayouts() const { return order_.size(); }

private:
    LaidOutText make(std::string_view text, const TextLayout& layout);
    struct Entry;
    PangoContextRef context_;
    std::list<std::pair<std::string, LaidOutText>> order_;  // most recent first
    std::unordered_map<std::string, decltype(order_)::iterator> index_;
    size_t cachedBytes_ = 0;  // of the keys, which hold the texts
};

class TextMeasurer;
class DisplayRenderer;
// The measurer and the renderer on the given layouts (see makeTextBackend).
std::unique_ptr<TextMeasurer> makePangoTextMeasurer(std::shared_ptr<PangoLayouts> layouts);
std::unique_ptr<DisplayRenderer> makeCairoRenderer(std::shared_ptr<PangoLayouts> layouts);

// Text the way Pango takes it: valid UTF-8 without NUL bytes, at most this many bytes (a longer
// caption is cut at a character boundary: nothing beyond that can show in an overlay).
std::string sanitizedText(std::string_view text);

}  // namespace ovra
