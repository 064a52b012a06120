#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/SubtitleTail.h"
#include "core/UnicodeText.h"
#include "fakes/FakeTextMeasurer.h"
#include "fakes/FontCacheLeaks.h"
#include "helper/subtitles/SubtitleTextMeasurer.h"
#include "platform/text/TextBackend.h"

using namespace ovra;

namespace {

// The real measurer, noting the longest text it was asked to lay out.
class RecordingMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view text, const TextLayout& layout) override {
        longest = std::max(longest, text.size());
        ++calls;
        return real->measure(text, layout);
    }
    double singleLineWidth(std::string_view text, const Font& font) override {
        return real->singleLineWidth(text, font);
    }
    std::unique_ptr<TextMeasurer> real = makePangoTextMeasurer();
    size_t longest = 0;
    int calls = 0;
};

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

int lineCount(TextMeasurer& m, const std::string& text, const Font& font, double lh, double w) {
    return m.measure(text, SubtitleTextMeasurer::layout(font, lh, w)).lineCount;
}

}  // namespace

TEST(SubtitleTextMeasurer, FitsKeepTheLongestTailThatFitsWithPango) {
    RecordingMeasurer pango;
    SubtitleTextMeasurer fitter(pango);
    const std::string cjk = repeat("这是一个很长的字幕，", 30);
    const std::string latin = repeat("the quick brown fox jumps over the lazy dog ", 20);
    // Combining marks and emoji sequences must never be split.
    const std::string clusters = repeat("e\u0301 👩‍👩‍👧 🇫🇷 na\u0303o ", 60);
    struct Case {
        const std::string* text;
        double width;
        int64_t maxLines;
    };
    const Case cases[] = {{&cjk, 600, 2},   {&cjk, 240, 1},      {&latin, 600, 3},
                          {&latin, 420, 2}, {&clusters, 600, 2}, {&clusters, 300, 1}};
    for (const auto& c : cases) {
        const Font font = SubtitleTextMeasurer::textFont(30);
        const double lh = 39;
        const std::string fitted = fitter.fitted(*c.text, font, lh, c.width, c.maxLines);
        SCOPED_TRACE(fitted);
        const std::string_view ellipsis = SubtitleTail::ellipsis;
        ASSERT_EQ(fitted.substr(0, ellipsis.size()), ellipsis);
        const std::string tail = fitted.substr(ellipsis.size());
        ASSERT_FALSE(tail.empty());
        ASSERT_TRUE(c.text->ends_with(tail));
        EXPECT_LE(lineCount(pango, fitted, font, lh, c.width), c.maxLines);
        // Cut at a character boundary, and one more character would not fit.
        const auto all = UnicodeText::graphemes(*c.text);
        const size_t kept = UnicodeText::graphemeCount(tail);
        const size_t start = static_cast<size_t>(all[all.size() - kept].data() - c.text->data());
        EXPECT_EQ(c.text->substr(start), tail);
        const size_t more = static_cast<size_t>(all[all.size() - kept - 1].data() - c.text->data());
        const std::string longer = std::string(ellipsis) + c.text->substr(more);
        EXPECT_GT(lineCount(pango, longer, font, lh, c.width), c.maxLines);
        // The same answer as the plain search over the whole caption.
        EXPECT_EQ(fitted, SubtitleTail::fit(*c.text, [&](const std::string& t) {
                      return lineCount(pango, t, font, lh, c.width) <= c.maxLines;
                  }));
    }

    // What fits is left alone.
    for (const std::string text : {"你好", "short line", ""})
        EXPECT_EQ(fitter.fitted(text, SubtitleTextMeasurer::textFont(30), 39, 600, 2), text);
}

TEST(SubtitleTextMeasurer, ALiveCaptionRefitsFromTheLastAnswer) {
    // Captions that grow a word at a time, and a new row that starts short: each refit gives
    // the plain search's answer over the whole caption, with far fewer layouts than a fitter
    // that starts afresh each time.
    RecordingMeasurer hinted, fresh;
    SubtitleTextMeasurer fitter(hinted);
    const Font font = SubtitleTextMeasurer::textFont(30);
    const std::string words[] = {"the ", "meeting ", "captions ", "keep ", "会议", "字幕。"};
    for (const double width : {600.0, 1500.0}) {
        std::string caption;
        for (int i = 0; i < 90; ++i) {
            caption = i == 60 ? "new row " : caption + words[i % 6];
            SCOPED_TRACE(caption);
            const std::string fitted = fitter.fitted(caption, font, 39, width, 2);
            SubtitleTextMeasurer plain(fresh);
            EXPECT_EQ(fitted, plain.fitted(caption, font, 39, width, 2));
            EXPECT_EQ(fitted, SubtitleTail::fit(caption, [&](const std::string& t) {
                          return lineCount(*fresh.real, t, font, 39, width) <= 2;
                      }));
        }
    }
    EXPECT_LT(hinted.calls * 3, fresh.calls * 2);
}

