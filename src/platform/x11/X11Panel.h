#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Panel.h"
#include "platform/ScreenSpace.h"
#include "runtime/Scheduler.h"

namespace ovra {

class X11Connection;

// An image in a shared-memory segment that the server reads a window's pixels from, attached
// for as long as it lives.
class SharedImage {
public:
    SharedImage(std::shared_ptr<X11Connection> connection, int width, int height);
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    XImage* image() const { return image_; }
    int width() const { return image_ ? image_->width : 0; }
    int height() const { return image_ ? image_->height : 0; }

private:
    std::shared_ptr<X11Connection> connection_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
};

// An override-redirect ARGB window drawn from display lists. Its pixels are kept in a back
// buffer, so exposure and fades repaint without drawing the list again.
class X11Panel final : public Panel {
public:
    X11Panel(std::shared_ptr<X11Connection> connection, std::shared_ptr<DisplayRenderer> renderer,
             const PanelOptions& options);
    ~X11Panel() override;

    void setFrame(const Rect& frame) override;
    Rect frame() const override { return frame_; }
    void setContent(DisplayList list, std::optional<Rect> damage) override;
    void setAlpha(double alpha) override;
    double alpha() const override { return alpha_; }
    void fadeTo(double alpha, std::chrono::milliseconds duration) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override { return visible_; }
    void setInputRects(std::vector<Rect> rects) override;
    const std::vector<Rect>& inputRects() const override { return inputRects_; }

    Window window() const { return window_; }
    int level() const { return level_; }
    // The windows to keep on top, bottom first: the drawing window and, on XWayland, the mapped
    // windows that take the pointer.
    void appendWindows(std::vector<Window>& out) const;
    // One of this panel's windows that take the pointer on XWayland.
    bool ownsInputWindow(Window window) const;
    // Puts a new input window in the place of this one, so that the compositor hands the
    // pointer to it anew when the pointer is there: a motion event follows then, and a leave once
    // it goes. The new window, or 0.
    Window replaceInputWindow(Window window);
    // The global point lies in one of the input rectangles of this shown panel.
    bool takesPointerAt(Point global) const;
    // Shapes the window after its drawn pixels when no compositing manager shows transparency.
    void updateShape();

private:
    bool live() const;
    void handle(XEvent& event);
    void present(std::optional<PixelRect> area = std::nullopt);
    // The smallest rectangle holding every drawn (not fully transparent) pixel.
    std::optional<PixelRect> drawnBounds() const;
    void applyInputShape();
    // On XWayland the drawing window never takes the pointer (its input region stays the empty
    // one it was mapped with); each input rectangle is a transparent window of its own.
    void layoutInputWindows();
    // An override-redirect, transparent ARGB window of this panel.
    Window makeWindow(const PixelRect& at, long events);
    Window makeInputWindow();
    // Name, class, type, pid and no keyboard focus.
    void describeWindow(Window window);
    void fadeStep();
    // XWayland: a window showing a picture.
    struct Drawing {
        Window window = 0;
        PixelRect part;
        Clock::time_point unmapped{};
    };
    // XWayland: mutter takes a mapped override-redirect window's input region as whole once its
    // pixels change, so each picture is shown by mapping an idle window with the picture as its
    // background, and the old one goes.
    void swapSoon();
    void swap();
    // Unmaps a picture's window, which then waits its turn among the idle ones.
    void retire(Drawing old);
    std::vector<Window> drawingWindows() const;
    // A rectangle of the panel in points as X pixels, within what X can hold.
    static XRectangle toXRect(const Rect& r, double scale);
    // Copies the back buffer's area (at the panel's alpha) into a drawable, at the same
    // coordinates less `origin`.
    void putPixels(Drawable target, const PixelRect& area, PixelRect origin = {});
    // Tells the screen pictures which pixels of the window are drawn (`area`: what changed). On
    // XWayland `swap` does it instead, for each picture's window as it is shown.
    void publishCoverage(std::optional<PixelRect> area = std::nullopt);
    void publishOpacity();

    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<DisplayRenderer> renderer_;  // shared by the panels of one display
    int level_;
    std::string name_;
    Window window_ = 0;  // on XWayland: the one mapped now
    // XWayland: each picture is a window of its own, sized to the picture's drawn pixels (the
    // compositor copies no more), that takes the place of the last one. `part_` is where the
    // shown one lies in the panel's pixels.
    bool swaps_ = false;
    PixelRect part_{};
    std::vector<Drawing> idle_;  // unmapped, the longest unmapped first
    struct SwapPixmap {
        Pixmap pixmap = 0;
        int width = 0;
        int height = 0;
    };
    SwapPixmap pixmaps_[2];
    int pixmapIndex_ = 0;
    Clock::time_point lastSwap_{};
    WorkItemRef swapTimer_;
    Clock::time_point lastInputCount_{};  // when input windows were last made or destroyed
    WorkItemRef inputTimer_;
    GC gc_ = nullptr;
    std::vector<uint32_t> faded_;  // the back buffer at the panel's alpha, while it fades
    std::unique_ptr<SharedImage> shared_;
    bool sharedBusy_ = false;  // the server has not yet read the shared image
    bool sharedOff_ = false;
    std::optional<PixelRect> drawn_;  // what the window shows beyond transparency, if known
    Rect frame_;
    PixelRect pixels_;
    double scale_ = 1;
    DisplayList content_;
    ImageBuffer buffer_;
    double alpha_ = 1;
    bool visible_ = false;
    bool shaped_ = false;
    bool inputShapeSet_ = false;
    std::vector<Rect> inputRects_;
    std::vector<Window> inputWindows_;
    std::vector<PixelRect> inputPixels_;  // where each input window is, panel pixels
    struct RetiringInput {
        Window window;
        PixelRect at;
        WorkItemRef timer;
    };
    std::vector<RetiringInput> retiringInputs_;
    struct Fade {
        double from = 1;
        double to = 1;
        Clock::time_point start;
        Clock::duration duration{};
    } fade_;
    WorkItemRef fadeTimer_;
    int compositingHandler_ = 0;
    Time lastPress_ = 0;
    unsigned lastButton_ = 0;
    int clicks_ = 1;
};

}  // namespace ovra
