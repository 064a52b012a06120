#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "platform/text/TextBackend.h"
#include "platform/x11/X11Backend.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Panel.h"
#include "runtime/Lifetime.h"
#include "runtime/MainLoop.h"

namespace ovra {

namespace {

constexpr auto kPollInterval = std::chrono::microseconds(16667);
// XWayland: how long the pointer rests on a panel before it is asked whether it is still there,
// and how long the compositor's answer may take (70-160 ms measured on nested mutter, several
// times that on a loaded machine).
constexpr auto kProbeAfterRest = std::chrono::milliseconds(60);
constexpr auto kProbeAnswer = std::chrono::milliseconds(400);
// Monitors defined with RandR's SetMonitor (as xrandr --setmonitor does) change without any
// event: while somebody watches the screens they are read again this often.
constexpr auto kMonitorRecheck = std::chrono::seconds(2);

// The monitors, work area and scale read from the server, refreshed when they change.
class X11Screens final : public Screens {
public:
    explicit X11Screens(std::shared_ptr<X11Connection> connection)
        : connection_(std::move(connection)) {
        auto& c = *connection_;
        XRRSelectInput(c.display(), c.root(),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                           RROutputChangeNotifyMask | RRResourceChangeNotifyMask);
        int error = 0;
        XRRQueryExtension(c.display(), &rrEvent_, &error);
        handler_ = c.addEventHandler([this](XEvent& event) { handle(event); });
        refresh(true);
    }
    ~X11Screens() override {
        connection_->removeEventHandler(handler_);
        if (recheck_) recheck_->cancel();
    }

    std::vector<ScreenInfo> screens() const override { return screens_; }
    ScreenSpace space() const override { return ScreenSpace::of(screens_); }
    Subscription observeChanges(std::function<void()> onChange) override {
        const int id = next_++;
        observers_[id] = std::move(onChange);
        if (observers_.size() == 1) scheduleRecheck();
        return Subscription([this, id] {
            observers_.erase(id);
            if (observers_.empty() && recheck_) {
                recheck_->cancel();
                recheck_.reset();
            }
        });
    }

private:
    void scheduleRecheck() {
        recheck_ = connection_->loop().asyncAfter(kMonitorRecheck, [this, alive = alive_.watch()] {
            if (!alive || observers_.empty()) return;
            refresh(false);
            scheduleRecheck();
        });
    }

    void handle(XEvent& event) {
        auto& c = *connection_;
        bool changed = false;
        if (event.type == rrEvent_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            changed = true;
        } else if (event.type == rrEvent_ + RRNotify) {
            changed = true;
        } else if (event.type == PropertyNotify && event.xproperty.window == c.root()) {
            const Atom a = event.xproperty.atom;
            changed = a == c.atom("_NET_WORKAREA") || a == c.atom("RESOURCE_MANAGER");
        }
        if (changed && !pending_) {
            // Several notifications come together: read the server once after them.
            pending_ = true;
            c.loop().async([this, alive = alive_.watch()] {
                if (!alive) return;
                pending_ = false;
                refresh(true);
            });
        }
    }

    // The work area and the scale change with root properties, which are announced; only the
    // monitors need reading on the periodic check.
    void refresh(bool properties) {
        auto& c = *connection_;
        if (c.lost()) return;
        if (properties) {
            scale_ = scale();
            workArea_ = workArea();
        }
        Display* d = c.display();
        std::vector<MonitorPixels> monitors;
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(d, c.root(), True, &count);
        for (int i = 0; info && i < count; ++i) {
            char* name = info[i].name ? XGetAtomName(d, info[i].name) : nullptr;
            monitors.push_back({name ? name : "monitor" + std::to_string(i),
                                {info[i].x, info[i].y, info[i].width, info[i].height},
                                info[i].primary != 0});
            if (name) XFree(name);
        }
        if (info) XRRFreeMonitors(info);
        if (monitors.empty()) {
            monitors.push_back({"screen",
                                {0, 0, DisplayWidth(d, c.screen()), DisplayHeight(d, c.screen())},
                                true});
        }
        auto next = ScreenSpace::arrange(monitors, scale_, workArea_);
        c.setSpace(ScreenSpace::of(next));
        if (next == screens_) return;
        screens_ = std::move(next);
        auto observers = observers_;
        for (auto& [id, handler] : observers)
            if (observers_.count(id)) handler();
    }

