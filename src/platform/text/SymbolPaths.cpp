/*
 * Turns a symbol name and a box into vector drawing on a Cairo context. The entry point at the end
 * moves the origin to the box's corner, scales by its height, looks the name up in a table built
 * on first use and calls the drawing function found there. Those functions combine small shape
 * helpers, some of which only add to the current path while others also paint it. Because Cairo's
 * fill and stroke clear the path, each drawing ends with one of them and leaves nothing for the
 * next shape. Colour is not set here: the context's current source is used.
 */
#include "platform/text/SymbolPaths.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

namespace ovra {

namespace {

// Symbols are drawn in a box of unit height and the symbol's own width (y down), then filled
// or stroked at a line width relative to that height.
using Draw = std::function<void(cairo_t*, double w)>;

// Adds a closed rounded rectangle to the path without painting it, so several can go into one fill
// or stroke. Only the four corner arcs are given; Cairo joins each arc to the current point with a
// straight line, which makes the sides.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // A radius beyond half the shorter side would make the corner arcs overlap. At exactly half,
    // the ends become semicircles: the microphone's 0.34 wide body with radius 0.17 is a capsule.
    r = std::min({r, w / 2, h / 2});
    // Without a new subpath, Cairo would draw a line from the previous current point to the first
    // arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void stroke(cairo_t* cr, double width) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void microphone(cairo_t* cr, double w) {
    const double cx = w / 2;
    roundedRect(cr, cx - 0.17, 0.0, 0.34, 0.62, 0.17);
    cairo_fill(cr);
    // Running the angle down from pi to 0 passes pi/2, which is the bottom with y down, so this is
    // a cup open at the top. Its lowest point is 0.42 + 0.3 = 0.72, where the stem starts.
    cairo_arc_negative(cr, cx, 0.42, 0.3, M_PI, 0);
    stroke(cr, 0.09);
    cairo_move_to(cr, cx, 0.72);
    cairo_line_to(cr, cx, 0.92);
    cairo_move_to(cr, cx - 0.17, 0.95);
    cairo_line_to(cr, cx + 0.17, 0.95);
    stroke(cr, 0.09);
}

void slash(cairo_t* cr, double w) {
    cairo_move_to(cr, 0.06, 0.06);
    cairo_line_to(cr, w - 0.06, 0.94);
    stroke(cr, 0.1);
}

// Takes no width: the shape keeps to the left, from 0.05 to 0.48, whatever the box, and leaves the
// right side to the waves.
void speaker(cairo_t* cr) {
    cairo_move_to(cr, 0.05, 0.35);
    cairo_line_to(cr, 0.22, 0.35);
    cairo_line_to(cr, 0.48, 0.1);
    cairo_line_to(cr, 0.48, 0.9);
    cairo_line_to(cr, 0.22, 0.65);
    cairo_line_to(cr, 0.05, 0.65);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void hand(cairo_t* cr, double w, bool filled) {
    const double x0 = (w - 0.7) / 2;
    // Four fingers and a palm.
    for (int i = 0; i < 4; ++i) {
        const double fx = x0 + 0.12 + i * 0.14;
        // The outer fingers start 0.08 lower than the middle two. All of them reach below 0.4,
        // where the palm begins, so the shapes overlap; as they all run in the same direction,
        // Cairo's default winding rule fills the overlap instead of cutting it out.
        roundedRect(cr, fx, 0.05 + (i == 0 || i == 3 ? 0.08 : 0), 0.11, 0.5, 0.055);
    }
    roundedRect(cr, x0 + 0.1, 0.4, 0.58, 0.55, 0.2);
    if (filled) {
        cairo_fill(cr);
    } else {
        stroke(cr, 0.07);
    }
}

void textLines(cairo_t* cr, double w, int align) {
    const double lengths[] = {1.0, 0.65, 1.0, 0.65};
    for (int i = 0; i < 4; ++i) {
        const double len = (w - 0.1) * lengths[i];
        // 0 aligns left, 1 centres and any other value aligns right. With w = 1 a short line is
        // 0.9 * 0.65 = 0.585 long and starts at 0.05, 0.2075 or 0.365.
        const double x = align == 0 ? 0.05 : align == 1 ? (w - len) / 2 : w - 0.05 - len;
        const double y = 0.14 + i * 0.24;
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x + len, y);
    }
    stroke(cr, 0.09);
}

// A stroked angle: from the first point to the tip and on to the last.
void chevron(cairo_t* cr, double x0, double y0, double tipX, double tipY, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, tipX, tipY);
    cairo_line_to(cr, x1, y1);
    stroke(cr, 0.12);
}

