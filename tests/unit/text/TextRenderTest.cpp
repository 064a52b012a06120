#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "fakes/FontCacheLeaks.h"
#include "platform/Symbols.h"
#include "platform/text/PangoLayouts.h"
#include "platform/text/TextBackend.h"

namespace ovra {
namespace {

TextLayout font(double size, double width = 0, FontWeight weight = FontWeight::regular) {
    TextLayout l;
    l.font.size = size;
    l.font.weight = weight;
    l.width = width;
    return l;
}

TEST(PangoTextMeasurer, WidthsLinesAndCuts) {
    auto measurer = makePangoTextMeasurer();
    const std::string text = "the quick brown fox jumps over the lazy dog";
    const auto one = measurer->measure(text, font(13.5));
    EXPECT_EQ(one.lineCount, 1);
    EXPECT_GT(one.size.width, 150);
    EXPECT_NEAR(measurer->singleLineWidth(text, font(13.5).font), one.size.width, 0.01);
    // Twice the size: twice as wide (metrics are not hinted, so they scale).
    EXPECT_NEAR(measurer->measure(text, font(27)).size.width, 2 * one.size.width, 1.0);
    // Bold is wider than regular.
    EXPECT_GT(measurer->measure(text, font(13.5, 0, FontWeight::bold)).size.width, one.size.width);

    // Wrapped in a third of its width: about three lines, each exactly the given line height.
    auto wrapped = font(13.5, one.size.width / 3 + 10);
    wrapped.lineHeight = 19;
    const auto w = measurer->measure(text, wrapped);
    EXPECT_GE(w.lineCount, 3);
    EXPECT_LE(w.size.width, wrapped.width);
    EXPECT_DOUBLE_EQ(w.size.height, 19.0 * w.lineCount);
    EXPECT_FALSE(w.cut);

    // At most two lines, with an ellipsis: two lines drawn, the full count still reported.
    wrapped.maxLines = 2;
    wrapped.ellipsis = Ellipsis::end;
    const auto cut = measurer->measure(text, wrapped);
    EXPECT_EQ(cut.lineCount, w.lineCount);
    EXPECT_TRUE(cut.cut);
    EXPECT_DOUBLE_EQ(cut.size.height, 38);
}

TEST(PangoTextMeasurer, CJKIsMeasuredWithAFallbackFont) {
    auto measurer = makePangoTextMeasurer();
    // Ideographs are roughly square: about the font size each, never zero (no tofu boxes of
    // some other width either way, but a missing font would give hex boxes far wider).
    const double w = measurer->singleLineWidth("大家好欢迎", font(20).font);
    EXPECT_NEAR(w, 100, 12);
}

TEST(PangoTextMeasurer, BadTextNeitherCrashesNorStalls) {
    auto measurer = makePangoTextMeasurer();
    const std::string huge(100000, 'w');
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& text :
         {std::string("\xff\xfe bad \xc3"), std::string("nul\0inside", 10), std::string(), huge}) {
        const auto m = measurer->measure(text, font(13));
        EXPECT_GE(m.size.height, 1) << text.size();
    }
    auto nan = font(NAN, NAN);
    nan.lineHeight = -5;
    EXPECT_GT(measurer->measure("text", nan).size.width, 0);
    EXPECT_GT(measurer->measure("text", font(1e9)).size.width, 0);
    // Room for a busy machine: 0.9 s was seen under a load of 60 on 8 cores.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

uint8_t alpha(const ImageBuffer& b, int x, int y) {
    return ImageBuffer::alphaOf(b.at(x, y));
}

TEST(PangoLayouts, KeepsManyShortTextsButFewLongOnes) {
    PangoLayouts layouts;
    // A burst of long captions keeps only what 64 KiB of text allows, not 96 layouts of them.
    for (int i = 0; i < 20; ++i) layouts.get(std::to_string(i) + std::string(8000, 'a'), font(13));
    EXPECT_GE(layouts.cachedLayouts(), 7u);
    EXPECT_LE(layouts.cachedLayouts(), 8u);
    for (int i = 0; i < 200; ++i) layouts.get("label " + std::to_string(i), font(13));
    EXPECT_EQ(layouts.cachedLayouts(), 96u);
}

TEST(CairoRenderer, ShapesColoursAndScale) {
    auto renderer = makeCairoRenderer();
    DisplayList list;
    list.size = {100, 50};
    list.add(RoundedRectItem{{{10, 10}, {80, 30}}, 15, Color::rgb255(245, 90, 90)});
    ImageBuffer image;
    renderer->render(list, 2, image);
    ASSERT_EQ(image.width, 200);
    ASSERT_EQ(image.height, 100);
    const uint32_t centre = image.at(100, 50);
    EXPECT_EQ(ImageBuffer::alphaOf(centre), 255);
    EXPECT_EQ(ImageBuffer::redOf(centre), 245);
    EXPECT_EQ(ImageBuffer::greenOf(centre), 90);
    // Outside the capsule's rounded corner, and outside the rectangle: transparent.
    EXPECT_EQ(alpha(image, 22, 22), 0);
    EXPECT_EQ(alpha(image, 5, 5), 0);

    // Half-transparent fill is premultiplied: alpha 128, red about half.
    list.items.clear();
    list.add(RoundedRectItem{{{0, 0}, {100, 50}}, 0, Color::white(0.5)});
    renderer->render(list, 1, image);
    EXPECT_NEAR(alpha(image, 50, 25), 128, 1);
    EXPECT_NEAR(ImageBuffer::redOf(image.at(50, 25)), 128, 1);
}

TEST(CairoRenderer, GroupsClipOpacityAndTranslate) {
    auto renderer = makeCairoRenderer();
    DisplayList list;
    list.size = {100, 100};
    list.add(PushClipItem{std::nullopt, {{0, 0}, {50, 100}}})
        .add(PushOpacityItem{0.5})
        .add(PushTranslateItem{{10, 0}})
        .add(RoundedRectItem{{{0, 0}, {100, 100}}, 0, Color::black()})
        .add(PopTranslateItem{})
        .add(PopOpacityItem{})
        .add(PopClipItem{})
        .add(PopClipItem{});  // unbalanced pops are ignored
    ImageBuffer image;
    renderer->render(list, 1, image);
    EXPECT_EQ(alpha(image, 5, 50), 0);          // left of the translated rectangle
    EXPECT_NEAR(alpha(image, 30, 50), 128, 1);  // inside: half opaque
    EXPECT_EQ(alpha(image, 70, 50), 0);         // clipped away
}

TEST(CairoRenderer, TextOutlineSymbolsAndDamage) {
    auto renderer = makeCairoRenderer();
    DisplayList list;
    list.size = {300, 100};
    TextItem text{"HELLO 你好", {10, 10}, font(30), Color::white()};
    text.outline = Stroke{Color::black(), 4};
    list.add(text);
    list.add(SymbolItem{"mic.fill", {{250, 10}, {20, 30}}, Color::white()});
    ImageBuffer image;
    renderer->render(list, 1, image);
    int white = 0, dark = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 240; ++x) {
            const uint32_t p = image.at(x, y);
            if (ImageBuffer::alphaOf(p) < 250) continue;
            if (ImageBuffer::redOf(p) > 240) ++white;
            if (ImageBuffer::redOf(p) < 15) ++dark;
        }
    EXPECT_GT(white, 300);  // glyph bodies
    EXPECT_GT(dark, 300);   // their outline

