/*
 * Turns caption text and a layout request into Pango layouts, keeps the recent ones, and draws
 * them with cairo. A request to get is looked up by a key of all its settings and the raw text; on
 * a miss, make cleans and cuts the text, configures a layout, applies the line limit and records
 * the metrics that show later places lines by. The list holds the entries and the map points into
 * it, so both change together. Nothing locks this state, and a returned entry must be used before
 * the next get or singleLineWidth call, which may evict it.
 */
#include "platform/text/PangoLayouts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovra {

namespace {

// Enough for any caption an overlay can show; laying out more would stall the main thread.
constexpr size_t kMaxTextBytes = 8192;
// Short captions meet this limit first: 96 keys of 100 bytes are 9600 bytes, far below the byte
// limit. Texts of 8192 bytes meet the byte limit first, at the eighth entry.
constexpr size_t kCachedLayouts = 96;
// A layout costs about 60 bytes per byte of text: long captions are bounded by their text, so a
// burst of them does not keep about 12 MB of layouts that will not be drawn again.
constexpr size_t kCachedTextBytes = size_t{64} * 1024;

// NaN, infinities and sizes below 1 become 1, so Pango gets a usable positive size; 600 becomes
// 512.
double saneSize(double size) {
    if (!std::isfinite(size) || size < 1) return 1;
    return std::min(size, 512.0);
}

// Zero means "not set" to the callers: no wrapping width, or the font's own line height. NaN,
// infinite and negative values fall into that case too.
double saneLength(double v, double limit) {
    if (!std::isfinite(v) || v <= 0) return 0;
    return std::min(v, limit);
}

PangoWeight weightOf(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return PANGO_WEIGHT_NORMAL;
        case FontWeight::medium:
            return PANGO_WEIGHT_MEDIUM;
        case FontWeight::semibold:
            return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::bold:
            return PANGO_WEIGHT_BOLD;
    }
    // Reached when the value is outside the enumerators, as after a cast from an integer.
    return PANGO_WEIGHT_NORMAL;
}

struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct AttrListUnref {
    void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};

// The text must already be valid UTF-8 and cut to size, as make leaves it; that also keeps its
// length within the int Pango takes.
void configure(PangoLayout* layout, std::string_view text, const TextLayout& spec) {
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(pango_font_description_new());
    pango_font_description_set_family(
        font.get(), spec.font.design == FontDesign::monospaced ? "monospace" : "sans-serif");
    pango_font_description_set_weight(font.get(), weightOf(spec.font.weight));
    // An absolute size is in device units rather than points, so the screen's DPI does not change
    // it. Size 16 is passed as 16384 Pango units.
    pango_font_description_set_absolute_size(font.get(), saneSize(spec.font.size) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font.get());
    if (spec.font.monospacedDigits) {
        std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
        // The list takes over the attribute, which covers the whole text by default. The layout
        // then holds its own reference to the list, so ours can be released at the end of the
        // block.
        pango_attr_list_insert(attrs.get(), pango_attr_font_features_new("tnum"));
        pango_layout_set_attributes(layout, attrs.get());
    }
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    const double width = saneLength(spec.width, 100000);
    if (width > 0) {
        // Even the largest width, 100000 * 1024 = 102400000 units, fits an int. Wrapping falls
        // back to breaking inside a word when the word alone is too wide.
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
        pango_layout_set_width(layout, -1);
    }
    pango_layout_set_alignment(layout, spec.alignment == TextAlignment::center  ? PANGO_ALIGN_CENTER
                                       : spec.alignment == TextAlignment::right ? PANGO_ALIGN_RIGHT
                                                                                : PANGO_ALIGN_LEFT);
}

PangoEllipsizeMode ellipsizeOf(Ellipsis e) {
    switch (e) {
        case Ellipsis::none:
            return PANGO_ELLIPSIZE_NONE;
        case Ellipsis::start:
            return PANGO_ELLIPSIZE_START;
        case Ellipsis::end:
            return PANGO_ELLIPSIZE_END;
    }
    return PANGO_ELLIPSIZE_NONE;
}

std::string keyOf(std::string_view text, const TextLayout& l) {
    std::string key;
    key.reserve(text.size() + 64);
    char buf[160];
    // %a writes doubles exactly, so widths that differ in the last bit get different keys. Three
    // doubles of up to 24 characters, six ints of up to 11 and nine bars make 147, which fits the
    // buffer. The text comes last, after a fixed number of fields, so a bar inside it cannot be
    // mistaken for a separator.
    const int n =
        std::snprintf(buf, sizeof buf, "%a|%d|%d|%d|%a|%a|%d|%d|%d|", l.font.size,
                      int(l.font.weight), int(l.font.design), int(l.font.monospacedDigits), l.width,
                      l.lineHeight, l.maxLines, int(l.ellipsis), int(l.alignment));
    key.append(buf, static_cast<size_t>(std::max(0, n)));
    key.append(text);
    return key;
}

}  // namespace

// Copies valid runs whole and resumes one byte after each bad one. The size limit is just a
// reservation hint here; make does the cutting.
std::string sanitizedText(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxTextBytes));
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* bad = nullptr;
        // With an explicit length, validation also stops at a NUL. On success bad points at the
        // end, which ends the loop after the last run is copied.
        g_utf8_validate(p, end - p, &bad);
        out.append(p, static_cast<size_t>(bad - p));
        if (bad >= end) break;
        // A bad byte or a NUL shows as the replacement character.
        if (*bad != '\0') out.append("\xEF\xBF\xBD");
        p = bad + 1;
    }
    return out;
}

