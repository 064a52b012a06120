/*
 * Cuts a caption down to the newest end that fits a number of lines and works out how large a box
 * the bar needs for it. The text is first reduced to its visible tail; a cache is asked next, and
 * on a miss a search lays out ever closer candidates, starting from the length that the last cut
 * with the same measures kept. The block's size is built from these fitted texts, so drawing with
 * the same arguments finds them in the cache. Measuring changes the cache and the hints, so calls
 * must not overlap.
 */
#include "helper/subtitles/SubtitleTextMeasurer.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/SubtitleTail.h"
#include "core/UnicodeText.h"

namespace ovra {

namespace {

// Symbol allowance, its spacing, the badge's padding and a little more.
constexpr double badgeExtras = 12 + 3 + 14 + 2;
// Up to this length a caption is first laid out whole; longer ones hardly ever fit.
constexpr size_t wholeFirstGraphemes = 256;

// True for UTF-8 bytes of the form 10xxxxxx, which continue a character begun earlier; a cut right
// before one would leave a broken character.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Every field that equality compares goes in. The running value is mixed into each step, so
// swapping two fields, say width 20 and line height 30, normally changes the hash.
size_t SubtitleTextMeasurer::FitKeyHash::operator()(const FitKey& k) const {
    size_t h = std::hash<std::string>()(k.text);
    for (size_t part : {std::hash<double>()(k.fontSize), std::hash<double>()(k.lineHeight),
                        std::hash<double>()(k.width), std::hash<int64_t>()(k.maxLines)})
        h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

SubtitleTextMeasurer::SubtitleTextMeasurer(TextMeasurer& text) : text_(text) {}

// Drawing uses this too, so a text breaks into the same lines as when it was fitted. A zero or
// negative width becomes 1.
TextLayout SubtitleTextMeasurer::layout(const Font& font, double lineHeight, double width,
                                        TextAlignment alignment) {
    TextLayout l;
    l.font = font;
    l.width = std::max(width, 1.0);
    l.lineHeight = lineHeight;
    l.alignment = alignment;
    return l;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view SubtitleTextMeasurer::visibleTail(std::string_view text) {
    // No more bytes than the graphemes kept: nothing to cut, no need to segment.
    if (text.size() <= maxGraphemes) return text;
    bool cut = false;
    if (text.size() > maxTailBytes) {
        // For 100000 bytes the cut lands at 34464, then moves on to the start of a character.
        size_t start = text.size() - maxTailBytes;
        while (start < text.size() && isContinuationByte(text[start])) ++start;
        text.remove_prefix(start);
        cut = true;
    }
    const auto characters = UnicodeText::graphemes(text);
    // After a byte cut the first cluster may have lost its base character.
    const size_t skip = cut ? 1 : 0;
    if (characters.size() <= skip) return cut ? std::string_view() : text;
    // Without a byte cut, 10000 clusters give first = 1808, which leaves the newest 8192. After a
    // byte cut at least one cluster goes, even when the count is within the limit.
    const size_t first = std::max(
        skip, characters.size() > maxGraphemes ? characters.size() - maxGraphemes : size_t{0});
    const size_t offset = static_cast<size_t>(characters[first].data() - text.data());
    return text.substr(offset);
}

bool SubtitleTextMeasurer::fits(const std::string& text, const TextLayout& layout,
                                int64_t maxLines) {
    if (text.empty()) return maxLines >= 0;
    return text_.measure(text, layout).lineCount <= maxLines;
}

// The hint comes in as the number of characters the last cut kept and goes out as this one's. It
// is cleared when the whole text fits and left alone for texts of fewer than two characters.
std::string SubtitleTextMeasurer::fit(std::string_view text, const TextLayout& layout,
                                      int64_t maxLines, std::optional<size_t>& hint) {
    auto fitsLines = [&](const std::string& t) { return fits(t, layout, maxLines); };
    const auto characters = UnicodeText::graphemes(text);
    const size_t n = characters.size();
    // Most captions fit: one layout says so.
    if (n <= wholeFirstGraphemes && fitsLines(std::string(text))) {
        hint.reset();
        return std::string(text);
    }
    if (n < 2) return SubtitleTail::fit(text, fitsLines);
    // "…" and the last k characters: the texts the plain search tries, whose answer is the
    // largest k below n that fits (fitting is monotonic in k).
    auto tail = [&](size_t k) {
        const size_t start =
            k == 0 ? text.size() : static_cast<size_t>(characters[n - k].data() - text.data());
        return std::string(SubtitleTail::ellipsis) + std::string(text.substr(start));
    };
    auto tailFits = [&](size_t k) { return fitsLines(tail(k)); };
    size_t good = 0;  // fits, or 0 (the bare ellipsis is the least answer)
    size_t bad = n;   // does not fit, or n (beyond the tails)
    if (hint && *hint > 0) {
        // Gallop away from the last answer until it is bracketed, then halve the bracket.
        const size_t h = std::min(*hint, n - 1);
        // With hint 100, 500 characters and a true answer of 110, the tails 100, 101, 103 and 107
        // fit and 115 does not; halving 107 to 115 then ends at 110.
        if (tailFits(h)) {
            good = h;
            for (size_t step = 1; good + step < bad; step *= 2) {
                if (!tailFits(good + step)) {
                    bad = good + step;
                    break;
                }
                good += step;
            }
        } else {
            bad = h;
            // As step stays below bad, the tail tried has at least one character. If none fits,
            // good stays 0 and the halving covers what is left.
            for (size_t step = 1; step < bad; step *= 2) {
                if (tailFits(bad - step)) {
                    good = bad - step;
                    break;
                }
                bad -= step;
            }
        }
    } else {
        // Grow a tail by doubling until it no longer fits, then search only inside it: no
        // layout is much longer than what shows.
        for (size_t k = 32; k < n; k *= 2) {
            if (!tailFits(k)) {
                bad = k;
                break;
            }
            good = k;
        }
    }
    // Good fits or is 0, bad fails or is n; once they are neighbours, good is the largest tail
    // that fits.
    while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        (tailFits(mid) ? good : bad) = mid;
    }
    // Everything but the first character fits: perhaps the whole text does.
    if (good == n - 1 && n > wholeFirstGraphemes && fitsLines(std::string(text))) {
        hint.reset();
        return std::string(text);
    }
    hint = good;
    return tail(good);
}

std::string SubtitleTextMeasurer::fitKeyText(std::string_view text) {
    const std::string_view tail = visibleTail(text);
    // The tail is an ending of the text, so equal sizes mean that nothing was cut.
    if (tail.size() == text.size()) return std::string(text);
    return std::string(SubtitleTail::ellipsis) + std::string(tail);
}

std::string SubtitleTextMeasurer::fitted(std::string_view text, const Font& font, double lineHeight,
                                         double width, int64_t maxLines) {
    FitKey key{fitKeyText(text), font.size, lineHeight, width, maxLines};
    if (auto it = cache_.find(key); it != cache_.end()) {
        // Moves the entry to the newest end. Splicing keeps list iterators valid, so the stored
        // position still holds.
        order_.splice(order_.end(), order_, it->second.position);
        return it->second.fitted;
    }
    std::optional<size_t> hint;
    const HintKey hintKey{font.size, lineHeight, width, maxLines};
    if (auto it = hints_.find(hintKey); it != hints_.end()) hint = it->second;
    std::string result = fit(key.text, layout(font, lineHeight, width), maxLines, hint);
    if (hint) {
        // Dropping all hints costs only extra layouts: a hint decides where the search starts, not
        // what it finds.
        if (hints_.size() >= cacheCapacity && !hints_.count(hintKey)) hints_.clear();
        hints_[hintKey] = *hint;
    } else {
        hints_.erase(hintKey);
    }
    if (order_.size() >= cacheCapacity) {
        // The map entry goes first, because its key is read from the list node that is then
        // destroyed.
        cache_.erase(order_.front());
        order_.pop_front();
    }
    // The list must have its copy before the map entry is made, which stores an iterator to it.
    order_.push_back(key);
    cache_.emplace(std::move(key), Entry{result, std::prev(order_.end())});
    return result;
}

bool SubtitleTextMeasurer::isCached(std::string_view text, const Font& font, double lineHeight,
                                    double width, int64_t maxLines) const {
    return cache_.count(
               FitKey{std::string(visibleTail(text)), font.size, lineHeight, width, maxLines}) > 0;
}

Size SubtitleTextMeasurer::textSize(std::string_view text, const Font& font, double lineHeight,
                                    double width) {
    if (text.empty()) return {0, 0};
    const Size s = text_.measure(text, layout(font, lineHeight, width)).size;
    // One unit is added to the rounded width, but the column is the limit: 120.2 gives 122 in a
    // column of 300 and 121 in one of 121.
    return {std::min(std::ceil(s.width) + 1, std::max(width, 0.0)), std::ceil(s.height)};
}

double SubtitleTextMeasurer::singleLineWidth(std::string_view text, const Font& font) {
    return std::ceil(text_.singleLineWidth(text, font));
}

// The label plus 31, of which the drawn capsule takes 29.
double SubtitleTextMeasurer::badgeWidth(UILocale locale) {
    return singleLineWidth(SubtitleContent::syntheticLabel(locale), badgeFont()) + badgeExtras;
}

// The 24 and 10 are twice the insets of 12 and 5 at which the view draws the label.
Size SubtitleTextMeasurer::pillSize(std::string_view text) {
    TextLayout oneLine;
    oneLine.font = pillFont();
    const double height = text_.measure(text, oneLine).size.height;
    return {singleLineWidth(text, pillFont()) + 24, std::ceil(height) + 10};
}

// Any change to widths, gaps or fitting here must be made in the view's addTextBlock as well,
// which places the lines inside the box of this size.
Size SubtitleTextMeasurer::blockSize(SubtitleVisibleContent content,
                                     const std::optional<SubtitleLines>& lines,
                                     const SubtitleMetrics& metrics, double textWidth,
                                     UILocale locale) {
    switch (content) {
        case SubtitleVisibleContent::none:
            return {0, 0};
        case SubtitleVisibleContent::paused:
            return pillSize(SubtitleContent::pausedLabel(locale));
        case SubtitleVisibleContent::toast:
            return pillSize(SubtitleContent::lockedToast(locale));
        case SubtitleVisibleContent::preview:
            return blockSize(SubtitleVisibleContent::text, SubtitleContent::previewSample(locale),
                             metrics, textWidth, locale);
        case SubtitleVisibleContent::text:
            break;
    }
    if (!lines) return {0, 0};
    double w1 = 0, h1 = 0;
    if (lines->secondary) {
        const Font font = textFont(metrics.secondaryFontSize);
        const auto text = fitted(*lines->secondary, font, metrics.secondaryLineHeight, textWidth,
                                 metrics.maxLines);
        const Size s = textSize(text, font, metrics.secondaryLineHeight, textWidth);
        w1 = std::max(s.width, 0.0);
        h1 = s.height;
    }
    const double b = lines->synthetic ? badgeWidth(locale) : 0;
    double w2 = 0, h2 = 0;
    if (lines->primary) {
        const Font font = textFont(metrics.primaryFontSize);
        // The badge and a gap of 8 come off the column, but the text keeps at least 80: a column
        // of 400 with a badge of 91 leaves 301, one of 150 leaves 80 instead of 51.
        const double w = lines->synthetic ? std::max(80.0, textWidth - b - 8) : textWidth;
        const auto text =
            fitted(*lines->primary, font, metrics.primaryLineHeight, w, metrics.maxLines);
        const Size s = textSize(text, font, metrics.primaryLineHeight, w);
        w2 = s.width + (lines->synthetic ? b + 8 : 0);
        h2 = s.height;
    }
    const double gap = lines->secondary ? metrics.lineGap : 0;
    double height = h1;
    if (lines->primary) {
        height = h1 + gap + h2;
    } else if (lines->reservePrimary) {
        // No primary line yet, but room for one is kept below the secondary.
        height = h1 + gap + metrics.primaryLineHeight;
    }
    const double width = std::max(w1, w2);
    // The padding is added only around something, so an empty block stays 0 by 0 and gets no
    // plate.
    if (width > 0 || height > 0)
        return {width + 2 * SubtitleMetrics::platePadH, height + 2 * SubtitleMetrics::platePadV};
    return {0, 0};
}

}  // namespace ovra
