#include "platform/x11/X11Connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/x11/X11Panel.h"
#include "runtime/Log.h"
#include "runtime/MainLoop.h"

namespace ovra {

namespace {

// Xlib's handlers are process-wide; the one live connection is here. It is set on the thread
// that opens the connection, which may not be the loop's.
std::atomic<X11Connection*> gConnection{nullptr};
int gErrorsLogged = 0;
constexpr int kMaxErrorsLogged = 50;

// While the shared-memory probe waits for its answer, its error is the answer, not a fault.
bool gProbingSharedMemory = false;
bool gSharedMemoryFailed = false;

int onError(Display* display, XErrorEvent* error) {
    if (gProbingSharedMemory) {
        gSharedMemoryFailed = true;
        return 0;
    }
    // A request on a window that is already gone, and the like: log and carry on.
    if (gErrorsLogged < kMaxErrorsLogged) {
        char text[256] = {0};
        XGetErrorText(display, error->error_code, text, sizeof text);
        Log::warn("X error: " + std::string(text) + " (request " +
                  std::to_string(int(error->request_code)) + "." +
                  std::to_string(int(error->minor_code)) + ")");
        if (++gErrorsLogged == kMaxErrorsLogged) Log::warn("X error: further errors not logged");
    }
    return 0;
}

int onIOError(Display*) {
    if (auto* c = gConnection.load()) c->markLost("connection to the X display lost");
    return 0;
}

void onIOErrorExit(Display*, void*) {
    // Returning keeps the process alive; the connection is marked lost and no longer used.
    if (auto* c = gConnection.load()) c->markLost("connection to the X display lost");
}

// Whether the server can read pixels from this process's shared memory (not so across a
// network or a container boundary): one small segment attached and answered.
bool probeSharedMemory(Display* display) {
    if (!XShmQueryExtension(display)) return false;
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return false;
    XShmSegmentInfo info{};
    info.shmid = id;
    info.shmaddr = static_cast<char*>(shmat(id, nullptr, 0));
    info.readOnly = False;
    bool ok = false;
    if (reinterpret_cast<intptr_t>(info.shmaddr) != -1) {
        gProbingSharedMemory = true;
        gSharedMemoryFailed = false;
        XShmAttach(display, &info);
        XSync(display, False);
        ok = !gSharedMemoryFailed;
        if (ok) XShmDetach(display, &info);
        XSync(display, False);
        gProbingSharedMemory = false;
        shmdt(info.shmaddr);
    }
    shmctl(id, IPC_RMID, nullptr);
    return ok;
}

// Newer XWayland servers announce an extension of that name; those of Debian 12 (22.1) show it
// only in the names of their RandR outputs ("XWAYLAND0").
bool isXWayland(Display* display, Window root) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error)) return true;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return false;
    bool found = false;
    for (int i = 0; i < resources->noutput && !found; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) continue;
        found = info->name && std::strncmp(info->name, "XWAYLAND", 8) == 0;
        XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    return found;
}

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(MainLoop& loop, std::string& whyNot) {
    auto connection = prepare(loop, whyNot);
    if (connection) connection->attach();
    return connection;
}

std::shared_ptr<X11Connection> X11Connection::prepare(MainLoop& loop, std::string& whyNot,
                                                      bool* worthRetrying) {
    if (worthRetrying) *worthRetrying = false;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        whyNot = "no DISPLAY set";
        return nullptr;
    }
    if (gConnection.load()) {
        whyNot = "a display connection is already open";
        return nullptr;
    }
    // Xlib writes to its socket with plain writes: a display that goes away must end the
    // overlays, not the process by SIGPIPE.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    Display* display = XOpenDisplay(name);
    if (!display) {
        whyNot = std::string("cannot open display ") + name;
        if (worthRetrying) *worthRetrying = true;
        return nullptr;
    }
    std::shared_ptr<X11Connection> connection(new X11Connection(loop, display));
    auto& c = *connection;
    // From the first request on: a server that goes away while it is asked ends this
    // connection, not the process.
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onIOError);
    XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
    gConnection = connection.get();
    if (!XMatchVisualInfo(display, c.screen_, 32, TrueColor, &c.visual_)) {
        whyNot = std::string("display ") + name + " has no 32-bit TrueColor visual";
        return nullptr;
    }
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XRRQueryExtension(display, &event, &error)) {
        whyNot = std::string("display ") + name + " lacks the RANDR extension";
        return nullptr;
    }
    if (!XFixesQueryExtension(display, &c.fixesEvent_, &error) ||
        !XShapeQueryExtension(display, &event, &error)) {
        whyNot = std::string("display ") + name + " lacks the XFIXES or SHAPE extension";
        return nullptr;
    }
    int xiEvent = 0;
    if (XQueryExtension(display, "XInputExtension", &c.xiOpcode_, &xiEvent, &error) &&
        XIQueryVersion(display, &major, &minor) != Success)
        c.xiOpcode_ = -1;
    c.colormap_ = XCreateColormap(display, c.root_, c.visual_.visual, AllocNone);
    c.xwayland_ = isXWayland(display, c.root_);
    if (probeSharedMemory(display)) c.shmCompletion_ = XShmGetEventBase(display) + ShmCompletion;

    const std::string selection = "_NET_WM_CM_S" + std::to_string(c.screen_);
    c.cmSelection_ = c.atom(selection.c_str());
    XFixesSelectSelectionInput(display, c.root_, c.cmSelection_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSelectInput(display, c.root_, SubstructureNotifyMask | PropertyChangeMask);
    c.composited_ = XGetSelectionOwner(display, c.cmSelection_) != None;
    if (c.lost_) {
        whyNot = std::string("display ") + name + " went away while connecting";
        if (worthRetrying) *worthRetrying = true;
        return nullptr;
    }
    return connection;
}