    std::optional<PixelRect> workArea() {
        auto& c = *connection_;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<PixelRect> out;
        if (XGetWindowProperty(c.display(), c.root(), c.atom("_NET_WORKAREA"), 0, 4, False,
                               XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
            data && format == 32 && items >= 4) {
            const auto* v = reinterpret_cast<const long*>(data);
            out = PixelRect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
        }
        if (data) XFree(data);
        return out;
    }

    double scale() {
        auto& c = *connection_;
        // The root property, not XResourceManagerString: Xlib keeps the string it read when it
        // connected.
        std::string text;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(c.display(), c.root(), c.atom("RESOURCE_MANAGER"), 0, 65536, False,
                               XA_STRING, &type, &format, &items, &after, &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
        std::optional<std::string_view> dpi;
        std::string_view all = text;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            if (end == std::string_view::npos) end = all.size();
            std::string_view line = all.substr(at, end - at);
            if (line.rfind("Xft.dpi:", 0) == 0) dpi = line.substr(8);
            at = end + 1;
        }
        return ScreenSpace::scaleFromDPI(dpi);
    }

    std::shared_ptr<X11Connection> connection_;
    int rrEvent_ = 0;
    int handler_ = 0;
    bool pending_ = false;
    WorkItemRef recheck_;
    double scale_ = 1;
    std::optional<PixelRect> workArea_;
    std::vector<ScreenInfo> screens_;
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
    // Work posted to the loop may outlive this object (the connection stays with the panels).
    AliveToken alive_;
};

// Global pointer tracking: XInput2 raw events on the root, the location from XQueryPointer
// (raw events carry none), and a 60 Hz poll while a hover decision asks for it.
class X11PointerMonitor final : public PointerMonitor {
public:
    explicit X11PointerMonitor(std::shared_ptr<X11Connection> connection)
        : connection_(std::move(connection)) {
        handler_ = connection_->addEventHandler([this](XEvent& event) { handle(event); });
    }
    ~X11PointerMonitor() override {
        connection_->removeEventHandler(handler_);
        if (pollTimer_) pollTimer_->cancel();
    }

    Point location() const override {
        auto& c = *connection_;
        if (c.lost()) return last_;
        // XWayland answers the last position it saw over an X window, also once the pointer is
        // over a native Wayland window: only the pointer on one of our panels is known.
        if (c.xwayland() && !presence_.window) return nowhere;
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (XQueryPointer(c.display(), c.root(), &rootReturn, &child, &rootX, &rootY, &x, &y,
                          &mask))
            last_ = c.space().toPoints(rootX, rootY);
        return last_;
    }

    Subscription observe(std::function<void(const PointerEvent&)> handler) override {
        const int id = next_++;
        observers_[id] = std::move(handler);
        if (observers_.size() == 1) select(true);
        return Subscription([this, id] {
            observers_.erase(id);
            if (observers_.empty()) select(false);
        });
    }

    Subscription pollWhilePending() override {
        if (++pollers_ == 1) schedulePoll();
        return Subscription([this] {
            if (--pollers_ == 0 && pollTimer_) {
                pollTimer_->cancel();
                pollTimer_.reset();
            }
        });
    }

private:
    void select(bool on) {
        auto& c = *connection_;
        if (c.lost() || c.xiOpcode() < 0) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
        if (on) {
            XISetMask(bits, XI_RawMotion);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
        }
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        // No location query here: that is a round trip on every show of a panel.
        XISelectEvents(c.display(), c.root(), &mask, 1);
    }

