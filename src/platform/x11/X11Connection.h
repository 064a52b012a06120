#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/DisplayList.h"
#include "platform/ScreenSpace.h"
#include "runtime/Lifetime.h"

namespace ovra {

class MainLoop;
class OverlayCoverage;
class X11Panel;

// One Xlib connection on the main loop: its descriptor is watched, the events Xlib has queued
// are drained after every batch of loop work, and errors are logged instead of ending the
// process. A connection that breaks is marked lost; from then on nothing calls Xlib with it.
class X11Connection {
public:
    // Opens $DISPLAY; null (with the reason) when there is no usable display.
    static std::shared_ptr<X11Connection> open(MainLoop& loop, std::string& whyNot);
    // The part of open() that talks to the server and waits for its answers, on any thread
    // while no other connection is open; attach() then puts the connection on its loop.
    // `worthRetrying` tells a server that refused or went away from one that never can serve.
    static std::shared_ptr<X11Connection> prepare(MainLoop& loop, std::string& whyNot,
                                                  bool* worthRetrying = nullptr);
    void attach();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return root_; }
    int screen() const { return screen_; }
    Visual* argbVisual() const { return visual_.visual; }
    Colormap colormap() const { return colormap_; }
    MainLoop& loop() const { return loop_; }
    bool lost() const { return lost_; }
    // A compositing manager owns _NET_WM_CM_S<screen>: transparent pixels really are.
    bool composited() const { return composited_; }
    // The server is XWayland: the pointer is only seen over X windows, and the compositor takes
    // an override-redirect window's input region only as it was when the window was mapped.
    bool xwayland() const { return xwayland_; }
    int xiOpcode() const { return xiOpcode_; }
    // The server reads images from shared memory; its completion event type, -1 when not.
    bool sharedMemory() const { return shmCompletion_ >= 0; }
    int shmCompletionEvent() const { return shmCompletion_; }
    // The conversion for the current screens (kept by the screens).
    const ScreenSpace& space() const { return space_; }
    void setSpace(const ScreenSpace& space) { space_ = space; }
    Atom atom(const char* name);
    // Where the panels say what they draw, for screen pictures; may be none.
    OverlayCoverage* coverage() const { return coverage_.get(); }
    void setCoverage(std::shared_ptr<OverlayCoverage> coverage) { coverage_ = std::move(coverage); }

    // Handlers for events of one window (panels) and of the root; generic handlers see every
    // event (the pointer monitor, the screens).
    void setWindowHandler(Window window, std::function<void(XEvent&)> handler);
    void removeWindowHandler(Window window);
    int addEventHandler(std::function<void(XEvent&)> handler);
    void removeEventHandler(int id);
    // Called once when the connection breaks.
    int addLostHandler(std::function<void()> handler);
    void removeLostHandler(int id) { lostHandlers_.erase(id); }
    // Called when the compositing manager comes or goes.
    int addCompositingHandler(std::function<void()> handler);
    void removeCompositingHandler(int id) { compositingHandlers_.erase(id); }

    // Panels register so that the stacking and the pointer monitor know them.
    void addPanel(X11Panel* panel);
    void removePanel(X11Panel* panel);
    const std::vector<X11Panel*>& panels() const { return panels_; }
    // Puts the shown panels above every other window, in level order, when something covers
    // them. The stacking is checked once after this batch of loop work (a round trip), however many
    // panels were shown or windows restacked meanwhile.
    void restackSoon() { restackWanted_ = true; }

    // Reads and dispatches what the server sent and Xlib queued; flushes requests.
    void drain();
    void markLost(const char* why);

private:
    X11Connection(MainLoop& loop, Display* display);
    void dispatch(XEvent& event);
    void updateCompositing();
    void restackIfCovered();

    MainLoop& loop_;
    Display* display_;
    int screen_;
    Window root_;
    XVisualInfo visual_{};
    Colormap colormap_ = 0;
    int xiOpcode_ = -1;
    int shmCompletion_ = -1;
    int fixesEvent_ = -1;
    Atom cmSelection_ = 0;
    bool composited_ = false;
    bool xwayland_ = false;
    ScreenSpace space_;
    bool lost_ = false;
    bool draining_ = false;
    bool restackWanted_ = false;
    std::map<std::string, Atom> atoms_;
    std::map<Window, std::function<void(XEvent&)>> windowHandlers_;
    std::map<int, std::function<void(XEvent&)>> eventHandlers_;
    std::map<int, std::function<void()>> lostHandlers_;
    std::map<int, std::function<void()>> compositingHandlers_;
    int nextHandler_ = 0;
    std::vector<X11Panel*> panels_;
    std::shared_ptr<OverlayCoverage> coverage_;
    // The loop's callbacks (the descriptor, the drain before each wait) outlive the connection.
    AliveToken alive_;
};

}  // namespace ovra
