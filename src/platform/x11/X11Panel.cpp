#include "platform/x11/X11Panel.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/OverlayCoverage.h"
#include "platform/x11/X11Connection.h"
#include "runtime/MainLoop.h"

namespace ovra {

namespace {

constexpr int kMaxPanelPixels = 16384;
constexpr auto kFadeFrame = std::chrono::milliseconds(16);
constexpr Time kDoubleClickMillis = 400;
// XWayland: the drawing windows that take turns showing the pictures (X11PanelXWayland.cpp).
constexpr int kDrawingWindows = 3;
// Areas up to this many pixels go through shared memory: a caption's lines, the island's strip.
// Larger ones (a whole panel while it fades) are rare and would only hold more memory.
constexpr int kSharedPixels = 1 << 18;

PixelRect clampPixels(PixelRect p) {
    p.width = std::clamp(p.width, 1, kMaxPanelPixels);
    p.height = std::clamp(p.height, 1, kMaxPanelPixels);
    return p;
}

double finiteAlpha(double a) {
    return std::isfinite(a) ? std::clamp(a, 0.0, 1.0) : 1.0;
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width);
    const int y1 = std::max(a.y + a.height, b.y + b.height);
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

XRectangle X11Panel::toXRect(const Rect& r, double scale) {
    const double x0 = std::clamp(std::floor(r.minX() * scale), -32768.0, 32767.0);
    const double y0 = std::clamp(std::floor(r.minY() * scale), -32768.0, 32767.0);
    const double x1 = std::clamp(std::ceil(r.maxX() * scale), x0, x0 + 65535.0);
    const double y1 = std::clamp(std::ceil(r.maxY() * scale), y0, y0 + 65535.0);
    return XRectangle{short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                      static_cast<unsigned short>(y1 - y0)};
}

SharedImage::SharedImage(std::shared_ptr<X11Connection> connection, int width, int height)
    : connection_(std::move(connection)) {
    auto& c = *connection_;
    if (c.lost() || width <= 0 || height <= 0) return;
    XImage* image = XShmCreateImage(c.display(), c.argbVisual(), 32, ZPixmap, nullptr, &info_,
                                    unsigned(width), unsigned(height));
    if (!image) return;
    info_.shmid =
        shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (info_.shmid >= 0) info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmid < 0 || reinterpret_cast<intptr_t>(info_.shmaddr) == -1) {
        if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return;
    }
    image->data = info_.shmaddr;
    info_.readOnly = True;
    XShmAttach(c.display(), &info_);
    // Gone once both sides let go of it, also if this process dies.
    XSync(c.display(), False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    image_ = image;
}

SharedImage::~SharedImage() {
    if (!image_) return;
    if (!connection_->lost()) XShmDetach(connection_->display(), &info_);
    image_->data = nullptr;  // the segment's, not Xlib's to free
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
}

X11Panel::X11Panel(std::shared_ptr<X11Connection> connection,
                   std::shared_ptr<DisplayRenderer> renderer, const PanelOptions& options)
    : connection_(std::move(connection)), renderer_(std::move(renderer)), level_(options.level) {
    auto& c = *connection_;
    scale_ = c.space().scale();
    frame_ = options.frame;
    pixels_ = clampPixels(c.space().toPixels(frame_));
    if (c.lost()) return;
    Display* d = c.display();
    name_ = options.name.empty() ? std::string("overlay") : options.name;
    constexpr long drawingEvents = ExposureMask | ButtonPressMask | ButtonReleaseMask |
                                   PointerMotionMask | LeaveWindowMask | StructureNotifyMask;
    window_ = makeWindow(pixels_, drawingEvents);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    applyInputShape();
    c.setWindowHandler(window_, [this](XEvent& event) { handle(event); });
    swaps_ = c.xwayland();
    for (int i = 1; swaps_ && i < kDrawingWindows; ++i) {
        const Window w = makeWindow(pixels_, drawingEvents);
        XserverRegion none = XFixesCreateRegion(d, nullptr, 0);
        XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, none);
        XFixesDestroyRegion(d, none);
        c.setWindowHandler(w, [this](XEvent& event) { handle(event); });
        idle_.push_back({w, {}, {}});
    }
    c.addPanel(this);
    compositingHandler_ = c.addCompositingHandler([this] {
        updateShape();
        publishOpacity();
        present();
    });
    publishCoverage();
    publishOpacity();
}

void X11Panel::describeWindow(Window window) {
    auto& c = *connection_;
    Display* d = c.display();
    // Never takes the keyboard focus.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d, window, &hints);
    std::string name = name_;
    std::string className = "OvraDavazAzuzed";
    XClassHint classHint{name.data(), className.data()};
    XSetClassHint(d, window, &classHint);
    XStoreName(d, window, name.c_str());
    Atom type = c.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    XChangeProperty(d, window, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    // The owner's pid lets the screen scan leave this process's overlays out of its pictures.
    long pid = static_cast<long>(getpid());
    XChangeProperty(d, window, c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
}

X11Panel::~X11Panel() {
    if (fadeTimer_) fadeTimer_->cancel();
    auto& c = *connection_;
    c.removePanel(this);
    c.removeCompositingHandler(compositingHandler_);
    for (auto& r : retiringInputs_) {
        if (r.timer) r.timer->cancel();
        inputWindows_.push_back(r.window);
    }
    for (Window w : inputWindows_) {
        c.removeWindowHandler(w);
        if (!c.lost()) XDestroyWindow(c.display(), w);
    }
    for (auto* timer : {&swapTimer_, &inputTimer_})
        if (*timer) (*timer)->cancel();
    const auto drawing = drawingWindows();
    for (Window w : drawing) c.removeWindowHandler(w);
    if (!c.lost()) {
        for (Window w : drawing)
            if (w != window_) XDestroyWindow(c.display(), w);
        for (const auto& p : pixmaps_)
            if (p.pixmap) XFreePixmap(c.display(), p.pixmap);
    }
    for (const auto& p : pixmaps_)
        if (p.pixmap) c.removeWindowHandler(p.pixmap);
    // On a lost connection Xlib drops the requests but still frees the GC's memory.
    if (gc_) XFreeGC(c.display(), gc_);
    if (window_ && !c.lost()) XDestroyWindow(c.display(), window_);
    if (c.coverage())
        for (Window w : drawing) c.coverage()->remove(uint32_t(w));
}

std::vector<Window> X11Panel::drawingWindows() const {
    std::vector<Window> out;
    if (window_) out.push_back(window_);
    for (const auto& idle : idle_) out.push_back(idle.window);
    return out;
}

void X11Panel::publishCoverage(std::optional<PixelRect> area) {
    // On XWayland each picture is published with its window when it is shown.
    if (!connection_->coverage() || swaps_ || !window_) return;
    connection_->coverage()->update(uint32_t(window_), pixels_.width, pixels_.height, buffer_,
                                    area);
}

void X11Panel::publishOpacity() {
    if (!connection_->coverage()) return;
    const int minAlpha = OverlayCoverage::minDrawnAlpha(connection_->composited() ? alpha_ : 1.0,
                                                        connection_->composited());
    for (Window w : drawingWindows())
        connection_->coverage()->setMinDrawnAlpha(uint32_t(w), minAlpha);
}

bool X11Panel::live() const {
    return window_ && !connection_->lost();
}

void X11Panel::setFrame(const Rect& frame) {
    frame_ = frame;
    if (!live()) return;
    const auto& space = connection_->space();
    const PixelRect next = clampPixels(space.toPixels(frame));
    const bool resized =
        next.width != pixels_.width || next.height != pixels_.height || space.scale() != scale_;
    pixels_ = next;
    scale_ = space.scale();
    if (swaps_) {
        // A drawing window keeps its picture, whole, until the next one of the new size comes.
        XMoveWindow(connection_->display(), window_, pixels_.x + part_.x, pixels_.y + part_.y);
    } else {
        XMoveResizeWindow(connection_->display(), window_, pixels_.x, pixels_.y,
                          unsigned(pixels_.width), unsigned(pixels_.height));
    }
    layoutInputWindows();
    if (resized) {
        renderer_->render(content_, scale_, buffer_);
        publishCoverage();
        // The server forgets the old pixels of a resized window and shows its background.
        drawn_ = drawnBounds();
        applyInputShape();
        updateShape();
        present();
    }
}

void X11Panel::setContent(DisplayList list, std::optional<Rect> damage) {
    const bool sameSize = list.size == content_.size;
    content_ = std::move(list);
    if (!live()) return;
    renderer_->render(content_, scale_, buffer_, sameSize ? damage : std::nullopt);
    updateShape();
    if (sameSize && damage) {
        const XRectangle r = toXRect(*damage, scale_);
        const PixelRect area{r.x, r.y, r.width, r.height};
        publishCoverage(area);
        if (area.width <= 0 || area.height <= 0) return;
        drawn_ = drawn_ ? unite(*drawn_, area) : area;
        present(area);
    } else {
        publishCoverage();
        // An overlay covers a small part of its panel: send only what was or is now drawn.
        const auto now = drawnBounds();
        const auto area = drawn_ && now ? unite(*drawn_, *now) : drawn_ ? drawn_ : now;
        drawn_ = now;
        if (area) present(*area);
    }
}

std::optional<PixelRect> X11Panel::drawnBounds() const {
    int x0 = buffer_.width, y0 = buffer_.height, x1 = 0, y1 = 0;
    for (int y = 0; y < buffer_.height; ++y) {
        const uint32_t* row = buffer_.pixels.data() + size_t(y) * size_t(buffer_.width);
        int first = 0;
        while (first < buffer_.width && row[first] == 0) ++first;
        if (first == buffer_.width) continue;
        int last = buffer_.width - 1;
        while (row[last] == 0) --last;
        x0 = std::min(x0, first);
        x1 = std::max(x1, last + 1);
        y0 = std::min(y0, y);
        y1 = y + 1;
    }
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

void X11Panel::present(std::optional<PixelRect> area) {
    if (!live() || !visible_) return;
    if (swaps_) return swapSoon();
    // Everything beyond the drawn pixels is transparent, which the window's background already
    // shows: a whole repaint (a fade frame, an exposure) sends only the drawn part.
    if (!area && !drawn_) return;
    putPixels(window_, area ? *area : *drawn_);
}

void X11Panel::putPixels(Drawable target, const PixelRect& r, PixelRect origin) {
    Display* d = connection_->display();
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int right = std::min(r.x + r.width, pixels_.width);
    const int bottom = std::min(r.y + r.height, pixels_.height);
    if (right <= x0 || bottom <= y0) return;
    // Only what the back buffer holds is drawn. The window can reach past it (it is a pixel
    // taller at a fractional position, and holds a drawing from before a resize until the new
    // one comes): what lies there in the area is cleared, so no earlier drawing stays.
    const int x1 = std::min(right, buffer_.width);
    const int y1 = std::min(bottom, buffer_.height);
    // Never a zero size: XClearArea reads that as "to the window's edge".
    const int pastX = std::max(x0, x1), pastY = std::max(y0, y1);
    // (A pixmap is cleared whole before its picture is put.)
    if (right > pastX && target == window_)
        XClearArea(d, window_, pastX, y0, unsigned(right - pastX), unsigned(bottom - y0), False);
    if (bottom > pastY && pastX > x0 && target == window_)
        XClearArea(d, window_, x0, pastY, unsigned(pastX - x0), unsigned(bottom - pastY), False);
    if (x1 <= x0 || y1 <= y0) return;
    // Without a compositing manager partial alpha would only darken the island.
    const double alpha = connection_->composited() ? alpha_ : 1.0;
    char* data = reinterpret_cast<char*>(buffer_.pixels.data());
    int stride = buffer_.width * 4, srcX = x0, srcY = y0;
    if (alpha < 1) {
        // Premultiplied pixels: every channel scales with the alpha.
        const int w = x1 - x0, h = y1 - y0;
        faded_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        const auto k = static_cast<uint32_t>(std::lround(alpha * 256));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t p = buffer_.at(x0 + x, y0 + y);
                const uint32_t rb = ((p & 0x00FF00FFu) * k >> 8) & 0x00FF00FFu;
                const uint32_t ag = (((p >> 8) & 0x00FF00FFu) * k) & 0xFF00FF00u;
                faded_[static_cast<size_t>(y) * size_t(w) + size_t(x)] = rb | ag;
            }
        data = reinterpret_cast<char*>(faded_.data());
        stride = w * 4;
        srcX = 0;
        srcY = 0;
    }
    const int w = x1 - x0, h = y1 - y0;
    if (connection_->sharedMemory() && !sharedOff_ && !sharedBusy_ && w * h <= kSharedPixels) {
        // Copied into shared memory and read from there by the server: no trip through the
        // socket. A put is not overwritten before the server says it has read it.
        if (!shared_ || shared_->width() < w || shared_->height() < h)
            shared_ = std::make_unique<SharedImage>(connection_,
                                                    std::max(w, shared_ ? shared_->width() : 0),
                                                    std::max(h, shared_ ? shared_->height() : 0));
        if (XImage* shared = shared_->image()) {
            for (int y = 0; y < h; ++y)
                std::memcpy(shared->data + size_t(y) * size_t(shared->bytes_per_line),
                            data + size_t(srcY + y) * size_t(stride) + size_t(srcX) * 4,
                            size_t(w) * 4);
            XShmPutImage(d, target, gc_, shared, 0, 0, x0 - origin.x, y0 - origin.y, unsigned(w),
                         unsigned(h), True);
            sharedBusy_ = true;
            return;
        }
        sharedOff_ = true;  // no segment to be had: the socket it is
    }
    XImage* image = XCreateImage(d, connection_->argbVisual(), 32, ZPixmap, 0, data,
                                 unsigned(alpha < 1 ? x1 - x0 : buffer_.width),
                                 unsigned(alpha < 1 ? y1 - y0 : buffer_.height), 32, stride);
    if (!image) return;
    XPutImage(d, target, gc_, image, srcX, srcY, x0 - origin.x, y0 - origin.y, unsigned(x1 - x0),
              unsigned(y1 - y0));
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
}

void X11Panel::setAlpha(double alpha) {
    if (fadeTimer_) fadeTimer_->cancel();
    fadeTimer_.reset();
    alpha_ = finiteAlpha(alpha);
    publishOpacity();
    present();
}

void X11Panel::fadeTo(double alpha, std::chrono::milliseconds duration) {
    if (fadeTimer_) fadeTimer_->cancel();
    fadeTimer_.reset();
    alpha = finiteAlpha(alpha);
    if (duration.count() <= 0 || !live() || !connection_->composited()) {
        setAlpha(alpha);
        return;
    }
    fade_ = Fade{alpha_, alpha, connection_->loop().now(), duration};
    fadeStep();
}

void X11Panel::fadeStep() {
    const auto elapsed = connection_->loop().now() - fade_.start;
    const double t = std::clamp(std::chrono::duration<double>(elapsed).count() /
                                    std::chrono::duration<double>(fade_.duration).count(),
                                0.0, 1.0);
    alpha_ = fade_.from + (fade_.to - fade_.from) * t;
    publishOpacity();
    present();
    fadeTimer_.reset();
    if (t < 1 && live())
        fadeTimer_ = connection_->loop().asyncAfter(kFadeFrame, [this] { fadeStep(); });
}

void X11Panel::orderFront() {
    if (!live()) {
        visible_ = true;
        return;
    }
    if (!visible_) {
        visible_ = true;
        // On XWayland the first picture comes with the mapping itself: shown at once.
        if (swaps_)
            swap();
        else
            XMapRaised(connection_->display(), window_);
        layoutInputWindows();
    }
    connection_->restackSoon();
}

void X11Panel::orderOut() {
    if (fadeTimer_) fadeTimer_->cancel();
    fadeTimer_.reset();
    if (!visible_) return;
    visible_ = false;
    if (!live()) return;
    if (swapTimer_) swapTimer_->cancel();
    swapTimer_.reset();
    XUnmapWindow(connection_->display(), window_);
    layoutInputWindows();
}

void X11Panel::setInputRects(std::vector<Rect> rects) {
    std::erase_if(rects, [](const Rect& r) {
        return r.isNull() || !std::isfinite(r.width()) || !std::isfinite(r.height()) ||
               !std::isfinite(r.minX()) || !std::isfinite(r.minY()) || r.width() <= 0 ||
               r.height() <= 0;
    });
    if (rects == inputRects_) return;
    inputRects_ = std::move(rects);
    applyInputShape();
}

void X11Panel::applyInputShape() {
    if (!live()) return;
    // On XWayland the drawing window keeps the empty region it was created with: mutter reads
    // an override-redirect window's input region when it is mapped, and once it is, a new
    // region (even the same empty one) makes the whole window take the pointer.
    if (connection_->xwayland() && inputShapeSet_) return layoutInputWindows();
    inputShapeSet_ = true;
    std::vector<XRectangle> xrects;
    if (!connection_->xwayland())
        for (const auto& r : inputRects_) xrects.push_back(toXRect(r, scale_));
    Display* d = connection_->display();
    XserverRegion region = XFixesCreateRegion(d, xrects.data(), int(xrects.size()));
    XFixesSetWindowShapeRegion(d, window_, ShapeInput, 0, 0, region);
    XFixesDestroyRegion(d, region);
    layoutInputWindows();
}

Window X11Panel::makeWindow(const PixelRect& at, long events) {
    auto& c = *connection_;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.colormap = c.colormap();
    attrs.border_pixel = 0;
    attrs.background_pixel = 0;  // transparent
    attrs.event_mask = events;
    Window w = XCreateWindow(
        c.display(), c.root(), at.x, at.y, unsigned(at.width), unsigned(at.height), 0, 32,
        InputOutput, c.argbVisual(),
        CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);
    describeWindow(w);
    return w;
}

void X11Panel::appendWindows(std::vector<Window>& out) const {
    if (!window_) return;
    out.push_back(window_);
    out.insert(out.end(), inputWindows_.begin(), inputWindows_.end());
}

bool X11Panel::takesPointerAt(Point global) const {
    if (!visible_) return false;
    const Point local{global.x - frame_.minX(), frame_.maxY() - global.y};
    return std::any_of(inputRects_.begin(), inputRects_.end(),
                       [&](const Rect& r) { return r.contains(local); });
}

void X11Panel::updateShape() {
    if (!live()) return;
    Display* d = connection_->display();
    if (connection_->composited()) {
        if (shaped_) XShapeCombineMask(d, window_, ShapeBounding, 0, 0, None, ShapeSet);
        shaped_ = false;
        return;
    }
    // Without a compositing manager transparent pixels show black: keep only drawn pixels.
    std::vector<XRectangle> runs;
    for (int y = 0; y < buffer_.height; ++y) {
        int x = 0;
        while (x < buffer_.width) {
            while (x < buffer_.width && ImageBuffer::alphaOf(buffer_.at(x, y)) < 128) ++x;
            const int start = x;
            while (x < buffer_.width && ImageBuffer::alphaOf(buffer_.at(x, y)) >= 128) ++x;
            if (x > start)
                runs.push_back(
                    XRectangle{short(start), short(y), static_cast<unsigned short>(x - start), 1});
        }
    }
    XShapeCombineRectangles(d, window_, ShapeBounding, 0, 0, runs.data(), int(runs.size()),
                            ShapeSet, YXBanded);
    shaped_ = true;
}

void X11Panel::handle(XEvent& event) {
    const auto emit = [&](PanelEvent::Kind kind, int button, int x, int y, int xRoot, int yRoot) {
        if (!onEvent) return;
        PanelEvent e;
        e.kind = kind;
        e.button = button;
        e.location = Point{x / scale_, y / scale_};
        e.global = connection_->space().toPoints(xRoot, yRoot);
        e.clickCount = 1;
        onEvent(e);
    };
    switch (event.type) {
        case Expose:
            // On XWayland the background pixmap repaints by itself.
            if (event.xexpose.count == 0 && !swaps_) present();
            break;
        case ButtonPress:
        case ButtonRelease: {
            const auto& b = event.xbutton;
            if (b.button > 3) break;  // wheel steps
            if (event.type == ButtonPress) {
                clicks_ = (b.button == lastButton_ && b.time - lastPress_ < kDoubleClickMillis)
                              ? clicks_ + 1
                              : 1;
                lastPress_ = b.time;
                lastButton_ = b.button;
            }
            if (!onEvent) break;
            PanelEvent e;
            e.kind =
                event.type == ButtonPress ? PanelEvent::Kind::press : PanelEvent::Kind::release;
            e.button = int(b.button);
            e.location = Point{b.x / scale_, b.y / scale_};
            e.global = connection_->space().toPoints(b.x_root, b.y_root);
            e.clickCount = clicks_;
            onEvent(e);
            break;
        }
        case MotionNotify:
            emit(PanelEvent::Kind::motion, 0, event.xmotion.x, event.xmotion.y,
                 event.xmotion.x_root, event.xmotion.y_root);
            break;
        case LeaveNotify:
            emit(PanelEvent::Kind::leave, 0, event.xcrossing.x, event.xcrossing.y,
                 event.xcrossing.x_root, event.xcrossing.y_root);
            break;
        default:
            if (event.type == connection_->shmCompletionEvent()) sharedBusy_ = false;
            break;
    }
}

}  // namespace ovra
