#include <algorithm>

#include "platform/OverlayCoverage.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Panel.h"
#include "runtime/MainLoop.h"

// How a panel shows on XWayland: each picture a window of its own, and the input region as
// windows of their own (see X11Panel.h).

namespace ovra {

namespace {

// XWayland: new pictures are shown at most this often (each is a window mapped anew).
constexpr auto kSwapInterval = std::chrono::milliseconds(50);
// A window is not mapped again sooner than this after its unmapping: XWayland and mutter then
// lose track of it and nothing shows. Three windows take turns, so it never holds up a picture.
constexpr auto kRemapAfter = std::chrono::milliseconds(60);
// XWayland: input windows come and go at most this often. Each is a surface that XWayland
// makes with the compositor, and a flood of them stalls both.
constexpr auto kInputCountInterval = std::chrono::milliseconds(50);
// A replaced input window stays this long under the new one.
constexpr auto kInputRetireAfter = std::chrono::milliseconds(120);

}  // namespace

void X11Panel::swapSoon() {
    if (swapTimer_) return;  // it shows the newest pixels when it runs
    const auto now = connection_->loop().now();
    const auto due = lastSwap_ + kSwapInterval;
    if (now >= due) return swap();
    swapTimer_ = connection_->loop().asyncAfter(
        std::chrono::ceil<std::chrono::milliseconds>(due - now), [this] {
            swapTimer_.reset();
            if (live() && visible_) swap();
        });
}

void X11Panel::swap() {
    auto& c = *connection_;
    Display* d = c.display();
    const auto now = c.loop().now();
    Drawing next = idle_.front();
    if (now - next.unmapped < kRemapAfter) {
        if (!swapTimer_)
            swapTimer_ = c.loop().asyncAfter(
                std::chrono::ceil<std::chrono::milliseconds>(next.unmapped + kRemapAfter - now),
                [this] {
                    swapTimer_.reset();
                    if (live() && visible_) swap();
                });
        return;
    }
    idle_.erase(idle_.begin());
    lastSwap_ = now;
    // Only the drawn pixels, the window sized to them: a picture is always shown whole. It goes
    // into a pixmap that becomes the unmapped window's background: mapping paints it in one go,
    // and the window is never drawn into while mapped.
    PixelRect part{0, 0, 1, 1};
    if (const auto drawn = drawnBounds()) {
        const int x1 = std::min(drawn->x + drawn->width, pixels_.width);
        const int y1 = std::min(drawn->y + drawn->height, pixels_.height);
        if (x1 > drawn->x && y1 > drawn->y)
            part = PixelRect{drawn->x, drawn->y, x1 - drawn->x, y1 - drawn->y};
    }
    auto& target = pixmaps_[pixmapIndex_];
    pixmapIndex_ ^= 1;
    if (target.width != part.width || target.height != part.height) {
        if (target.pixmap) {
            c.removeWindowHandler(target.pixmap);
            XFreePixmap(d, target.pixmap);
        }
        target = {XCreatePixmap(d, c.root(), unsigned(part.width), unsigned(part.height), 32),
                  part.width, part.height};
        // The shared-memory put's completion names the pixmap.
        c.setWindowHandler(target.pixmap, [this](XEvent& event) { handle(event); });
    }
    XSetForeground(d, gc_, 0);
    XFillRectangle(d, target.pixmap, gc_, 0, 0, unsigned(part.width), unsigned(part.height));
    putPixels(target.pixmap, part, part);
    XMoveResizeWindow(d, next.window, pixels_.x + part.x, pixels_.y + part.y, unsigned(part.width),
                      unsigned(part.height));
    XSetWindowBackgroundPixmap(d, next.window, target.pixmap);
    if (c.coverage()) c.coverage()->updatePart(uint32_t(next.window), part, buffer_);
    XMapRaised(d, next.window);
    // The old picture goes in the same batch: mutter shows the new one no later than it hides
    // the old. Kept a moment longer, the old text showed through the new one, doubled.
    retire({window_, part_, {}});
    window_ = next.window;
    part_ = part;
    c.restackSoon();
}

void X11Panel::retire(Drawing old) {
    if (!connection_->lost()) XUnmapWindow(connection_->display(), old.window);
    old.unmapped = connection_->loop().now();
    idle_.push_back(old);
}

Window X11Panel::makeInputWindow() {
    auto& c = *connection_;
    // Transparent pixels, not InputOnly: the compositor gives a surface (and so the pointer)
    // only to a window with pixels.
    Window w = makeWindow({pixels_.x, pixels_.y, 1, 1}, ButtonPressMask | ButtonReleaseMask |
                                                            PointerMotionMask | EnterWindowMask |
                                                            LeaveWindowMask);
    c.setWindowHandler(w, [this, w](XEvent& event) {
        // Into the drawing window's coordinates, as if the event had come there.
        PixelRect at;
        if (const auto it = std::find(inputWindows_.begin(), inputWindows_.end(), w);
            it != inputWindows_.end()) {
            at = inputPixels_[size_t(it - inputWindows_.begin())];
        } else if (const auto old = std::find_if(retiringInputs_.begin(), retiringInputs_.end(),
                                                 [&](const auto& r) { return r.window == w; });
                   old != retiringInputs_.end()) {
            at = old->at;
        } else {
            return;
        }
        switch (event.type) {
            case ButtonPress:
            case ButtonRelease:
                event.xbutton.x += at.x;
                event.xbutton.y += at.y;
                break;
            case MotionNotify:
                event.xmotion.x += at.x;
                event.xmotion.y += at.y;
                break;
            case LeaveNotify:
                event.xcrossing.x += at.x;
                event.xcrossing.y += at.y;
                break;
            default:
                return;
        }
        handle(event);
    });
    return w;
}

void X11Panel::layoutInputWindows() {
    if (!live() || !connection_->xwayland()) return;
    auto& c = *connection_;
    Display* d = c.display();
    const size_t wanted = visible_ ? inputRects_.size() : 0;
    if (wanted != inputWindows_.size()) {
        const auto now = c.loop().now();
        if (now - lastInputCount_ < kInputCountInterval) {
            // The newest wish is laid out when the time comes; the windows stay as they are.
            if (!inputTimer_)
                inputTimer_ = c.loop().asyncAfter(std::chrono::ceil<std::chrono::milliseconds>(
                                                      lastInputCount_ + kInputCountInterval - now),
                                                  [this] {
                                                      inputTimer_.reset();
                                                      layoutInputWindows();
                                                  });
            return;
        }
        lastInputCount_ = now;
    }
    while (inputWindows_.size() > wanted) {
        c.removeWindowHandler(inputWindows_.back());
        XDestroyWindow(d, inputWindows_.back());
        inputWindows_.pop_back();
    }
    inputPixels_.resize(wanted);
    bool created = false;
    while (inputWindows_.size() < wanted) {
        inputWindows_.push_back(makeInputWindow());
        created = true;
    }
    for (size_t i = 0; i < wanted; ++i) {
        const XRectangle r = toXRect(inputRects_[i], scale_);
        const PixelRect at{r.x, r.y, std::max<int>(1, r.width), std::max<int>(1, r.height)};
        inputPixels_[i] = at;
        XMoveResizeWindow(d, inputWindows_[i], pixels_.x + at.x, pixels_.y + at.y,
                          unsigned(at.width), unsigned(at.height));
    }
    if (created)
        for (Window w : inputWindows_) XMapRaised(d, w);
    c.restackSoon();
}

bool X11Panel::ownsInputWindow(Window window) const {
    return std::find(inputWindows_.begin(), inputWindows_.end(), window) != inputWindows_.end();
}

Window X11Panel::replaceInputWindow(Window window) {
    const auto it = std::find(inputWindows_.begin(), inputWindows_.end(), window);
    if (!live() || it == inputWindows_.end()) return 0;
    Display* d = connection_->display();
    const PixelRect at = inputPixels_[size_t(it - inputWindows_.begin())];
    const Window fresh = makeInputWindow();
    XMoveResizeWindow(d, fresh, pixels_.x + at.x, pixels_.y + at.y, unsigned(at.width),
                      unsigned(at.height));
    XMapRaised(d, fresh);
    *it = fresh;
    // The old one stays under it a while, so that the pointer is never over neither (a click
    // then would reach the window below).
    auto timer = connection_->loop().asyncAfter(kInputRetireAfter, [this, window] {
        const auto old = std::find_if(retiringInputs_.begin(), retiringInputs_.end(),
                                      [&](const auto& r) { return r.window == window; });
        if (old == retiringInputs_.end()) return;
        connection_->removeWindowHandler(window);
        if (!connection_->lost()) XDestroyWindow(connection_->display(), window);
        retiringInputs_.erase(old);
    });
    retiringInputs_.push_back({window, at, std::move(timer)});
    connection_->restackSoon();
    return fresh;
}

}  // namespace ovra