    // A translucent outline keeps its own opacity where its copies overlap, and its shadow
    // (in the outline's colour) lies under it at the shadow's opacity.
    DisplayList half;
    half.size = {300, 100};
    TextItem soft{"HELLO 你好", {10, 10}, font(30), Color::white()};
    soft.outline = Stroke{Color::black(0.5), 4};
    soft.shadow = Shadow{Color::black(0.25), 0, {0, 8}};
    half.add(soft);
    ImageBuffer translucent;
    renderer->render(half, 1, translucent);
    int outline = 0, shadow = 0, darker = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 300; ++x) {
            const uint32_t p = translucent.at(x, y);
            const int a = int(ImageBuffer::alphaOf(p));
            if (a == 0 || ImageBuffer::redOf(p) > 0) continue;  // empty, or over the fill
            outline += std::abs(a - 128) <= 1;
            shadow += std::abs(a - 64) <= 1;
            darker += a > 129;
        }
    EXPECT_GT(outline, 300);
    EXPECT_GT(shadow, 100);
    EXPECT_EQ(darker, 0);
    int symbol = 0;
    for (int y = 10; y < 40; ++y)
        for (int x = 250; x < 270; ++x) symbol += alpha(image, x, y) > 128;
    EXPECT_GT(symbol, 60);

    // Damage: only the damaged rectangle is cleared and redrawn.
    DisplayList empty;
    empty.size = list.size;
    renderer->render(empty, 1, image, Rect{{240, 0}, {60, 100}});
    EXPECT_EQ(alpha(image, 260, 30), 0);
    int kept = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 240; ++x) kept += alpha(image, x, y) > 0;
    EXPECT_GT(kept, 600);
}

TEST(CairoRenderer, BadListsDrawNothingHarmful) {
    auto renderer = makeCairoRenderer();
    DisplayList list;
    list.size = {NAN, 1e12};
    ImageBuffer image;
    renderer->render(list, 1, image);
    EXPECT_EQ(image.pixels.size(), 0u);
    list.size = {10, 10};
    list.add(RoundedRectItem{{{NAN, 0}, {5, 5}}, 2, Color::white()})
        .add(TextItem{std::string(100000, 'x'), {0, 0}, font(12), Color::white()})
        .add(SymbolItem{"no.such", {{0, 0}, {10, 10}}, Color::white()})
        .add(PushOpacityItem{NAN});
    renderer->render(list, NAN, image);
    EXPECT_EQ(image.width, 10);
}

}  // namespace
}  // namespace ovra
