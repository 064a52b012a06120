#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Geometry.h"
#include "core/SubtitleContent.h"
#include "core/SubtitleMetrics.h"
#include "core/UILocale.h"
#include "helper/subtitles/SubtitleViewModel.h"
#include "platform/TextMeasurer.h"

namespace ovra {

// Fits the bar's texts into their lines and measures the text block, on the display's text
// measurer. Fitted texts are cached: the controller's sizing and the drawing ask for the same
// fits. Main thread only.
class SubtitleTextMeasurer {
public:
    static constexpr size_t cacheCapacity = 32;
    // A caption keeps only its newest graphemes before any layout: more than three lines of the
    // narrowest glyphs on the widest text column never show, and a huge caption must not cost a
    // layout of its whole length.
    static constexpr size_t maxGraphemes = 8192;
    // The bytes looked at to find those graphemes; a longer caption is cut here first so that
    // even the segmentation never walks a megabyte.
    static constexpr size_t maxTailBytes = size_t{64} * 1024;

    static Font pillFont() { return Font{13, FontWeight::medium}; }
    static Font badgeFont() { return Font{10, FontWeight::medium}; }
    static Font textFont(double size) { return Font{size, FontWeight::medium}; }

    explicit SubtitleTextMeasurer(TextMeasurer& text);

    // "…" and the longest end of the text that fits `maxLines` lines of `width`; the text itself
    // when it fits.
    std::string fitted(std::string_view text, const Font& font, double lineHeight, double width,
                       int64_t maxLines);
    // The box of the text wrapped in `width`, never wider than `width`.
    Size textSize(std::string_view text, const Font& font, double lineHeight, double width);
    double singleLineWidth(std::string_view text, const Font& font);
    // Width of the synthetic-voice badge with its symbol and padding, and the room it takes.
    double badgeWidth(UILocale locale);

    // The size of the block the bar draws for this content.
    Size blockSize(SubtitleVisibleContent content, const std::optional<SubtitleLines>& lines,
                   const SubtitleMetrics& metrics, double textWidth, UILocale locale);
    Size pillSize(std::string_view text);

    // The newest end of a caption that can ever show (see maxGraphemes).
    static std::string_view visibleTail(std::string_view text);

    // How fitting and measuring lay a text out.
    static TextLayout layout(const Font& font, double lineHeight, double width,
                             TextAlignment alignment = TextAlignment::center);

    size_t cacheSize() const { return order_.size(); }
    bool isCached(std::string_view text, const Font& font, double lineHeight, double width,
                  int64_t maxLines) const;

private:
    struct FitKey {
        std::string text;
        double fontSize;
        double lineHeight;
        double width;
        int64_t maxLines;
        bool operator==(const FitKey&) const = default;
    };
    struct FitKeyHash {
        size_t operator()(const FitKey& k) const;
    };
    struct Entry {
        std::string fitted;
        std::list<FitKey>::iterator position;
    };

    struct HintKey {
        double fontSize;
        double lineHeight;
        double width;
        int64_t maxLines;
        auto operator<=>(const HintKey&) const = default;
    };

    bool fits(const std::string& text, const TextLayout& layout, int64_t maxLines);
    std::string fit(std::string_view text, const TextLayout& layout, int64_t maxLines,
                    std::optional<size_t>& hint);
    // The text a caption is fitted from: its visible tail, behind "…" when that cut something,
    // so a cut caption always shows the ellipsis.
    static std::string fitKeyText(std::string_view text);

    TextMeasurer& text_;
    std::list<FitKey> order_;  // oldest first
    std::unordered_map<FitKey, Entry, FitKeyHash> cache_;
    // Per font size, line height, width and line count: how many characters the last cut fit
    // kept. A live caption grows by a few words per update, so the next fit keeps about as
    // many, and the search starts there instead of from the whole text.
    std::map<HintKey, size_t> hints_;
};

}  // namespace ovra
