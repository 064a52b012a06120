// Drawing the closed island with a full caption strip into a 1920x820 panel (the island's strip
// on a 1920x1080 screen), against drawing a blank panel of the same size, in the same run.
// With a display (scripts/services) the same is also timed through a real panel: drawing, the
// upload to the window and a round trip to the server.
//
//   build-x/bench/island_draw_bench [frames]
//
// Prints one JSON line: medians in microseconds and the ratios to the blank panel.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "MedianMicros.h"
#include "helper/island/IslandView.h"
#include "helper/island/IslandViewModel.h"
#include "platform/text/TextBackend.h"
#include "platform/x11/X11Backend.h"
#include "runtime/MainLoop.h"

using namespace ovra;

namespace {

CaptionSnapshot fullStrip() {
    // Two bilingual rows, each longer than the strip, so every line slides its tail.
    std::vector<CaptionRow> rows;
    rows.emplace_back(
        "1",
        "so the plan for the next quarter is to ship the overlay on every desktop "
        "we support and then measure how people use it",
        "所以下个季度的计划是在我们支持的每个桌面上发布悬浮窗，然后衡量人们如何使用它", true, true,
        std::nullopt, false, std::nullopt);
    rows.emplace_back("2",
                      "and while that happens we keep an eye on the captions that stream in live "
                      "from the meeting",
                      "与此同时我们会关注会议中实时传来的字幕", false, false, std::nullopt, false,
                      std::nullopt);
    return CaptionSnapshot("bench", IslandStatus::recording, 754000, IslandDisplay::bilingual, true,
                           std::move(rows), std::nullopt, MeetingMicrophone::on);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    MainLoop loop;
    auto text = makePangoTextMeasurer();
    IslandViewModel model(loop, {{{0, 0}, {1920, 1080}}, false, {0, 0}});
    model.apply(fullStrip());
    IslandView view(model, *text, loop);
    view.setPanelSize({1920, 820});
    const DisplayList island = view.draw();
    DisplayList blank;
    blank.size = island.size;

    auto renderer = makeCairoRenderer();
    ImageBuffer buffer;
    const double blankUs = medianMicros(frames, [&] { renderer->render(blank, 1, buffer); });
    const double islandUs = medianMicros(frames, [&] { renderer->render(island, 1, buffer); });
    const Rect strip = view.stripRect();
    const double stripUs =
        medianMicros(frames, [&] { renderer->render(island, 1, buffer, strip); });

    std::string panel;
    std::string whyNot;
    if (std::getenv("DISPLAY")) {
        if (auto display = openX11Display(loop, whyNot)) {
            auto p = display->makePanel({kIslandPanelLevel, {{0, 260}, {1920, 820}}, "bench"});
            p->orderFront();
            // One loop turn flushes the requests; the pointer query waits for the server.
            auto turn = [&] {
                loop.async([&] { loop.stop(); });
                loop.run();
                (void)display->pointer().location();
            };
            turn();
            const double panelBlank = medianMicros(frames / 3, [&] {
                p->setContent(blank);
                turn();
            });
            const double panelIsland = medianMicros(frames / 3, [&] {
                p->setContent(island);
                turn();
            });
            const double panelStrip = medianMicros(frames / 3, [&] {
                p->setContent(island, strip);
                turn();
            });
            char buf[256];
            std::snprintf(buf, sizeof buf,
                          ", \"panel_blank_us\": %.1f, \"panel_island_us\": %.1f, "
                          "\"panel_strip_us\": %.1f, \"panel_island_ratio\": %.2f",
                          panelBlank, panelIsland, panelStrip, panelIsland / panelBlank);
            panel = buf;
        }
    }
    std::printf(
        "{\"frames\": %d, \"blank_us\": %.1f, \"island_us\": %.1f, \"strip_damage_us\": %.1f, "
        "\"island_ratio\": %.2f, \"strip_ratio\": %.2f%s}\n",
        frames, blankUs, islandUs, stripUs, islandUs / blankUs, stripUs / blankUs, panel.c_str());
    return islandUs < 2000 ? 0 : 1;
}