TEST(SubtitleTextMeasurer, AHugeCaptionIsCutBeforeAnyLayout) {
    RecordingMeasurer pango;
    SubtitleTextMeasurer fitter(pango);
    const std::string huge = repeat("字幕", 170000) + "END";  // about 1 MB
    const std::string fitted = fitter.fitted(huge, SubtitleTextMeasurer::textFont(30), 39, 600, 2);
    EXPECT_TRUE(fitted.starts_with("…"));
    EXPECT_TRUE(fitted.ends_with("字幕END"));
    // No layout of more than a handful of lines' worth of text, and few of them.
    EXPECT_LE(pango.longest, 1024u);
    EXPECT_LE(pango.calls, 24);

    const auto tail = SubtitleTextMeasurer::visibleTail(huge);
    EXPECT_EQ(UnicodeText::graphemeCount(tail), SubtitleTextMeasurer::maxGraphemes);
    EXPECT_TRUE(huge.ends_with(tail));
    // A cut inside a cluster drops the broken start; a short text stays whole.
    const std::string marks = "a" + repeat("\u0301", 40000);
    EXPECT_EQ(SubtitleTextMeasurer::visibleTail(marks), "");
    EXPECT_EQ(SubtitleTextMeasurer::visibleTail("e\u0301x"), "e\u0301x");
}

TEST(SubtitleTextMeasurer, CacheForgetsTheLeastRecentlyUsedFit) {
    FakeTextMeasurer fake;
    SubtitleTextMeasurer fitter(fake);
    const Font font = SubtitleTextMeasurer::textFont(30);
    auto fit = [&](int i) {
        return fitter.fitted("caption " + std::to_string(i), font, 39, 600, 2);
    };
    for (int i = 0; i < 32; ++i) fit(i);
    EXPECT_EQ(fitter.cacheSize(), 32u);
    const int before = fake.measures;
    fit(0);  // a hit: no layout, and 0 becomes the most recent
    EXPECT_EQ(fake.measures, before);
    fit(32);
    EXPECT_EQ(fitter.cacheSize(), 32u);
    EXPECT_TRUE(fitter.isCached("caption 0", font, 39, 600, 2));
    EXPECT_FALSE(fitter.isCached("caption 1", font, 39, 600, 2));
    EXPECT_TRUE(fitter.isCached("caption 2", font, 39, 600, 2));
    // Every part of the key counts.
    EXPECT_FALSE(fitter.isCached("caption 0", font, 39, 600, 3));
    EXPECT_FALSE(fitter.isCached("caption 0", font, 39, 601, 2));
    EXPECT_FALSE(fitter.isCached("caption 0", SubtitleTextMeasurer::textFont(17), 39, 600, 2));

    // A cut caption keeps its ellipsis even where the kept end would fit whole (the fake never
    // breaks a word), and is not mistaken for the same text sent uncut.
    const std::string word(SubtitleTextMeasurer::maxGraphemes, 'x');
    const std::string longer = "y" + std::string(SubtitleTextMeasurer::maxGraphemes, 'x');
    EXPECT_TRUE(fitter.fitted(word, font, 39, 600, 2) == word);
    const std::string cut = fitter.fitted(longer, font, 39, 600, 2);
    EXPECT_EQ(cut.size(), word.size() + 3);
    EXPECT_TRUE(cut == "…" + word);
}

TEST(SubtitleTextMeasurer, BlockSizes) {
    FakeTextMeasurer fake;  // ASCII 0.5 em wide, other characters 1 em
    SubtitleTextMeasurer m(fake);
    const SubtitleMetrics metrics(1.0, 2);  // primary 30 pt / 39, secondary 17 pt / 23, gap 4
    using V = SubtitleVisibleContent;
    EXPECT_EQ(m.blockSize(V::none, std::nullopt, metrics, 600, UILocale::en), (Size{0, 0}));
    EXPECT_EQ(m.blockSize(V::text, std::nullopt, metrics, 600, UILocale::en), (Size{0, 0}));

    SubtitleLines bilingual{"1", "abcd", "你好", true, false, false};
    // Secondary 4 x 8.5 = 34 (+1) by 23; primary 2 x 30 = 60 (+1) by 39; gap 4; plate 36 x 16.
    EXPECT_EQ(m.blockSize(V::text, bilingual, metrics, 600, UILocale::en), (Size{97, 82}));

    SubtitleLines waiting{"1", "abcd", std::nullopt, false, true, false};
    EXPECT_EQ(m.blockSize(V::text, waiting, metrics, 600, UILocale::en),
              (Size{35 + 36, 23 + 4 + 39 + 16}));

    // Synthetic on a narrow column: the primary line still gets 80 points.
    SubtitleLines synthetic{"1", std::nullopt, repeat("字", 10), false, false, true};
    const double b = m.badgeWidth(UILocale::en);
    const Size s = m.blockSize(V::text, synthetic, metrics, 100, UILocale::en);
    // Two 30-point characters per 80-point line: "…" and the last three characters.
    EXPECT_EQ(s.width, 61 + b + 8 + 36);
    EXPECT_EQ(s.height, 2 * 39 + 16);

    // A text is never reported wider than its column.
    EXPECT_EQ(m.textSize(repeat("x", 200), SubtitleTextMeasurer::textFont(30), 39, 300).width, 300);

    const Size pill = m.blockSize(V::paused, std::nullopt, metrics, 600, UILocale::en);
    EXPECT_EQ(pill.height, std::ceil(13 * 1.2) + 10);
    EXPECT_EQ(pill.width, m.singleLineWidth(SubtitleContent::pausedLabel(UILocale::en),
                                            SubtitleTextMeasurer::pillFont()) +
                              24);
}
