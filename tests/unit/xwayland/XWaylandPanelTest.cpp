// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/DisplayList.h"
#include "platform/Panel.h"
#include "platform/x11/X11Backend.h"
#include "runtime/MainLoop.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

bool isXWayland(Display* display) {
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources) return false;
    bool found = false;
    for (int i = 0; i < resources->noutput && !found; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        found = info && info->name && std::strncmp(info->name, "XWAYLAND", 8) == 0;
        if (info) XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    return found;
}

// What a window of the panel shows: its size and the colour of its bottom right pixel.
using Shown = std::tuple<int, int, unsigned long>;

// Every viewable window of that name, as another client of the server sees it.
std::vector<Shown> shownWindows(Display* display, const char* name) {
    std::vector<Shown> out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        char* title = nullptr;
        const bool ours =
            XFetchName(display, children[i], &title) && title && std::strcmp(title, name) == 0;
        if (title) XFree(title);
        XWindowAttributes a{};
        if (!ours || !XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable)
            continue;
        // A window unmapped meanwhile answers an error (logged by the helper's handler).
        XImage* image =
            XGetImage(display, children[i], a.width - 1, a.height - 1, 1, 1, AllPlanes, ZPixmap);
        if (!image) continue;
        out.emplace_back(a.width, a.height, XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
    }
    if (children) XFree(children);
    return out;
}

DisplayList solid(Size size, Color colour) {
    DisplayList list;
    list.size = size;
    list.add(RoundedRectItem{{{0, 0}, size}, 0, colour});
    return list;
}

// On XWayland each picture is a window of its own: a panel that changes size shows the last
// picture whole until the next one, of the new size, takes its place; never one cut to the new
// size or repeated to fill it.
TEST(XWaylandPanel, AResizedPanelShowsOnlyWholePictures) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no private display (scripts/services)";
    MainLoop loop;
    std::string whyNot;
    auto display = openX11Display(loop, whyNot);
    ASSERT_TRUE(display) << whyNot;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    if (!isXWayland(x)) {
        XCloseDisplay(x);
        GTEST_SKIP() << "the display is not XWayland";
    }
    constexpr unsigned long red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF;
    const std::set<Shown> whole{{300, 200, red}, {300, 200, green}, {300, 100, blue}};
    std::vector<Shown> cut;
    bool done = false;
    // Points, y up: the top of the primary monitor (1080 pixels high).
    auto panel = display->makePanel({kIslandPanelLevel, {{810, 880}, {300, 200}}, "whole"});
    panel->setContent(solid({300, 200}, Color::rgb255(255, 0, 0)));
    panel->orderFront();
    int step = 0, polls = 0;
    std::function<void()> check = [&] {
        for (const auto& s : shownWindows(x, "whole"))
            if (!whole.count(s)) cut.push_back(s);
        const auto now = shownWindows(x, "whole");
        if (step == 0 && now == std::vector<Shown>{{300, 200, red}}) {
            // A new picture, and straight after it a new size with its own picture.
            step = 1;
            panel->setContent(solid({300, 200}, Color::rgb255(0, 255, 0)));
            panel->setFrame({{810, 980}, {300, 100}});
            panel->setContent(solid({300, 100}, Color::rgb255(0, 0, 255)));
        } else if (step == 1 && now == std::vector<Shown>{{300, 100, blue}}) {
            done = true;
        }
        if (done || ++polls > 1500) return loop.stop();
        loop.asyncAfter(2ms, check);
    };
    loop.async(check);
    loop.run();
    EXPECT_TRUE(done) << "the panel did not come to show its picture of the new size";
    if (cut.size() > 3) cut.resize(3);
    for (const auto& [w, h, colour] : cut)
        ADD_FAILURE() << "a window showed " << std::hex << colour << std::dec << " at " << w << "x"
                      << h;
    panel.reset();
    display.reset();
    XCloseDisplay(x);
}

}  // namespace
}  // namespace ovra
