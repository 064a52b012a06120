#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/TextMeasurer.h"

namespace ovra {

// Text metrics a test can compute by hand: an ASCII character is 0.5 x the font size wide,
// any other character 1 x; a line is 1.2 x the font size tall unless the layout says otherwise.
// Wrapping breaks after spaces and on either side of a non-ASCII character.
class FakeTextMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view text, const TextLayout& layout) override {
        ++measures;
        const double lineHeight =
            layout.lineHeight > 0 ? layout.lineHeight : naturalLineHeight(layout.font);
        std::vector<double> lines = wrap(text, layout.font.size, layout.width);
        TextMetrics out;
        out.lineCount = static_cast<int>(lines.size());
        if (layout.maxLines > 0 && static_cast<int>(lines.size()) > layout.maxLines) {
            lines.resize(static_cast<size_t>(layout.maxLines));
            out.cut = true;
        }
        double width = 0;
        for (double w : lines) width = std::max(width, w);
        if (layout.width > 0 && width > layout.width) {
            if (layout.ellipsis != Ellipsis::none) out.cut = true;
            if (layout.ellipsis != Ellipsis::none || layout.maxLines > 0) width = layout.width;
        }
        out.size = Size{width, lineHeight * static_cast<double>(lines.size())};
        return out;
    }

    double singleLineWidth(std::string_view text, const Font& font) override {
        return wrap(text, font.size, 0).front();
    }

    static double naturalLineHeight(const Font& font) { return font.size * 1.2; }

    int measures = 0;

private:
    // Code points of UTF-8 text (bad bytes count as one character each).
    static std::vector<char32_t> decode(std::string_view s) {
        std::vector<char32_t> out;
        for (size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
            for (size_t k = 1; k < n && i + k < s.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            out.push_back(cp);
            i += n;
        }
        return out;
    }

    static std::vector<double> wrap(std::string_view text, double size, double width) {
        std::vector<double> lines{0};
        double pendingWord = 0;  // width of the word being built (ASCII run without spaces)
        auto place = [&](double w) {
            if (width > 0 && lines.back() > 0 && lines.back() + w > width) lines.push_back(0);
            lines.back() += w;
        };
        for (char32_t cp : decode(text)) {
            if (cp == U'\n') {
                place(pendingWord);
                pendingWord = 0;
                lines.push_back(0);
            } else if (cp == U' ') {
                place(pendingWord + size * 0.5);
                pendingWord = 0;
            } else if (cp < 0x80) {
                pendingWord += size * 0.5;
            } else {
                place(pendingWord);
                pendingWord = 0;
                place(size);
            }
        }
        place(pendingWord);
        return lines;
    }
};

}  // namespace ovra
