// Drawing the subtitle bar's two caption lines with their outline and shadow, against drawing
// the same lines plain and against the outline made of eight offset copies in an opacity group
// (the way it was drawn before), in the same run, at scale 1 and 2.
//
//   build-x/bench/subtitle_draw_bench [frames]
//
// Prints the medians in microseconds and the ratios to the plain lines.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "MedianMicros.h"
#include "platform/text/TextBackend.h"

using namespace ovra;

namespace {

// Draws the same two caption lines in three ways and times only the rendering, since each display
// list is built once before the measurements. All three lists share the canvas size, text
// positions and layout, so they differ just in how the edge around the letters is made. The exit
// code is 0 only if the outlined list beats the copied one at both scales.
const std::pair<std::string, double> kLines[] = {
    {"…the meeting captions keep coming while we talk about the plan for the next quarter and "
     "what ships first",
     40},
    {"…会议字幕正在翻译内容继续今天讨论下个季度的计划是在我们支持的每个桌面上发布悬浮窗然后衡量"
     "人们如何使用它",
     130}};

TextLayout lineLayout() {
    TextLayout l;
    l.font = Font{30, FontWeight::medium};
    // Centred in the 1,536 wide canvas when placed at x 68: 68 + 1,400 + 68.
    l.width = 1400;
    l.lineHeight = 39;
    l.alignment = TextAlignment::center;
    return l;
}

DisplayList plainLines() {
    DisplayList list;
    list.size = {1536, 250};
    for (const auto& [text, y] : kLines)
        list.add(TextItem{text, {68, y}, lineLayout(), {1, 1, 1, 1}});
    return list;
}

DisplayList outlinedLines() {
    DisplayList list;
    list.size = {1536, 250};
    for (const auto& [text, y] : kLines) {
        TextItem item{text, {68, y}, lineLayout(), {1, 1, 1, 1}};
        // Matches the copied variant: 2.7 is twice its 1.35 offset, and 0.88 is its group's
        // opacity.
        item.outline = Stroke{Color::black(0.88), 2.7, true};
        item.shadow = Shadow{Color::black(0.6), 4, {0, 1}};
        list.add(item);
    }
    return list;
}

DisplayList copiedLines() {
    DisplayList list;
    list.size = {1536, 250};
    for (const auto& [text, y] : kLines) {
        PushClipItem clip;
        clip.rect = {{60, y - 10}, {1420, 100}};
        list.add(clip);
        // The copies are opaque and overlap, so the group fades them together; fading each one
        // alone would make the overlaps darker.
        list.add(PushOpacityItem{0.88});
        for (int i = 0; i < 8; ++i) {
            // Steps of 45 degrees around the text: copy 0 lies 1.35 to the right, copy 2 lies 1.35
            // below.
            const double a = 2 * std::numbers::pi * i / 8;
            TextItem copy{text,
                          {68 + 1.35 * std::cos(a), y + 1.35 * std::sin(a)},
                          lineLayout(),
                          Color::black()};
            // One copy carries the shadow, as eight would pile up into a darker one.
            if (i == 0) copy.shadow = Shadow{Color::black(0.6), 4, {0, 1}};
            list.add(copy);
        }
        list.add(PopOpacityItem{});
        list.add(PopClipItem{});
        // Added after both pops, so the white text lies over the copies at full opacity and
        // outside the clip.
        list.add(TextItem{text, {68, y}, lineLayout(), {1, 1, 1, 1}});
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 frames; an argument that isn't a number reads as 0 and so also gives 10.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    auto renderer = makeCairoRenderer();
    ImageBuffer buffer;
    const DisplayList plain = plainLines(), outlined = outlinedLines(), copied = copiedLines();
    bool good = true;
    for (const double scale : {1.0, 2.0}) {
        const double p = medianMicros(frames, [&] { renderer->render(plain, scale, buffer); });
        const double o = medianMicros(frames, [&] { renderer->render(outlined, scale, buffer); });
        const double c = medianMicros(frames, [&] { renderer->render(copied, scale, buffer); });
        std::printf(
            "scale %.0f: plain %.0f us, outlined %.0f us (%.2f x plain), eight copies %.0f us "
            "(%.2f x plain); outlined / copies %.2f\n",
            scale, p, o, o / p, c, c / p, o / c);
        // One scale where the outline is not strictly faster fails the whole run, yet the
        // remaining scale is still measured and printed.
        good = good && o < c;
    }
    return good ? 0 : 1;
}
