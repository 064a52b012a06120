// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// clang-format on
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "fakes/FontCacheLeaks.h"
#include "fakes/LogCapture.h"
#include "platform/OverlayCoverage.h"
#include "platform/x11/X11Backend.h"
#include "runtime/MainLoop.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// them it would name a different variable. The private X server is started with this environment.
extern char** environ;

namespace ovra {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` holds or the bound passes; true when it held.
bool runUntil(MainLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 3000ms) {
    // The steady clock keeps the bound right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    bool held = false;
    std::function<void()> check;
    // The function object is declared first so that the lambda can post itself again every 5 ms.
    // It refers to locals, which is sound because run() returns only after the stop, when no
    // further turn has been posted.
    check = [&] {
        // The condition is tested before the clock, so it is tried at least once and still counts
        // if it turns true on the last turn.
        held = done();
        if (held || std::chrono::steady_clock::now() > end)
            loop.stop();
        else
            loop.asyncAfter(5ms, check);
    };
    loop.async(check);
    loop.run();
    return held;
}

// The test's own view of the display: screenshots, an ordinary window, and the pointer moved
// and clicked through XTest (loaded at run time).
class Observer {
public:
    // The connection is null when no server answers, which is why tests assert display() first.
    // XTest is looked up at run time so that a machine without the library can still run the other
    // checks. The library stays loaded because both function pointers lead into it.
    Observer() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        if (void* xtst = dlopen("libXtst.so.6", RTLD_NOW)) {
            motion_ = reinterpret_cast<Motion>(dlsym(xtst, "XTestFakeMotionEvent"));
            button_ = reinterpret_cast<Button>(dlsym(xtst, "XTestFakeButtonEvent"));
        }
    }
    ~Observer() {
        // The window goes first, since destroying it needs the open connection.
        if (window_) XDestroyWindow(display_, window_);
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }
    bool canDrivePointer() const { return motion_ && button_; }

    // An ordinary window of a solid colour that records the presses it receives.
    void makeWindow(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes attrs{};
        // Keeps a window manager from moving or decorating the window, so it sits at exactly the
        // given pixels.
        attrs.override_redirect = True;
        attrs.background_pixel = rgb;
        attrs.event_mask = ButtonPressMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(w),
                                unsigned(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
        XMapRaised(display_, window_);
        // Sends the buffered requests and waits until the server has handled them, so the window
        // exists before another connection acts.
        XSync(display_, False);
    }
    void raiseWindow() {
        XRaiseWindow(display_, window_);
        XSync(display_, False);
    }
    // The count runs on over the life of the observer: after a first press gave 1, the next
    // expected value is 2. XSync with False keeps the queued events, which the loop then drains
    // without blocking.
    int pressesSeen() {
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == ButtonPress && e.xbutton.window == window_) ++presses_;
        }
        return presses_;
    }
    void moveTo(int x, int y) {
        // Screen -1 means the screen the pointer is on, and the last argument asks for no delay.
        motion_(display_, -1, x, y, 0);
        XSync(display_, False);
    }
    void click(int x, int y) {
        // A button event has no position of its own and lands where the pointer is, so the move
        // comes first. The release follows at once because a held button would grab the pointer
        // for later events.
        moveTo(x, y);
        button_(display_, 1, True, 0);
        button_(display_, 1, False, 0);
        XSync(display_, False);
    }
    unsigned long pixel(int x, int y) {
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        // An image that cannot be fetched reads as 0, the same as black, so a test for a black
        // pixel could not tell the two apart.
        const unsigned long p = image ? XGetPixel(image, 0, 0) : 0;
        if (image) XDestroyImage(image);
        // The bits above the 24 colour bits are not part of the colour and are cut off before
        // comparing.
        return p & 0xFFFFFF;
    }

private:
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    using Button = int (*)(Display*, unsigned, Bool, unsigned long);
    Display* display_;
    Window window_ = 0;
    int presses_ = 0;
    Motion motion_ = nullptr;
    Button button_ = nullptr;
};

// Takes one byte of a 0xRRGGBB pixel: shift 16 gives red, 8 green and 0 blue, so 0x0000FF with
// shift 0 gives 255.
int channel(unsigned long p, int shift) {
    return int((p >> shift) & 0xFF);
}

class X11DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body does not run.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no private display (scripts/services)";
        display = openX11Display(loop, whyNot, coverage);
        ASSERT_TRUE(display) << whyNot;
    }
    // Lets the server and the compositing manager catch up with what was drawn.
    void settle(std::function<bool()> done, int line = __builtin_LINE(),
                std::chrono::milliseconds limit = 3000ms) {
        // The default argument takes the line of the caller, so a failure points at the waiting
        // test and not here. A caller that gives its own limit has to pass __LINE__ as well, since
        // the limit comes after it. The failure is not fatal and the test goes on.
        EXPECT_TRUE(runUntil(loop, done, limit)) << "waiting at line " << line;
    }
    // Sends what the panels asked for before the test acts on the display itself.
    void flush() {
        // The condition holds at once, so the loop stops after running what was queued before it.
        // The pause then gives the server time, because X keeps requests in order only within one
        // connection and the observer uses another.
        runUntil(loop, [] { return true; });
        usleep(20000);
    }

    // Declared before the display, so that it is destroyed after it: the display works on this
    // loop until its end.
    MainLoop loop;
    std::string whyNot;
    std::shared_ptr<OverlayCoverage> coverage = std::make_shared<OverlayCoverage>();
    std::unique_ptr<DisplayServices> display;
};

TEST_F(X11DisplayTest, ScreensAreTheTwoMonitorsPrimaryFirst) {
    const auto screens = display->screens().screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_TRUE(screens[0].primary);
    EXPECT_EQ(screens[0].name, "LEFT");
    EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(screens[1].frame, (Rect{{1920, 0}, {1920, 1080}}));
    // Ids have to tell the monitors apart, and 0 is not a valid one.
    EXPECT_NE(screens[0].displayID, screens[1].displayID);
    EXPECT_NE(screens[0].displayID, 0u);
}

TEST_F(X11DisplayTest, MonitorChangesAreNoticed) {
    int changes = 0;
    auto token = display->screens().observeChanges([&] { ++changes; });
    // The right monitor shrinks, then comes back as it was.
    auto setRight = [](const char* geometry) {
        // The semicolon lets the second command run even if there was no monitor to delete, and
        // the exit status is that of the second command alone. The geometry gives pixels and
        // millimetres for each side, then the position.
        const std::string command = std::string("xrandr --delmonitor RIGHT >/dev/null 2>&1; ") +
                                    "xrandr --setmonitor RIGHT " + geometry + " none";
        return std::system(command.c_str());
    };
    // The monitor keeps its top edge at pixel row 0 but is 800 high. Frames count upwards from the
    // bottom of the primary, so its origin becomes 1080 - 800 = 280.
    ASSERT_EQ(setRight("1000/264x800/211+1920+0"), 0);
    settle(
        [&] {
            const auto s = display->screens().screens();
            return s.size() == 2 && s[1].frame == Rect{{1920, 280}, {1000, 800}};
        },
        __LINE__, 6000ms);
    // Deleting and setting the monitor may be noticed separately, so more than one change is
    // allowed.
    EXPECT_GE(changes, 1);
    // Later tests share this server and expect two full monitors, so the layout has to be put
    // back.
    ASSERT_EQ(setRight("1920/508x1080/286+1920+0"), 0);
    settle(
        [&] {
            const auto s = display->screens().screens();
            return s.size() == 2 && s[1].frame == Rect{{1920, 0}, {1920, 1080}};
        },
        __LINE__, 6000ms);
}

TEST_F(X11DisplayTest, WorkAreaAndScaleFollowTheRootProperties) {
    Observer x;
    ASSERT_TRUE(x.display());
    int changes = 0;
    auto token = display->screens().observeChanges([&] { ++changes; });
    // A desktop panel 32 pixels high along the top of both monitors.
    const Atom workArea = XInternAtom(x.display(), "_NET_WORKAREA", False);
    // Left, top, width and height in pixels from the top: 32 + 1048 = 1080. The one area spans
    // both monitors and is cut to each. The strip is at the top, so the visible frames keep y 0
    // and lose height only.
    long area[4] = {0, 32, 3840, 1048};
    // Format 32 takes an array of long, even where a long has 64 bits.
    XChangeProperty(x.display(), DefaultRootWindow(x.display()), workArea, XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    XSync(x.display(), False);
    settle([&] {
        const auto s = display->screens().screens();
        return s.size() == 2 && s[0].visibleFrame == Rect{{0, 0}, {1920, 1048}} &&
               s[1].visibleFrame == Rect{{1920, 0}, {1920, 1048}};
    });
    // Both screens changed, yet the observer is told once.
    EXPECT_EQ(changes, 1);
    XDeleteProperty(x.display(), DefaultRootWindow(x.display()), workArea);
    XSync(x.display(), False);
    settle([&] { return display->screens().screens()[0].visibleFrame.height() == 1080; });

    // Xft.dpi 192: two pixels a point, so the monitors are half as many points.
    const Atom resources = XInternAtom(x.display(), "RESOURCE_MANAGER", False);
    // A scale of 1 belongs to 96 dpi, so 192 gives 2: a monitor of 1920x1080 pixels becomes
    // 960x540 points.
    const std::string dpi = "Xft.antialias:\t1\nXft.dpi:\t192\n";
    XChangeProperty(x.display(), DefaultRootWindow(x.display()), resources, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(dpi.data()),
                    int(dpi.size()));
    XSync(x.display(), False);
    settle([&] {
        const auto s = display->screens().screens();
        return s.size() == 2 && s[1].frame == Rect{{960, 0}, {960, 540}};
    });
    // In points y 540 is the top edge, so the second monitor's top left corner is pixel (960 * 2,
    // (540 - 540) * 2) = (1920, 0).
    EXPECT_EQ(display->screens().space().toPixels(Point{960, 540}), (Point{1920, 0}));
    XDeleteProperty(x.display(), DefaultRootWindow(x.display()), resources);
    XSync(x.display(), False);
    settle([&] { return display->screens().screens()[0].backingScale == 1; });
}

TEST_F(X11DisplayTest, PanelDrawsWithAlphaAndLetsClicksThroughOutsideItsInputRects) {
    Observer x;
    ASSERT_TRUE(x.display());
    // A blue window under the whole panel, 300x100 pixels at the primary's top centre.
    x.makeWindow(810, 0, 300, 100, 0x0000FF);
    // The panel's top edge is at 980 + 100 = 1080 points, which is pixel row 0, so it covers the
    // blue window exactly.
    auto panel = display->makePanel({kIslandPanelLevel, {{810, 980}, {300, 100}}, "test"});
    DisplayList list;
    list.size = {300, 100};
    // Items are placed from the panel's top left corner. This one covers columns 100 to 249 and
    // rows 20 to 79, so (175, 50) is its centre, while (80, 90) and (60, 90) lie outside both
    // items.
    list.add(RoundedRectItem{{{100, 20}, {150, 60}}, 10, Color::rgb255(24, 24, 24)});
    list.add(RoundedRectItem{{{0, 0}, {50, 50}}, 0, Color::white(0.5)});
    panel->setContent(list);
    panel->setInputRects({Rect{{100, 20}, {150, 60}}});
    int pressesOnPanel = 0;
    panel->onEvent = [&](const PanelEvent& e) {
        if (e.kind == PanelEvent::Kind::press) ++pressesOnPanel;
    };
    panel->orderFront();
    // The colour value 24 is 0x18 in each channel.
    settle([&] { return x.pixel(810 + 175, 50) == 0x181818; });
    // Half-transparent white over blue, and nothing drawn over the blue elsewhere.
    const unsigned long half = x.pixel(810 + 25, 25);
    // Half white over no red gives about 127.5, while blue is 255 in both layers and stays. The
    // tolerance leaves room for rounding.
    EXPECT_NEAR(channel(half, 16), 128, 3);
    EXPECT_NEAR(channel(half, 0), 255, 3);
    EXPECT_EQ(x.pixel(810 + 80, 90), 0x0000FFu);

    // The drawing has been checked by now; only the clicks need XTest.
    if (!x.canDrivePointer()) GTEST_SKIP() << "libXtst missing";
    flush();
    // Outside the input rectangle the click reaches the window below; inside, the panel.
    x.click(810 + 60, 90);
    settle([&] { return x.pressesSeen() == 1; });
    EXPECT_EQ(pressesOnPanel, 0);
    x.click(810 + 175, 50);
    settle([&] { return pressesOnPanel == 1; });
    // The press that the panel took was not passed on to the window below as well.
    EXPECT_EQ(x.pressesSeen(), 1);

    // Emptied input rectangles: the whole panel lets clicks through.
    panel->setInputRects({});
    flush();
    x.click(810 + 175, 50);
    settle([&] { return x.pressesSeen() == 2; });
    EXPECT_EQ(pressesOnPanel, 1);

    // Damage redraws only what changed; the alpha dims the whole panel.
    list.items[0] = RoundedRectItem{{{100, 20}, {150, 60}}, 10, Color::white()};
    panel->setContent(list, Rect{{100, 20}, {150, 60}});
    settle([&] { return x.pixel(810 + 175, 50) == 0xFFFFFF; });
    panel->setAlpha(0.5);
    // Before the alpha arrives the pixel is still pure white with red at 255, so the wait looks
    // for any clear drop and the exact value is checked afterwards.
    settle([&] { return channel(x.pixel(810 + 175, 50), 16) < 250; });
    const unsigned long dimmed = x.pixel(810 + 175, 50);
    EXPECT_NEAR(channel(dimmed, 16), 128, 3);
    EXPECT_NEAR(channel(dimmed, 0), 255, 3);

    panel->orderOut();
    settle([&] { return x.pixel(810 + 175, 50) == 0x0000FF; });
}

TEST_F(X11DisplayTest, PanelsTellTheScreenScanWhichPixelsTheyDraw) {
    auto panel = display->makePanel({kIslandPanelLevel, {{810, 980}, {300, 100}}, "test"});
    DisplayList list;
    list.size = {300, 100};
    // A radius of 0 and an opaque colour make each mask entry clearly drawn or clearly not.
    list.add(RoundedRectItem{{{100, 20}, {150, 60}}, 0, Color::rgb255(24, 24, 24)});
    panel->setContent(list);
    panel->orderFront();
    // The mask holds the panel row by row, 300 entries to a row: (175, 50) is entry 50 * 300 + 175
    // = 15175. No turn of the loop comes between the panel calls and these checks, so the coverage
    // has to be up to date when a panel call returns.
    auto drawnAt = [&](int x, int y) {
        const auto all = coverage->drawn();
        EXPECT_FALSE(all.empty());
        for (const auto& d : all)
            if (d.width != 300 || d.height != 100 || !d.mask[size_t(y) * 300 + size_t(x)])
                return false;
        return !all.empty();
    };
    EXPECT_TRUE(drawnAt(175, 50));
    EXPECT_FALSE(drawnAt(50, 50));
    EXPECT_FALSE(drawnAt(175, 90));
    // A damaged area is taken again; the rest stays as it was.
    list.add(RoundedRectItem{{{0, 0}, {20, 20}}, 0, Color::white()});
    panel->setContent(list, Rect{{0, 0}, {20, 20}});
    EXPECT_TRUE(drawnAt(10, 10));
    EXPECT_TRUE(drawnAt(175, 50));
    // Faded out, nothing of it hides what lies beneath.
    panel->setAlpha(0);
    // The helper also expects a non-empty list, so a faded panel keeps its entry and only its
    // pixels read as not drawn.
    EXPECT_FALSE(drawnAt(175, 50));
    panel.reset();
    EXPECT_TRUE(coverage->drawn().empty());
}

TEST_F(X11DisplayTest, PanelsStayAboveOrdinaryWindowsInLevelOrder) {
    Observer x;
    ASSERT_TRUE(x.display());
    x.makeWindow(400, 0, 200, 200, 0x00FF00);
    auto island = display->makePanel({kIslandPanelLevel, {{400, 980}, {200, 100}}, "island"});
    // Counted in rows from the top, the island covers 0 to 99 and the subtitle 1080 - 1030 = 50 to
    // 149. Row 75 therefore shows which panel is on top, and row 120 is subtitle alone over the
    // green window.
    auto subtitle = display->makePanel({kSubtitlePanelLevel, {{400, 930}, {200, 100}}, "sub"});
    DisplayList red;
    red.size = {200, 100};
    red.add(RoundedRectItem{{{0, 0}, {200, 100}}, 0, Color::rgb255(255, 0, 0)});
    DisplayList white = red;
    white.items[0] = RoundedRectItem{{{0, 0}, {200, 100}}, 0, Color::white()};
    island->setContent(red);
    subtitle->setContent(white);
    // Shown island first: the subtitle shown later still goes below it.
    island->orderFront();
    subtitle->orderFront();
    // The overlap (rows 50...99 of the root) shows the island.
    settle([&] { return x.pixel(500, 75) == 0xFF0000 && x.pixel(500, 120) == 0xFFFFFF; });
    // An ordinary window raised over them is put back below.
    x.raiseWindow();
    settle([&] { return x.pixel(500, 75) == 0xFF0000 && x.pixel(500, 120) == 0xFFFFFF; });
}

TEST_F(X11DisplayTest, AWarpedPointerIsSeenOnlyWhilePolling) {
    Observer x;
    ASSERT_TRUE(x.display());
    std::vector<Point> moves;
    // Points count upwards, so pixel (300, 300) is reported as (300, 1080 - 300) = (300, 780).
    auto token = display->pointer().observe([&](const PointerEvent& e) {
        if (e.kind == PointerEvent::Kind::moved) moves.push_back(e.location);
    });
    auto warp = [&](int px, int py) {
        XWarpPointer(x.display(), 0, DefaultRootWindow(x.display()), 0, 0, 0, 0, px, py);
        XSync(x.display(), False);
    };
    // A warp makes no raw motion: without a poll nothing reports it.
    warp(300, 300);
    // The condition never holds, so the loop runs for the full 150 ms in which a wrong report
    // could arrive.
    runUntil(
        loop, [] { return false; }, 150ms);
    EXPECT_TRUE(std::find(moves.begin(), moves.end(), Point{300, 780}) == moves.end());
    auto poll = display->pointer().pollWhilePending();
    // The target differs from the first warp, so the poll has a new position to report and the
    // test cannot pass on the old one.
    warp(310, 300);
    settle([&] { return !moves.empty() && moves.back() == Point{310, 780}; });
}

TEST_F(X11DisplayTest, AnXErrorIsLoggedAndTheDisplayCarriesOn) {
    Observer x;
    ASSERT_TRUE(x.display());
    // The name becomes the window's title, by which the search below finds it.
    auto panel = display->makePanel({kIslandPanelLevel, {{0, 1000}, {50, 50}}, "doomed"});
    DisplayList list;
    list.size = {50, 50};
    list.add(RoundedRectItem{{{0, 0}, {50, 50}}, 0, Color::white()});
    panel->setContent(list);
    panel->orderFront();
    flush();
    // Another client destroys the panel's window: what the panel sends next fails.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Panels are direct children of the root window, so one level of the tree is enough.
    XQueryTree(x.display(), DefaultRootWindow(x.display()), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(x.display(), children[i], &name) && name) {
            if (std::string(name) == "doomed") XDestroyWindow(x.display(), children[i]);
            XFree(name);
        }
    }
    if (children) XFree(children);
    XSync(x.display(), False);
    // Created after the window is gone, so it holds only what the following requests cause.
    LogCapture log;
    list.items[0] = RoundedRectItem{{{0, 0}, {50, 50}}, 0, Color::black()};
    panel->setContent(list);
    panel->setInputRects({Rect{{0, 0}, {10, 10}}});
    // The server reports errors later, on the connection, so the loop has to turn before one can
    // be logged.
    EXPECT_TRUE(runUntil(loop, [&] { return !log.lines("X error").empty(); }));
    // Xlib's default handler ends the process on a protocol error, so getting here already shows
    // that another handler is in place.
    EXPECT_TRUE(display->isConnected());
    EXPECT_FALSE(display->screens().screens().empty());
    // Destroying the panel has to work although its window no longer exists.
    panel.reset();
}

TEST_F(X11DisplayTest, PointerMonitorReportsMovesAndPresses) {
    Observer x;
    ASSERT_TRUE(x.display());
    if (!x.canDrivePointer()) GTEST_SKIP() << "libXtst missing";
    // In pixels the panel covers columns and rows 100 to 199, so the later click at (150, 150)
    // hits it and (2000, 500) does not.
    auto panel = display->makePanel({kIslandPanelLevel, {{100, 880}, {100, 100}}, "p"});
    DisplayList list;
    list.size = {100, 100};
    list.add(RoundedRectItem{{{0, 0}, {100, 100}}, 0, Color::black()});
    panel->setContent(list);
    panel->setInputRects({Rect{{0, 0}, {100, 100}}});
    panel->orderFront();
    flush();

    std::vector<PointerEvent> events;
    auto token = display->pointer().observe([&](const PointerEvent& e) { events.push_back(e); });
    flush();  // the event selection reaches the server after the loop's turn
    x.moveTo(2000, 500);
    // Pixel row 500 is 1080 - 500 = 580 in points.
    settle([&] { return !events.empty() && events.back().location == Point{2000, 580}; });
    EXPECT_EQ(display->pointer().location(), (Point{2000, 580}));

    // A press outside every panel is not local; one on the panel's input rectangle is.
    x.click(2000, 500);
    // The list keeps growing and also holds moves, so presses are counted by kind: one after the
    // first click, two after the second.
    settle([&] {
        return std::count_if(events.begin(), events.end(),
                             [](auto& e) { return e.kind == PointerEvent::Kind::leftDown; }) == 1;
    });
    x.click(150, 150);
    settle([&] {
        return std::count_if(events.begin(), events.end(),
                             [](auto& e) { return e.kind == PointerEvent::Kind::leftDown; }) == 2;
    });
    std::vector<bool> local;
    for (auto& e : events)
        if (e.kind == PointerEvent::Kind::leftDown) local.push_back(e.local);
    EXPECT_EQ(local, (std::vector<bool>{false, true}));
}

// A display of the test's own, without a compositing manager, that the test can take away.
class PrivateDisplay {
public:
    // Starts the server and learns its display number through a pipe. On failure the name stays
    // empty, which the test checks.
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        // With -displayfd the server picks a free number itself and writes it to the inherited end
        // of the pipe, which has the same descriptor number in the child. -noreset keeps the
        // server from resetting when its last client leaves, as the probe below does.
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(),  "-noreset", "-screen",
                              "0",    "640x480x24", "-nolisten", "tcp",      nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number on failure, not -1, and the pid is then not to be
        // relied on.
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Our copy of the write end has to be closed before reading, or the read would never see
        // the end of the pipe if the server dies.
        close(fds[1]);
        // The number comes as a line once the server listens (EOF if it fails).
        std::string number;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        // A line "5" gives the name ":5".
        name_ = ":" + number;
        // Ready when a client gets in (bounded).
        for (int i = 0; i < 100; ++i) {
            if (Display* d = XOpenDisplay(name_.c_str())) {
                XCloseDisplay(d);
                return;
            }
            // 100 tries of 50 ms bound the wait to about 5 seconds.
            usleep(50000);
        }
        name_.clear();
    }
    ~PrivateDisplay() { stop(); }
    const std::string& name() const { return name_; }
    void stop() {
        // A second call does nothing, which the destructor relies on after a test has stopped the
        // server. The guard also keeps -1 away from kill(), where it would mean every process that
        // may be signalled.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, and returns only once the server has really ended.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

TEST(X11DisplayAlone, WithoutCompositingTheDrawnShapeBoundsThePanelAndALostDisplayEndsQuietly) {
    PrivateDisplay server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    const char* saved = std::getenv("DISPLAY");
    const std::string savedDisplay = saved ? saved : "";
    // Opening reads DISPLAY, so the variable points at the private server for that one call and is
    // put back before the assertion can leave the test.
    setenv("DISPLAY", server.name().c_str(), 1);
    MainLoop loop;
    std::string whyNot;
    auto display = openX11Display(loop, whyNot);
    if (saved)
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_TRUE(display) << whyNot;
    // Without RANDR monitors the whole screen is the one screen.
    ASSERT_EQ(display->screens().screens().size(), 1u);
    EXPECT_EQ(display->screens().screens()[0].frame, (Rect{{0, 0}, {640, 480}}));

    // On a screen 480 high the top edge is at 380 + 100 = 480 points, so the panel starts at pixel
    // row 0.
    auto panel = display->makePanel({kIslandPanelLevel, {{0, 380}, {200, 100}}, "shaped"});
    DisplayList list;
    list.size = {200, 100};
    list.add(RoundedRectItem{{{50, 0}, {100, 40}}, 0, Color::black()});
    panel->setContent(list);
    panel->orderFront();
    // The condition never holds; this only gives the loop 100 ms to draw and shape the panel, and
    // the result is discarded.
    EXPECT_TRUE(runUntil(
                    loop, [] { return false; }, 100ms) ||
                true);

    Display* x = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(x);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    Window shaped = 0;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(x, children[i], &name) && name) {
            if (std::string(name) == "shaped") shaped = children[i];
            XFree(name);
        }
    }
    ASSERT_NE(shaped, 0u);
    int n = 0, ordering = 0;
    // The shape may come as several rectangles, so their common bounds are compared with the one
    // drawn item: columns 50 to 150, rows down to 40. With no rectangles minX would stay at 1000
    // and fail the check.
    XRectangle* rects = XShapeGetRectangles(x, shaped, ShapeBounding, &n, &ordering);
    int minX = 1000, maxX = 0, maxY = 0;
    for (int i = 0; i < n; ++i) {
        minX = std::min<int>(minX, rects[i].x);
        maxX = std::max<int>(maxX, rects[i].x + rects[i].width);
        maxY = std::max<int>(maxY, rects[i].y + rects[i].height);
    }
    EXPECT_EQ(minX, 50);
    EXPECT_EQ(maxX, 150);
    EXPECT_EQ(maxY, 40);
    XFree(rects);
    XFree(children);

    // A compositing manager that comes later: the panel drops its shape for real transparency.
    pid_t compositor = -1;
    {
        // DISPLAY in the test's own environment has been put back, so the manager gets an
        // environment that names the private server.
        const std::string env = "DISPLAY=" + server.name();
        const char* argv[] = {"xcompmgr", nullptr};
        const char* envp[] = {env.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&compositor, "xcompmgr", &actions, nullptr, const_cast<char**>(argv),
                         const_cast<char**>(envp)) != 0)
            compositor = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ASSERT_GT(compositor, 0) << "xcompmgr did not start";
    // Asks the server over the test's own connection, so it sees the window's real state and not
    // what the panel believes.
    auto boundingShaped = [&] {
        Bool bounding = False, clip = False;
        int xb, yb, xc, yc;
        unsigned wb, hb, wc, hc;
        XShapeQueryExtents(x, shaped, &bounding, &xb, &yb, &wb, &hb, &clip, &xc, &yc, &wc, &hc);
        return bounding == True;
    };
    // The loop has not turned since the manager was started, so the panel cannot have reacted yet
    // and the shape must still be there.
    EXPECT_TRUE(boundingShaped());
    EXPECT_TRUE(runUntil(
        loop, [&] { return !boundingShaped(); }, 5000ms));
    kill(compositor, SIGTERM);
    waitpid(compositor, nullptr, 0);
    // Closed before the server stops, because Xlib ends the process when a connection without its
    // own handling breaks.
    XCloseDisplay(x);

    bool lost = false;
    display->onLost = [&] { lost = true; };
    server.stop();
    // The loss is noticed by the loop, so it has to run before the callback can come.
    EXPECT_TRUE(runUntil(loop, [&] { return lost; }));
    EXPECT_FALSE(display->isConnected());
    // Everything stays safe to call on a lost display.
    panel->setContent(list);
    panel->setFrame(Rect{{10, 10}, {50, 50}});
    panel->orderOut();
    // The value does not matter; the call has to return, and return the same point twice.
    EXPECT_EQ(display->pointer().location(), display->pointer().location());
    panel.reset();
    display.reset();
}

TEST(X11DisplayAlone, NoDisplayIsReportedNotFatal) {
    const char* saved = std::getenv("DISPLAY");
    const std::string savedDisplay = saved ? saved : "";
    MainLoop loop;
    std::string whyNot;
    unsetenv("DISPLAY");
    // A missing variable and a server that does not answer are told apart by the reason, and both
    // return an empty pointer without ending the process.
    EXPECT_FALSE(openX11Display(loop, whyNot));
    EXPECT_EQ(whyNot, "no DISPLAY set");
    setenv("DISPLAY", ":9999", 1);
    EXPECT_FALSE(openX11Display(loop, whyNot));
    EXPECT_EQ(whyNot, "cannot open display :9999");
    if (saved) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

}  // namespace
}  // namespace ovra