// Leaves the closed outline on the path, so the caller chooses between stroke and fill. Ten
// points, 36 degrees apart from straight up, alternate between the outer and inner radius. The
// centre is below 0.5 because the lower tips reach down only about 0.4: the star spans roughly
// 0.03 to 0.93.
void star(cairo_t* cr, double w) {
    const double cx = w / 2, cy = 0.53;
    for (int i = 0; i < 10; ++i) {
        const double r = i % 2 == 0 ? 0.5 : 0.21;
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
        i == 0 ? cairo_move_to(cr, x, y) : cairo_line_to(cr, x, y);
    }
    cairo_close_path(cr);
}

// The table is built once, on the first call, and the reference stays valid afterwards. Names must
// match exactly. A new entry should finish with a fill or stroke and take its horizontal positions
// from w where it is to follow the box's width.
const std::unordered_map<std::string, Draw>& symbols() {
    static const std::unordered_map<std::string, Draw> table{
        {"mic.fill", [](cairo_t* cr, double w) { microphone(cr, w); }},
        {"mic.slash.fill",
         [](cairo_t* cr, double w) {
             microphone(cr, w);
             slash(cr, w);
         }},
        {"hand.raised", [](cairo_t* cr, double w) { hand(cr, w, false); }},
        {"hand.raised.fill", [](cairo_t* cr, double w) { hand(cr, w, true); }},
        {"speaker.wave.2.fill",
         [](cairo_t* cr, double) {
             speaker(cr);
             cairo_arc(cr, 0.5, 0.5, 0.2, -M_PI / 4, M_PI / 4);
             // Keeps the end of the inner wave from being joined by a line to the start of the
             // outer one.
             cairo_new_sub_path(cr);
             cairo_arc(cr, 0.5, 0.5, 0.42, -M_PI / 4, M_PI / 4);
             stroke(cr, 0.09);
         }},
        {"speaker.slash.fill",
         [](cairo_t* cr, double w) {
             speaker(cr);
             slash(cr, w);
         }},
        {"pause.fill",
         [](cairo_t* cr, double w) {
             roundedRect(cr, w / 2 - 0.32, 0.08, 0.22, 0.84, 0.05);
             roundedRect(cr, w / 2 + 0.1, 0.08, 0.22, 0.84, 0.05);
             cairo_fill(cr);
         }},
        {"play.fill",
         [](cairo_t* cr, double w) {
             // The tip reaches 0.4 to the right but the back only 0.3 to the left, which brings
             // the triangle's centre of area nearer to the middle.
             cairo_move_to(cr, w / 2 - 0.3, 0.08);
             cairo_line_to(cr, w / 2 + 0.4, 0.5);
             cairo_line_to(cr, w / 2 - 0.3, 0.92);
             cairo_close_path(cr);
             cairo_fill(cr);
         }},
        {"stop.fill",
         [](cairo_t* cr, double w) {
             roundedRect(cr, w / 2 - 0.4, 0.1, 0.8, 0.8, 0.12);
             cairo_fill(cr);
         }},
        {"xmark",
         [](cairo_t* cr, double w) {
             cairo_move_to(cr, w / 2 - 0.36, 0.14);
             cairo_line_to(cr, w / 2 + 0.36, 0.86);
             cairo_move_to(cr, w / 2 + 0.36, 0.14);
             cairo_line_to(cr, w / 2 - 0.36, 0.86);
             stroke(cr, 0.12);
         }},
        {"lock",
         [](cairo_t* cr, double w) {
             // Going down from 0, Cairo takes pi as -pi, so the arc passes over the top and forms
             // the shackle; cairo_arc with the same angles would hang below.
             cairo_arc_negative(cr, w / 2, 0.35, 0.22, 0, M_PI);
             stroke(cr, 0.09);
             roundedRect(cr, w / 2 - 0.36, 0.42, 0.72, 0.52, 0.08);
             stroke(cr, 0.09);
         }},
        {"lock.fill",
         [](cairo_t* cr, double w) {
             cairo_arc_negative(cr, w / 2, 0.35, 0.22, 0, M_PI);
             stroke(cr, 0.09);
             roundedRect(cr, w / 2 - 0.36, 0.42, 0.72, 0.52, 0.08);
             cairo_fill(cr);
         }},
        {"macwindow",
         [](cairo_t* cr, double w) {
             roundedRect(cr, 0.06, 0.1, w - 0.12, 0.8, 0.12);
             stroke(cr, 0.08);
             // The line ends on the centre lines of the frame's sides, so its round caps merge
             // into the frame.
             cairo_move_to(cr, 0.06, 0.32);
             cairo_line_to(cr, w - 0.06, 0.32);
             stroke(cr, 0.08);
         }},
        {"captions.bubble",
         [](cairo_t* cr, double w) {
             roundedRect(cr, 0.05, 0.08, w - 0.1, 0.68, 0.14);
             // The tail starts and ends at 0.76, the bubble's bottom edge (0.08 + 0.68), and is
             // left open there.
             cairo_move_to(cr, 0.3, 0.76);
             cairo_line_to(cr, 0.24, 0.95);
             cairo_line_to(cr, 0.5, 0.76);
             stroke(cr, 0.08);
             cairo_move_to(cr, 0.25, 0.35);
             cairo_line_to(cr, w - 0.25, 0.35);
             cairo_move_to(cr, 0.25, 0.52);
             cairo_line_to(cr, w - 0.45, 0.52);
             stroke(cr, 0.08);
         }},
        {"desktopcomputer",
         [](cairo_t* cr, double w) {
             roundedRect(cr, 0.05, 0.08, w - 0.1, 0.62, 0.08);
             stroke(cr, 0.08);
             cairo_move_to(cr, w / 2, 0.7);
             cairo_line_to(cr, w / 2, 0.88);
             cairo_move_to(cr, w / 2 - 0.22, 0.9);
             cairo_line_to(cr, w / 2 + 0.22, 0.9);
             stroke(cr, 0.08);
         }},
        {"waveform",
         [](cairo_t* cr, double w) {
             const double heights[] = {0.3, 0.6, 0.9, 0.5, 0.75, 0.35};
             for (int i = 0; i < 6; ++i) {
                 // Six bars have five gaps, so the first stands at 0.08 and the last at w - 0.08.
                 // With w = 1 the step is 0.168.
                 const double x = 0.08 + i * (w - 0.16) / 5;
                 cairo_move_to(cr, x, 0.5 - heights[i] / 2);
                 cairo_line_to(cr, x, 0.5 + heights[i] / 2);
             }
             stroke(cr, 0.09);
         }},
        {"star",
         [](cairo_t* cr, double w) {
             star(cr, w);
             stroke(cr, 0.07);
         }},
        {"star.fill",
         [](cairo_t* cr, double w) {
             star(cr, w);
             cairo_fill(cr);
         }},
        {"text.alignleft", [](cairo_t* cr, double w) { textLines(cr, w, 0); }},
        {"text.aligncenter", [](cairo_t* cr, double w) { textLines(cr, w, 1); }},
        {"text.alignright", [](cairo_t* cr, double w) { textLines(cr, w, 2); }},
        {"rectangle.portrait.and.arrow.right",
         [](cairo_t* cr, double w) {
             // The frame is left open on its right side between 0.25 and 0.75, so the arrow at 0.5
             // passes through the gap.
             cairo_move_to(cr, 0.55, 0.25);
             cairo_line_to(cr, 0.55, 0.08);
             cairo_line_to(cr, 0.08, 0.08);
             cairo_line_to(cr, 0.08, 0.92);
             cairo_line_to(cr, 0.55, 0.92);
             cairo_line_to(cr, 0.55, 0.75);
             cairo_move_to(cr, 0.35, 0.5);
             cairo_line_to(cr, w - 0.05, 0.5);
             cairo_move_to(cr, w - 0.25, 0.32);
             cairo_line_to(cr, w - 0.05, 0.5);
             cairo_line_to(cr, w - 0.25, 0.68);
             stroke(cr, 0.08);
         }},
        {"chevron.down",
         [](cairo_t* cr, double w) { chevron(cr, 0.1, 0.3, w / 2, 0.72, w - 0.1, 0.3); }},
        {"chevron.up",
         [](cairo_t* cr, double w) { chevron(cr, 0.1, 0.7, w / 2, 0.28, w - 0.1, 0.7); }},
        {"chevron.left",
         [](cairo_t* cr, double w) { chevron(cr, w - 0.15, 0.1, 0.15, 0.5, w - 0.15, 0.9); }},
        {"chevron.right",
         [](cairo_t* cr, double w) { chevron(cr, 0.15, 0.1, w - 0.15, 0.5, 0.15, 0.9); }},
    };
    return table;
}

}  // namespace

void drawSymbol(cairo_t* cr, std::string_view name, const Rect& box) {
    // Written as !(x > 0) so that NaN is refused along with zero and negative sizes. A zero scale
    // would put the context into an error state, which cairo_restore does not clear and which
    // stops later drawing too.
    if (!(box.width() > 0) || !(box.height() > 0) || !std::isfinite(box.minX()) ||
        !std::isfinite(box.minY()))
        return;
    cairo_save(cr);
    // The path is not part of what cairo_save keeps: anything pending would be painted with the
    // symbol, so it is dropped, and cairo_restore does not bring it back.
    cairo_new_path(cr);
    cairo_translate(cr, box.minX(), box.minY());
    const double h = box.height();
    // The same factor on both axes keeps circles round and lines evenly thick. A 40 by 20 box
    // gives h = 20 and w = 2.
    cairo_scale(cr, h, h);
    const double w = box.width() / h;
    const auto& table = symbols();
    if (auto it = table.find(std::string(name)); it != table.end()) {
        it->second(cr, w);
    } else {
        cairo_arc(cr, w / 2, 0.5, 0.3, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace ovra
