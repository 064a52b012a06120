/*
 * Looks up symbol names in one constant table of width-to-height ratios. The membership test and
 * the size calculation both scan it from the start and compare names exactly. A name missing from
 * the table still gets a size, so a caller that must tell the two cases apart needs the membership
 * test.
 */
#include "platform/Symbols.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace ovra {

namespace {

// Width relative to height for each symbol the overlays use.
constexpr std::array<std::pair<std::string_view, double>, 26> kSymbols{{
    {"mic.fill", 0.75},
    {"mic.slash.fill", 0.9},
    {"hand.raised", 0.85},
    {"hand.raised.fill", 0.85},
    {"speaker.wave.2.fill", 1.3},
    {"speaker.slash.fill", 1.1},
    {"pause.fill", 0.8},
    {"play.fill", 0.8},
    {"stop.fill", 0.9},
    {"xmark", 0.9},
    {"lock", 0.8},
    {"lock.fill", 0.8},
    {"macwindow", 1.2},
    {"captions.bubble", 1.15},
    {"desktopcomputer", 1.15},
    {"waveform", 1.1},
    {"star", 1.05},
    {"star.fill", 1.05},
    {"text.alignleft", 1.05},
    {"text.aligncenter", 1.05},
    {"text.alignright", 1.05},
    {"rectangle.portrait.and.arrow.right", 1.15},
    {"chevron.down", 1.1},
    {"chevron.up", 1.1},
    {"chevron.left", 0.65},
    {"chevron.right", 0.65},
}};

}  // namespace

bool isKnownSymbol(std::string_view name) {
    return std::any_of(kSymbols.begin(), kSymbols.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

Size symbolSize(std::string_view name, double fontSize) {
    if (!std::isfinite(fontSize) || fontSize <= 0) return Size{};
    // An unknown name keeps this ratio and gets a square box.
    double aspect = 1;
    for (const auto& [n, a] : kSymbols)
        if (n == name) aspect = a;
    // Symbols stand a little taller than the font's cap height, like the glyphs they replace.
    const double height = fontSize * 1.05;
    // At font size 20 the height is 21, and "mic.fill" comes out 15.75 wide.
    return Size{height * aspect, height};
}

}  // namespace ovra