void X11Connection::attach() {
    loop_.assertCurrent();
    const int fd = ConnectionNumber(display_);
    auto drain = [this, alive = alive_.watch()] {
        if (alive) this->drain();
    };
    auto gone = [this, alive = alive_.watch()] {
        if (alive) markLost("the X display closed the connection");
    };
    loop_.watchDescriptor(fd, drain, gone);
    // Xlib reads events into its own queue while it sends requests, so the descriptor alone can
    // leave events waiting: drain after every batch of loop work too.
    loop_.addBeforeWait(drain);
    XFlush(display_);
}

X11Connection::X11Connection(MainLoop& loop, Display* display)
    : loop_(loop),
      display_(display),
      screen_(DefaultScreen(display)),
      root_(RootWindow(display, DefaultScreen(display))) {}

X11Connection::~X11Connection() {
    X11Connection* self = this;
    gConnection.compare_exchange_strong(self, nullptr);
    if (!lost_) {
        loop_.unwatchDescriptor(ConnectionNumber(display_));
        if (colormap_) XFreeColormap(display_, colormap_);
    }
    // A lost connection is closed too: Xlib only frees it then (its requests go nowhere).
    XCloseDisplay(display_);
}

Atom X11Connection::atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    const Atom a = lost_ ? None : XInternAtom(display_, name, False);
    atoms_[name] = a;
    return a;
}

void X11Connection::setWindowHandler(Window window, std::function<void(XEvent&)> handler) {
    windowHandlers_[window] = std::move(handler);
}
void X11Connection::removeWindowHandler(Window window) {
    windowHandlers_.erase(window);
}

int X11Connection::addEventHandler(std::function<void(XEvent&)> handler) {
    eventHandlers_[++nextHandler_] = std::move(handler);
    return nextHandler_;
}
void X11Connection::removeEventHandler(int id) {
    eventHandlers_.erase(id);
}

int X11Connection::addLostHandler(std::function<void()> handler) {
    lostHandlers_[++nextHandler_] = std::move(handler);
    return nextHandler_;
}

int X11Connection::addCompositingHandler(std::function<void()> handler) {
    compositingHandlers_[++nextHandler_] = std::move(handler);
    return nextHandler_;
}

void X11Connection::addPanel(X11Panel* panel) {
    panels_.push_back(panel);
}
void X11Connection::removePanel(X11Panel* panel) {
    panels_.erase(std::remove(panels_.begin(), panels_.end(), panel), panels_.end());
}

void X11Connection::markLost(const char* why) {
    if (lost_) return;
    lost_ = true;
    Log::warn(std::string("overlays off: ") + why);
    X11Connection* self = this;
    gConnection.compare_exchange_strong(self, nullptr);
    // Not from inside Xlib: the handlers may drop panels and the whole display.
    loop_.async([this, alive = alive_.watch()] {
        if (!alive) return;
        loop_.unwatchDescriptor(ConnectionNumber(display_));
        // A handler may release this connection: nothing of it is touched after the first call.
        auto handlers = std::move(lostHandlers_);
        for (auto& [id, handler] : handlers) handler();
    });
}

void X11Connection::drain() {
    if (lost_ || draining_) return;
    draining_ = true;
    // Bounded: events that handlers cause are left for the next round.
    for (int n = XPending(display_); n > 0 && !lost_; --n) {
        XEvent event;
        XNextEvent(display_, &event);
        dispatch(event);
    }
    if (restackWanted_ && !lost_) {
        restackWanted_ = false;
        restackIfCovered();
    }
    if (!lost_) XFlush(display_);
    draining_ = false;
    // Events already read into Xlib's queue leave the descriptor quiet: come back for them.
    if (!lost_ && XEventsQueued(display_, QueuedAlready) > 0) {
        loop_.async([this, alive = alive_.watch()] {
            if (alive) drain();
        });
    }
}

void X11Connection::dispatch(XEvent& event) {
    if (fixesEvent_ >= 0 && event.type == fixesEvent_ + XFixesSelectionNotify) {
        updateCompositing();
        return;
    }
    if (event.type == ConfigureNotify || event.type == MapNotify) {
        if (event.xany.window == root_ || event.xconfigure.event == root_) restackSoon();
    }
    if (event.type != GenericEvent) {
        if (auto it = windowHandlers_.find(event.xany.window); it != windowHandlers_.end()) {
            auto handler = it->second;
            handler(event);
        }
    }
    auto handlers = eventHandlers_;
    for (auto& [id, handler] : handlers)
        if (!lost_ && eventHandlers_.count(id)) handler(event);
}

void X11Connection::updateCompositing() {
    const bool now = XGetSelectionOwner(display_, cmSelection_) != None;
    if (now == composited_) return;
    composited_ = now;
    auto handlers = compositingHandlers_;
    for (auto& [id, handler] : handlers) handler();
}

void X11Connection::restackIfCovered() {
    if (lost_) return;
    std::vector<X11Panel*> shown;
    for (auto* p : panels_)
        if (p->isVisible()) shown.push_back(p);
    if (shown.empty()) return;
    std::stable_sort(shown.begin(), shown.end(),
                     [](auto* a, auto* b) { return a->level() < b->level(); });
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return;
    std::vector<Window> wanted;  // bottom first
    for (auto* p : shown) p->appendWindows(wanted);
    // Children come bottom first: the shown panels must be the topmost windows, in level order.
    bool inOrder = count >= wanted.size();
    for (size_t i = 0; inOrder && i < wanted.size(); ++i)
        inOrder = children[count - wanted.size() + i] == wanted[i];
    if (children) XFree(children);
    if (inOrder) return;
    for (Window w : wanted) XRaiseWindow(display_, w);
}

}  // namespace ovra