PangoLayouts::PangoLayouts() {
    auto* fontMap = pango_cairo_font_map_get_default();  // owned by Pango
    context_.reset(pango_font_map_create_context(fontMap));
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting fits metrics and outlines to the pixel grid of one scale, so it is turned off along
    // with the rounding of glyph positions below.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context_.get(), options);
    // The context keeps its own copy of the options.
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_.get(), FALSE);
}

PangoLayouts::~PangoLayouts() = default;

LaidOutText PangoLayouts::make(std::string_view raw, const TextLayout& spec) {
    std::string text = sanitizedText(raw);
    if (text.size() > kMaxTextBytes) {
        // One line that overflows shows its end; wrapped text shows its start.
        const bool keepEnd = spec.width <= 0 || spec.ellipsis == Ellipsis::start;
        // The cut moves off continuation bytes towards the kept side, so the result stays within
        // the limit. For 9000 bytes of three-byte characters, keeping the end moves 808 up to 810
        // and keeping the start moves 8192 down to 8190; both keep 8190 bytes.
        size_t cut = keepEnd ? text.size() - kMaxTextBytes : kMaxTextBytes;
        while (cut > 0 && cut < text.size() &&
               (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            keepEnd ? ++cut : --cut;
        text = keepEnd ? text.substr(cut) : text.substr(0, cut);
    }
    LaidOutText out;
    out.layout.reset(pango_layout_new(context_.get()));
    PangoLayout* layout = out.layout.get();
    configure(layout, text, spec);
    // Counted before any ellipsis is set, since this tells whether the text exceeds maxLines. A
    // maxLines of zero or less means no limit.
    const int natural = pango_layout_get_line_count(layout);
    out.metrics.lineCount = natural;
    int drawn = natural;
    const bool limited = spec.maxLines > 0 && spec.width > 0 && natural > spec.maxLines;
    const bool singleOverflow =
        spec.width > 0 && spec.ellipsis != Ellipsis::none && (natural == 1 || spec.maxLines == 1);
    if (spec.ellipsis != Ellipsis::none && (limited || singleOverflow)) {
        pango_layout_set_ellipsize(layout, ellipsizeOf(spec.ellipsis));
        // A negative height counts lines instead of Pango units. With maxLines 2 and five natural
        // lines it is -2, and the line count is read again because ellipsizing changes it.
        pango_layout_set_height(layout, -std::max(1, spec.maxLines > 0 ? spec.maxLines : 1));
        drawn = pango_layout_get_line_count(layout);
        out.metrics.cut = limited || pango_layout_is_ellipsized(layout);
    } else if (limited) {
        // Without an ellipsis the layout still holds all its lines; show stops after drawnLines.
        drawn = spec.maxLines;
        out.metrics.cut = true;
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double width = 0;
    double natHeight = 0;
    for (int i = 0; i < drawn; ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
        PangoRectangle lineLogical;
        pango_layout_line_get_extents(line, nullptr, &lineLogical);
        width = std::max(width, double(lineLogical.width) / PANGO_SCALE);
        natHeight = std::max(natHeight, double(lineLogical.height) / PANGO_SCALE);
    }
    out.linesLeft = double(logical.x) / PANGO_SCALE;
    out.linesWidth = double(logical.width) / PANGO_SCALE;
    if (drawn == 0) natHeight = double(logical.height) / PANGO_SCALE;
    const double lineHeight = saneLength(spec.lineHeight, 10000);
    // Without a requested line height, the tallest drawn line sets the slot for all of them.
    out.slotHeight = lineHeight > 0 ? lineHeight : natHeight;
    out.drawnLines = drawn;
    // Even with no drawn lines the text takes one slot. Three lines in slots of 20 are 60 high.
    out.metrics.size = Size{width, out.slotHeight * std::max(1, drawn)};
    return out;
}

// A hit moves the entry to the front, so the back is the least recently used one. Splicing keeps
// list iterators valid, so the map needs no update.
const LaidOutText& PangoLayouts::get(std::string_view text, const TextLayout& layout) {
    std::string key = keyOf(text, layout);
    if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    cachedBytes_ += key.size();
    order_.emplace_front(key, make(text, layout));
    index_[std::move(key)] = order_.begin();
    // Evicts from the back and stops at one entry, so the new one survives even if its key alone
    // exceeds the byte limit. The map entry goes first, because its key is read from the list node
    // that pop_back destroys.
    while (order_.size() > kCachedLayouts ||
           (cachedBytes_ > kCachedTextBytes && order_.size() > 1)) {
        cachedBytes_ -= order_.back().first.size();
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    return order_.front().second;
}

// Goes through get, so it fills the cache and can evict entries like any other lookup.
double PangoLayouts::singleLineWidth(std::string_view text, const Font& font) {
    TextLayout layout;
    layout.font = font;
    return get(text, layout).metrics.size.width;
}

void PangoLayouts::show(cairo_t* cr, const LaidOutText& text, double x, double y, bool pathOnly) {
    PangoLayout* layout = text.layout.get();
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    int index = 0;
    do {
        if (index >= text.drawnLines) break;
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        // The iterator gives the baseline from the top of the layout; subtracting the line's top
        // makes it relative to the line, which is then placed by slot instead of Pango's own
        // spacing.
        const double baselineInLine =
            double(pango_layout_iter_get_baseline(iter) - logical.y) / PANGO_SCALE;
        const double lineHeight = double(logical.height) / PANGO_SCALE;
        // Each line centred in its slot.
        const double top = y + index * text.slotHeight + (text.slotHeight - lineHeight) / 2;
        cairo_move_to(cr, x + double(logical.x) / PANGO_SCALE, top + baselineInLine);
        if (pathOnly)
            pango_cairo_layout_line_path(cr, line);
        else
            pango_cairo_show_layout_line(cr, line);
        ++index;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
}

}  // namespace ovra