    void handle(XEvent& event) {
        auto& c = *connection_;
        if (c.xwayland() && event.type != GenericEvent) {
            followPresence(event);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != c.xiOpcode() ||
            observers_.empty())
            return;
        if (!XGetEventData(c.display(), &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        int button = 0;
        if (type == XI_RawButtonPress || type == XI_RawButtonRelease)
            button = static_cast<XIRawEvent*>(event.xcookie.data)->detail;
        XFreeEventData(c.display(), &event.xcookie);
        if (type == XI_RawMotion) {
            // Motion comes in bursts: read the location once after this batch of events.
            moveSoon();
            return;
        }
        if (button < 1 || (button > 3 && button < 8)) return;  // wheel steps are not presses
        const bool down = type == XI_RawButtonPress;
        PointerEvent e;
        e.kind = button == 1 ? (down ? PointerEvent::Kind::leftDown : PointerEvent::Kind::leftUp)
                 : button == 3
                     ? (down ? PointerEvent::Kind::rightDown : PointerEvent::Kind::rightUp)
                     : (down ? PointerEvent::Kind::otherDown : PointerEvent::Kind::otherUp);
        e.location = location();
        e.local = std::any_of(c.panels().begin(), c.panels().end(),
                              [&](X11Panel* p) { return p->takesPointerAt(e.location); });
        emit(e);
    }

    // On XWayland: which of our input windows the pointer is over, from what the server can
    // tell. Motion and presses there are real; a leave to a native window is not always sent
    // (XWayland drops it after relative motion), so once the pointer rests, a new window takes
    // the input window's place: the compositor then hands the pointer to it with a motion event
    // when it is there, and a leave arrives when it goes. No motion within the probe's time:
    // gone.
    void followPresence(const XEvent& event) {
        const Window w = event.xany.window;
        X11Panel* panel = panelOwning(w);
        if (!panel) return;
        switch (event.type) {
            case MotionNotify:
            case ButtonPress:
            case ButtonRelease: {
                const unsigned state =
                    event.type == MotionNotify ? event.xmotion.state : event.xbutton.state;
                buttons_ = (state & (Button1Mask | Button2Mask | Button3Mask)) != 0;
                if (event.type == ButtonPress) buttons_ = true;
                if (event.type == ButtonRelease) buttons_ = false;
                const bool arrived = presence_.window != w;
                // A loaded compositor may answer after the probe gave up: the first motion on
                // that window then still counts as the answer, or probing would go round.
                const bool answer = event.type == MotionNotify &&
                                    ((presence_.probing && !arrived) || lateAnswer_ == w);
                lateAnswer_ = 0;
                presence_.window = w;
                presence_.probing = false;
                // The answer to a probe: the pointer rests here, and its leave will be sent.
                if (answer) {
                    if (presence_.timer) presence_.timer->cancel();
                    presence_.timer.reset();
                } else {
                    scheduleProbe(kProbeAfterRest);
                }
                if (arrived || event.type == MotionNotify) moveSoon();
                break;
            }
            case LeaveNotify:
                // Our own unmapping while probing causes one too; a pressed button keeps the
                // pointer with the window.
                if (presence_.window == w && !presence_.probing && !buttons_ &&
                    event.xcrossing.mode == NotifyNormal)
                    lose();
                break;
            default:
                break;
        }
    }

    X11Panel* panelOwning(Window w) const {
        for (X11Panel* p : connection_->panels())
            if (p->ownsInputWindow(w)) return p;
        return nullptr;
    }

    void scheduleProbe(std::chrono::milliseconds after) {
        if (presence_.timer) presence_.timer->cancel();
        presence_.timer = connection_->loop().asyncAfter(after, [this, alive = alive_.watch()] {
            if (!alive) return;
            presence_.timer.reset();
            probe();
        });
    }

    void probe() {
        X11Panel* panel = panelOwning(presence_.window);
        if (!panel || !panel->isVisible()) return lose();
        if (presence_.probing) {  // no motion came back
            const Window probed = presence_.window;
            lose();
            lateAnswer_ = probed;
            return;
        }
        if (buttons_) return scheduleProbe(kProbeAfterRest);
        presence_.window = panel->replaceInputWindow(presence_.window);
        if (!presence_.window) return lose();
        presence_.probing = true;
        scheduleProbe(kProbeAnswer);
    }

    void lose() {
        if (presence_.timer) presence_.timer->cancel();
        presence_ = Presence{};
        buttons_ = false;
        reportMove(nowhere);
    }

    void moveSoon() {
        if (motionPending_) return;
        motionPending_ = true;
        connection_->loop().async([this, alive = alive_.watch()] {
            if (!alive) return;
            motionPending_ = false;
            reportMove(location());
        });
    }

    void reportMove(Point p) {
        if (p == reported_) return;
        reported_ = p;
        emit(PointerEvent{PointerEvent::Kind::moved, p, false});
    }

    void emit(const PointerEvent& event) {
        auto observers = observers_;
        for (auto& [id, handler] : observers)
            if (observers_.count(id)) handler(event);
    }

    void schedulePoll() {
        pollTimer_ = connection_->loop().asyncAfter(kPollInterval, [this, alive = alive_.watch()] {
            if (!alive || pollers_ == 0) return;
            if (!connection_->lost()) reportMove(location());
            schedulePoll();
        });
    }

    std::shared_ptr<X11Connection> connection_;
    int handler_ = 0;
    mutable Point last_;
    Point reported_{NAN, NAN};
    bool motionPending_ = false;
    struct Presence {
        Window window = 0;     // the input window the pointer is over, 0 when not known
        bool probing = false;  // mapped anew, waiting for the motion that says it is still there
        WorkItemRef timer;
    } presence_;
    bool buttons_ = false;
    Window lateAnswer_ = 0;  // probed without an answer in time
    std::map<int, std::function<void(const PointerEvent&)>> observers_;
    int next_ = 0;
    int pollers_ = 0;
    WorkItemRef pollTimer_;
    AliveToken alive_;
};

class X11Display final : public DisplayServices {
public:
    explicit X11Display(std::shared_ptr<X11Connection> connection)
        : connection_(std::move(connection)),
          text_(makeTextBackend()),
          renderer_(std::move(text_.renderer)),
          screens_(connection_),
          pointer_(connection_) {
        lostHandler_ = connection_->addLostHandler([this] {
            if (onLost) onLost();
        });
    }
    // Panels may outlive this object; they keep the connection, which must not call back here.
    ~X11Display() override { connection_->removeLostHandler(lostHandler_); }

    Screens& screens() override { return screens_; }
    PointerMonitor& pointer() override { return pointer_; }
    TextMeasurer& text() override { return *text_.measurer; }
    std::unique_ptr<Panel> makePanel(const PanelOptions& options) override {
        return std::make_unique<X11Panel>(connection_, renderer_, options);
    }
    bool isConnected() const override { return !connection_->lost(); }

private:
    std::shared_ptr<X11Connection> connection_;
    TextBackend text_;  // its renderer moves to renderer_
    std::shared_ptr<DisplayRenderer> renderer_;
    X11Screens screens_;
    X11PointerMonitor pointer_;
    int lostHandler_ = 0;
};

}  // namespace

std::unique_ptr<DisplayServices> openX11Display(MainLoop& loop, std::string& whyNot,
                                                std::shared_ptr<OverlayCoverage> coverage) {
    auto connection = X11Connection::open(loop, whyNot);
    if (!connection) return nullptr;
    connection->setCoverage(std::move(coverage));
    return std::make_unique<X11Display>(std::move(connection));
}

void openX11DisplayLater(MainLoop& loop, std::function<void(DisplayOpening)> done,
                         std::shared_ptr<OverlayCoverage> coverage) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        loop.async([done = std::move(done)] { done({nullptr, "no DISPLAY set", false}); });
        return;
    }
    // Detached: a display that accepts and never answers holds Xlib's connect with no way to
    // wake it. The thread holds only what it was given; the loop is the process's own.
    std::thread([&loop, done = std::move(done), coverage = std::move(coverage)]() mutable {
        pthread_setname_np(pthread_self(), "ovra.x11.open");
        std::string whyNot;
        bool worthRetrying = false;
        auto connection = X11Connection::prepare(loop, whyNot, &worthRetrying);
        loop.async([connection = std::move(connection), whyNot, worthRetrying,
                    done = std::move(done), coverage = std::move(coverage)]() mutable {
            if (connection && connection->lost()) {
                connection.reset();
                whyNot = "the display went away while connecting";
                worthRetrying = true;
            }
            if (!connection) {
                done({nullptr, whyNot, worthRetrying});
                return;
            }
            connection->setCoverage(std::move(coverage));
            connection->attach();
            done({std::make_unique<X11Display>(std::move(connection)), {}, false});
        });
    }).detach();
}

}  // namespace ovra
