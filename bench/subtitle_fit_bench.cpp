// What a caption update costs the subtitle bar's text fitting: a long caption that grows by a
// few characters per update is fitted to a two-line tail (a new text each time, so the cache
// misses), then the same text again (cache warm). The baseline is one Pango layout of the same
// text, in the same run. Prints the 50th and 95th percentiles and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "helper/subtitles/SubtitleTextMeasurer.h"
#include "platform/text/TextBackend.h"

using namespace ovra;
using Micros = std::chrono::duration<double, std::micro>;

namespace {

struct Stats {
    double p50;
    double p95;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

template <typename F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Micros(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    auto pango = makePangoTextMeasurer();
    SubtitleTextMeasurer fitter(*pango);
    const Font font = SubtitleTextMeasurer::textFont(30);
    const double lineHeight = 39;
    const double width = 600;
    const std::string pieces[] = {"会议", "字幕", "正在", "翻译", "内容", "继续"};

    std::string caption;
    for (int i = 0; i < 200; ++i) caption += pieces[i % 6];  // 400 characters to start with
    constexpr int updates = 400;
    std::vector<double> layout, cold, warm;
    size_t sink = 0;
    // Warm up fontconfig and the glyph caches.
    for (int i = 0; i < 20; ++i)
        sink += fitter.fitted(caption + "起", font, lineHeight, width, 2).size();
    for (int i = 0; i < updates; ++i) {
        caption += pieces[i % 6];
        // Baseline: one layout of the caption as it stands, a text Pango has not seen.
        const std::string probe = caption + "。";
        layout.push_back(timed([&] {
            sink += pango->measure(probe, SubtitleTextMeasurer::layout(font, lineHeight, width))
                        .lineCount;
        }));
        cold.push_back(
            timed([&] { sink += fitter.fitted(caption, font, lineHeight, width, 2).size(); }));
        warm.push_back(
            timed([&] { sink += fitter.fitted(caption, font, lineHeight, width, 2).size(); }));
    }
    const Stats l = stats(layout), c = stats(cold), w = stats(warm);
    std::printf("caption %zu bytes at the end, %d updates\n", caption.size(), updates);
    std::printf("one layout      p50 %8.1f us  p95 %8.1f us\n", l.p50, l.p95);
    std::printf("fit, new text   p50 %8.1f us  p95 %8.1f us  (p95 %.2f layouts)\n", c.p50, c.p95,
                c.p95 / l.p95);
    std::printf("fit, cache warm p50 %8.1f us  p95 %8.1f us  (p95 %.3f layouts)\n", w.p50, w.p95,
                w.p95 / l.p95);
    // A runaway caption of about 1 MB that keeps growing: cut before any layout.
    std::string huge;
    while (huge.size() < 1000000) huge += caption;
    std::vector<double> hugeFits;
    for (int i = 0; i < 50; ++i) {
        huge += pieces[i % 6];
        hugeFits.push_back(
            timed([&] { sink += fitter.fitted(huge, font, lineHeight, width, 2).size(); }));
    }
    const Stats h = stats(hugeFits);
    std::printf("fit, 1 MB text  p50 %8.1f us  p95 %8.1f us\n", h.p50, h.p95);
    const bool ok = c.p95 < 3000 && w.p95 < 300;
    std::printf("%s (targets: new text under 3 ms, warm under 0.3 ms at p95)\n",
                ok ? "PASS" : "FAIL");
    return sink == 0 ? 2 : (ok ? 0 : 1);
}
