// Screen pictures over XCB rather than Xlib: every request answers with its own error, so a scan
// on its own thread needs neither Xlib's process-wide error handler nor its thread locks.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/X11ScreenGrab.h"

namespace ovra {

namespace {

// No answer from the server within this time ends the scan's connection.
constexpr auto kSessionLimit = std::chrono::seconds(20);
// A server answers a new connection at once; a stopped one accepts it and answers nothing.
constexpr auto kConnectLimit = std::chrono::seconds(5);

// xcb_connect hands back an object even when the connection failed, and that object has to go
// through xcb_disconnect too, so the deleter makes no difference between the two. unique_ptr skips
// it for null.
struct ConnectionClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// xcb allocates replies with malloc and leaves them to the caller, hence free as the deleter.
// Replies from xcb_get_extension_data are the exception: they belong to the connection and must
// not be wrapped in this.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes a reply straight from an xcb_..._reply call. Null, which means an error or a lost
// connection, is kept as an empty pointer, so callers test the result before they read it.
template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// A connection to the display, made on a thread of its own so that the wait for the server's
// answer has a limit. `inTime` is false when it did not answer within it; that thread then closes
// the connection itself once the server answers or goes away.
struct Connected {
    // Empty when inTime is false. Otherwise it may still hold a connection in its error state, so
    // callers also ask xcb_connection_has_error before using it.
    Connection connection;
    int screen = 0;
    bool inTime = true;
    bool xwayland = false;
};

// A Wayland desktop's X server: it offers the XWAYLAND extension (XWayland 23.1 and later), or
// names its monitors XWAYLAND0, XWAYLAND1, ... (every version).
bool offersXWayland(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return false;
    const char name[] = "XWAYLAND";
    // The length leaves out the terminating zero: the array has 9 bytes and 8 are sent.
    auto extension =
        own(xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr));
    if (extension && extension->present) return true;
    auto version = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The monitor request belongs to RandR 1.5, so an older server is not asked for its monitors.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto monitors =
        own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!monitors) return false;
    for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors.get()); m.rem;
         xcb_randr_monitor_info_next(&m)) {
        auto atom = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.data->name), nullptr));
        if (!atom) continue;
        // The name in the reply has no terminating zero, so the string is built with its explicit
        // length.
        const std::string monitor(xcb_get_atom_name_name(atom.get()),
                                  static_cast<size_t>(xcb_get_atom_name_name_length(atom.get())));
        // Compares the start alone: XWAYLAND0 and XWAYLAND12 match, HDMI-1 does not.
        if (monitor.rfind(name, 0) == 0) return true;
    }
    return false;
}

// With `askXWayland` the server is asked that within the same time.
Connected connectWithin(const std::string& display, std::chrono::steady_clock::duration limit,
                        bool askXWayland = false) {
    // Shared by the waiting caller and the connecting thread, and kept alive by whichever lets go
    // last. Under the mutex either finished or abandoned is set first, and that decides who must
    // close the connection: the caller after finished, the thread after abandoned.
    struct Attempt {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        xcb_connection_t* connection = nullptr;
        int screen = 0;
        bool xwayland = false;
    };
    auto attempt = std::make_shared<Attempt>();
    // Detached, the one kind of thread that is: xcb_connect to a server that accepts and never
    // answers blocks with no way to wake it. It holds only the attempt, and closes what it got.
    std::thread([attempt, display, askXWayland] {
        int screen = 0;
        // A null name makes xcb read DISPLAY. The display string was captured by copy, because the
        // caller may have given up and returned long before this call does.
        xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
        // Asked before the lock is taken. Waiting for the server with the mutex held would keep
        // the caller from waking at its limit.
        const bool xwayland = askXWayland && offersXWayland(c);
        std::lock_guard guard(attempt->mutex);
        if (attempt->abandoned) {
            xcb_disconnect(c);
            return;
        }
        attempt->connection = c;
        attempt->screen = screen;
        attempt->xwayland = xwayland;
        attempt->finished = true;
        attempt->done.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    Connected out;
    // The predicate is checked once more at the timeout, with the lock held, so an attempt that
    // finished at the last moment still counts. If it has not, abandoned is set under that same
    // lock and the thread sees it before it can hand over a connection.
    if (!attempt->done.wait_for(lock, limit, [&] { return attempt->finished; })) {
        attempt->abandoned = true;
        out.inTime = false;
        return out;
    }
    out.connection.reset(attempt->connection);
    out.screen = attempt->screen;
    out.xwayland = attempt->xwayland;
    return out;
}

const char* errorName(uint8_t code) {
    // Xlib's wording, so the text reads as X users know it.
    static const char* const names[] = {
        "",
        "BadRequest (invalid request code or no such operation)",
        "BadValue (integer parameter out of range for operation)",
        "BadWindow (invalid Window parameter)",
        "BadPixmap (invalid Pixmap parameter)",
        "BadAtom (invalid Atom parameter)",
        "BadCursor (invalid Cursor parameter)",
        "BadFont (invalid Font parameter)",
        "BadMatch (invalid parameter attributes)",
        "BadDrawable (invalid Pixmap or Window parameter)",
        "BadAccess (attempt to access private resource denied)",
        "BadAlloc (insufficient resources for operation)",
        "BadColor (invalid Colormap parameter)",
        "BadGC (invalid GC parameter)",
        "BadIDChoice (invalid resource ID chosen for this connection)",
        "BadName (named color or font does not exist)",
        "BadLength (poly request too large or internal Xlib length error)",
        "BadImplementation (server does not implement operation)"};
    // Codes from 18 up, which extensions use for their own errors, have no name here and give
    // null; fail then prints the number instead.
    return code < std::size(names) ? names[code] : nullptr;
}

// Takes ownership of error and frees it before throwing. Without an error the connection's state
// tells a lost server from a request that merely gave no reply. Pass null for error when the reply
// was read without asking for one.
[[noreturn]] void fail(const std::string& step, xcb_generic_error_t* error,
                       xcb_connection_t* connection) {
    std::string text;
    if (error) {
        const char* name = errorName(error->error_code);
        text = std::string("X error ") +
               (name ? name : "code " + std::to_string(error->error_code)) + " on " + step;
        std::free(error);
    } else if (connection && xcb_connection_has_error(connection)) {
        text = "the X connection was lost during " + step;
    } else {
        text = step + " failed";
    }
    throw ScreenCaptureError(text);
}

// Ends the connection when the server has not answered in time while a scan uses it: a blocked
// read then fails instead of waiting for ever.
class Watchdog {
public:
    // The descriptor stays the connection's: the thread shuts the socket down but does not close
    // it, so a read blocked in xcb ends with an error while the number cannot be reused. The
    // watchdog must therefore be destroyed before the connection is closed.
    explicit Watchdog(int fd)
        : thread_([this, fd] {
              std::unique_lock lock(mutex_);
              while (!finished_) {
                  if (!deadline_) {
                      changed_.wait(lock);
                  } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
                             deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
                      ::shutdown(fd, SHUT_RDWR);
                      // With the deadline left in place the loop would find it past at once and
                      // spin. Without one the thread sleeps until the next arm or the destructor.
                      deadline_.reset();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Replaces an earlier deadline, it does not add to it: armed for 20 s and armed again after 15
    // s, the cut comes 35 s after the first call.
    void arm(std::chrono::steady_clock::duration limit) {
        set(std::chrono::steady_clock::now() + limit);
    }
    void disarm() { set(std::nullopt); }

private:
    void set(std::optional<std::chrono::steady_clock::time_point> deadline) {
        {
            std::lock_guard guard(mutex_);
            deadline_ = deadline;
        }
        // Wakes the thread so that it waits for the new deadline; otherwise it would sleep on
        // towards the old one, or with no limit at all.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    // Must stay the last member: the thread starts in the initializer and uses the mutex, the
    // condition and the deadline at once, so they have to exist before it.
    std::thread thread_;
};

// A shared-memory segment the server writes pictures into.
class SharedSegment {
public:
    // Does not throw. Each failure leaves attached_ false and size_ 0, and the caller reads
    // usable() to choose plain requests. The connection is borrowed and must outlive the segment.
    SharedSegment(xcb_connection_t* connection, size_t bytes) : connection_(connection) {
        id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id_ < 0) return;
        // Mapped read-only on this side, as the pixels are only read here. The server's attach
        // below passes 0 for its read-only flag, because it has to write.
        void* at = shmat(id_, nullptr, SHM_RDONLY);
        if (reinterpret_cast<intptr_t>(at) == -1) {
            shmctl(id_, IPC_RMID, nullptr);
            id_ = -1;
            return;
        }
        data_ = static_cast<const uint8_t*>(at);
        seg_ = xcb_generate_id(connection_);
        // The checked form waits for the server's verdict. That wait is also what allows the
        // removal mark right after it: by then the server has attached or refused.
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_shm_attach_checked(connection_, seg_, id_, 0));
        // Once both sides are attached the segment can be marked: it goes when both detach.
        shmctl(id_, IPC_RMID, nullptr);
        if (error) {
            std::free(error);  // a server on another machine cannot attach: use plain requests
            shmdt(data_);
            data_ = nullptr;
            return;
        }
        attached_ = true;
        size_ = bytes;
    }
    ~SharedSegment() {
        // The detach is flushed because nothing else may be sent for a while, and the server would
        // hold the memory until the request reached it.
        if (attached_) {
            xcb_shm_detach(connection_, seg_);
            xcb_flush(connection_);
        }
        if (data_) shmdt(data_);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool usable() const { return attached_; }
    size_t size() const { return size_; }
    xcb_shm_seg_t seg() const { return seg_; }
    const uint8_t* data() const { return data_; }

private:
    xcb_connection_t* connection_;
    int id_ = -1;
    const uint8_t* data_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    bool attached_ = false;
    size_t size_ = 0;
};

// One colour channel of a pixel, from its bit mask. Mask 0xF800 gives shift 11 and max 31; mask
// 0xFF0000 gives shift 16 and max 255. The mask's bits are taken to be contiguous, and a zero mask
// leaves max at 0.
struct ChannelMask {
    int shift = 0;
    uint32_t max = 0;

    explicit ChannelMask(uint32_t mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        max = mask;
    }
    // Scales the channel to 0..255 whatever its width: with max 31, a value of 31 gives 255 and 16
    // gives 16 * 255 / 31 = 131. The zero test avoids a division by zero for a missing mask.
    uint32_t eight(uint32_t pixel) const { return max ? ((pixel >> shift) & max) * 255 / max : 0; }
};

// How the root window's pixels are laid out in an image.
struct PixelLayout {
    int bitsPerPixel = 0;
    int scanlinePad = 32;
    bool msbFirst = false;
    ChannelMask red{0}, green{0}, blue{0};

    // Bytes from one row to the next, each row rounded up to the server's scanline pad. Five
    // pixels of 24 bits are 120 bits; with a pad of 32 that becomes 128 bits, so 16 bytes rather
    // than 15.
    size_t stride(int width) const {
        const size_t bits = static_cast<size_t>(width) * bitsPerPixel;
        const size_t pad = static_cast<size_t>(scanlinePad);
        return (bits + pad - 1) / pad * pad / 8;
    }
    size_t bytes(int width, int height) const { return stride(width) * height; }

    // Turns a raw picture into one grey byte a pixel, with the row padding dropped. The length is
    // checked first because both loops below read rows by the computed stride and would run past
    // the end of a short buffer.
    GreyImage grey(const uint8_t* data, size_t length, int width, int height) const {
        if (length < bytes(width, height))
            throw ScreenCaptureError("the X server sent a short picture");
        const int byteCount = bitsPerPixel / 8;
        GreyImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
        const size_t rowBytes = stride(width);
        if (bitsPerPixel == 32 && !msbFirst && red.max == 255 && green.max == 255 &&
            blue.max == 255 && red.shift % 8 == 0 && green.shift % 8 == 0 && blue.shift % 8 == 0) {
            // The usual layout, eight bits a channel: read the bytes straight, far faster.
            const int r = red.shift / 8, g = green.shift / 8, b = blue.shift / 8;
            for (int y = 0; y < height; ++y) {
                const uint8_t* p = data + rowBytes * y;
                uint8_t* out = image.pixels.data() + static_cast<size_t>(width) * y;
                for (int x = 0; x < width; ++x, p += 4)
                    out[x] = static_cast<uint8_t>((p[r] * 77 + p[g] * 150 + p[b] * 29) >> 8);
            }
            return image;
        }
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = data + rowBytes * y;
            uint8_t* out = image.pixels.data() + static_cast<size_t>(width) * y;
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = row + static_cast<ptrdiff_t>(x) * byteCount;
                uint32_t pixel = 0;
                for (int b = 0; b < byteCount; ++b) {
                    // Builds the value from its most significant byte down, which is the first
                    // byte in MSB order and the last one otherwise. The bytes 34 12 (hex) of a
                    // 16-bit pixel become 0x1234 in LSB order and 0x3412 in MSB order.
                    const int at = msbFirst ? b : byteCount - 1 - b;
                    pixel = (pixel << 8) | p[at];
                }
                // ITU-R BT.601 luma in fixed point.
                out[x] = static_cast<uint8_t>(
                    (red.eight(pixel) * 77 + green.eight(pixel) * 150 + blue.eight(pixel) * 29) >>
                    8);
            }
        }
        return image;
    }
};

// One connection with what was learnt about it at the start: root window, pixel layout, pid atom
// and whether shared memory is offered. Requests that need an answer block, and the watchdog
// bounds them. When it cuts the connection, the blocked request fails, healthy() turns false and
// the session is not kept for another scan.
class X11GrabSession final : public ScreenGrabSession {
public:
    explicit X11GrabSession(const std::string& display) {
        Connected connected = connectWithin(display, kConnectLimit);
        if (!connected.inTime)
            throw ScreenCaptureError("the X display" +
                                     (display.empty() ? std::string() : " " + display) +
                                     " did not answer");
        connection_ = std::move(connected.connection);
        const int screenNumber = connected.screen;
        if (!connection_ || xcb_connection_has_error(connection_.get()))
            throw ScreenCaptureError("cannot open the X display" +
                                     (display.empty() ? std::string() : " " + display));
        // From here on the waits are the watchdog's to bound; up to this point connectWithin had
        // its own limit. Arming it now also covers the questions asked in the rest of the
        // constructor.
        watchdog_ = std::make_unique<Watchdog>(xcb_get_file_descriptor(connection_.get()));
        watchdog_->arm(kSessionLimit);
        const xcb_setup_t* setup = xcb_get_setup(connection_.get());
        auto roots = xcb_setup_roots_iterator(setup);
        // Steps to the screen that the display name selected; a number beyond the last screen runs
        // out of roots and throws.
        for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
        if (!roots.rem) throw ScreenCaptureError("the X display has no screen");
        const xcb_screen_t* screen = roots.data;
        root_ = screen->root;
        rootWidth_ = screen->width_in_pixels;
        rootHeight_ = screen->height_in_pixels;
        readLayout(setup, screen);

        const char name[] = "_NET_WM_PID";
        auto atom = own(xcb_intern_atom_reply(
            connection_.get(), xcb_intern_atom(connection_.get(), 0, sizeof name - 1, name),
            nullptr));
        // No atom does not stop the session: pidOf then answers nothing and windows are listed
        // without a pid.
        pidAtom_ = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};

        // This reply is cached in the connection and owned by it, so it is not wrapped in own().
        const xcb_query_extension_reply_t* shm =
            xcb_get_extension_data(connection_.get(), &xcb_shm_id);
        shmOffered_ = shm && shm->present;
    }

    // Each use of a kept session has the full time again; an idle one has no limit.
    void lease() { watchdog_->arm(kSessionLimit); }
    // Needed before a session goes idle: the deadline of the last use would otherwise pass while
    // it waits and cut a good connection.
    void release() { watchdog_->disarm(); }
    // Reads xcb's own error state and asks the server nothing, so it does not block.
    bool healthy() { return !xcb_connection_has_error(connection_.get()); }

    std::vector<MonitorPixels> monitors() override {
        xcb_connection_t* c = connection_.get();
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        std::vector<MonitorPixels> out;
        if (randr && randr->present) {
            // Monitors need RandR 1.5; an older server lists none and the root stands for all.
            auto version =
                own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            if (version && (version->major_version > 1 || version->minor_version >= 5)) {
                xcb_generic_error_t* error = nullptr;
                auto reply = own(
                    xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), &error));
                // The version said that monitors are supported, so a missing answer is a real
                // failure and is thrown rather than replaced by the root.
                if (!reply) fail("RRGetMonitors", error, c);
                for (auto m = xcb_randr_get_monitors_monitors_iterator(reply.get()); m.rem;
                     xcb_randr_monitor_info_next(&m)) {
                    // A name that cannot be read comes back empty and the monitor is still listed,
                    // since its rectangle is what a grab needs.
                    out.push_back({atomName(m.data->name),
                                   {m.data->x, m.data->y, m.data->width, m.data->height},
                                   m.data->primary != 0});
                }
            }
        }
        if (out.empty()) out.push_back({"screen", {0, 0, rootWidth_, rootHeight_}, true});
        return out;
    }

    // The result keeps the order of the server's tree, bottom window first, with the unmapped and
    // input-only ones left out.
    std::vector<ScreenWindow> windows() override {
        xcb_connection_t* c = connection_.get();
        xcb_generic_error_t* error = nullptr;
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root_), &error));
        if (!tree) fail("QueryTree", error, c);
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());

        // All requests first, then the answers: one round trip for the whole stack.
        std::vector<xcb_get_window_attributes_cookie_t> attributes(count);
        std::vector<xcb_get_geometry_cookie_t> geometry(count);
        for (int i = 0; i < count; ++i) {
            attributes[i] = xcb_get_window_attributes(c, children[i]);
            geometry[i] = xcb_get_geometry(c, children[i]);
        }
        std::vector<ScreenWindow> out;
        for (int i = 0; i < count; ++i) {
            // A window that went away in between is simply not on screen any more.
            auto a = own(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
            // Both answers are read before either is judged, so that no reply of a skipped window
            // is left waiting in xcb.
            auto g = own(xcb_get_geometry_reply(c, geometry[i], nullptr));
            // A lost connection also gives null replies, and would otherwise look like a screen
            // whose windows had all gone away.
            if (xcb_connection_has_error(c)) fail("GetWindowAttributes", nullptr, c);
            if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
                a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            ScreenWindow window;
            window.id = children[i];
            // X gives the position of the border's outer corner but the size without the border,
            // so both borders are added: 800 wide with a border of 2 becomes 804.
            window.frame = {g->x, g->y, g->width + 2 * g->border_width,
                            g->height + 2 * g->border_width};
            // pidOf waits for its own answers, so it is asked only after the filter above.
            window.pid = pidOf(children[i], 0);
            out.push_back(window);
        }
        return out;
    }

    GreyImage grab(const PixelRect& area) override {
        // The requests carry the position in 16 signed bits and the size in 16 unsigned ones. The
        // casts in grabShared and grabPlain rely on this check; without it a larger number would
        // wrap to another area.
        constexpr int limit = std::numeric_limits<int16_t>::max();
        if (area.width <= 0 || area.height <= 0 || area.x < -limit || area.y < -limit ||
            area.x > limit || area.y > limit || area.width > std::numeric_limits<uint16_t>::max() ||
            area.height > std::numeric_limits<uint16_t>::max())
            throw ScreenCaptureError("the screen area " + std::to_string(area.width) + "x" +
                                     std::to_string(area.height) + " cannot be captured");
        if (shmOffered_) {
            const size_t bytes = layout_.bytes(area.width, area.height);
            // The segment grows but does not shrink, so a smaller area reuses it. 1920 x 1080 at
            // 32 bits needs 8,294,400 bytes, and each later area up to that size fits.
            if (!segment_ || segment_->size() < bytes) {
                // Lets the old segment go before the new one is made, so the two are not held at
                // the same time.
                segment_.reset();
                segment_ = std::make_unique<SharedSegment>(connection_.get(), bytes);
            }
            if (segment_->usable()) return grabShared(area);
            // A refused attach is remembered for the life of the session, so later grabs go to
            // plain requests without trying again.
            shmOffered_ = false;
        }
        return grabPlain(area);
    }

private:
    void readLayout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
        layout_.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        // The bits a pixel takes in an image can exceed its depth: depth 24 is commonly stored in
        // 32. The format of the root's depth gives the stored size and the padding.
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            if (f.data->depth == screen->root_depth) {
                layout_.bitsPerPixel = f.data->bits_per_pixel;
                layout_.scanlinePad = f.data->scanline_pad;
            }
        }
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id != screen->root_visual) continue;
                layout_.red = ChannelMask(v.data->red_mask);
                layout_.green = ChannelMask(v.data->green_mask);
                layout_.blue = ChannelMask(v.data->blue_mask);
            }
        }
        const int bpp = layout_.bitsPerPixel;
        // A root visual that was not found leaves the red mask at zero and is refused here as
        // well. Sizes below 16 bits are refused because grey() takes the colours from masks and
        // has no palette.
        if ((bpp != 16 && bpp != 24 && bpp != 32) || !layout_.red.max || layout_.scanlinePad <= 0)
            throw ScreenCaptureError("the X display's pixel format (" + std::to_string(bpp) +
                                     " bits per pixel) is not a true-colour one");
    }

    std::string atomName(xcb_atom_t atom) {
        xcb_connection_t* c = connection_.get();
        auto reply = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
        if (!reply) return {};
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    // The pid a window says it belongs to; a window manager's frame carries it on the client
    // window inside, so a few levels down are searched as well.
    std::optional<int32_t> pidOf(xcb_window_t window, int depth) {
        if (pidAtom_ == XCB_ATOM_NONE) return std::nullopt;
        xcb_connection_t* c = connection_.get();
        auto property = own(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // A property of another type comes back without its value, so the length is checked before
        // the four bytes are copied.
        if (property && property->format == 32 &&
            xcb_get_property_value_length(property.get()) >= 4) {
            uint32_t pid;
            std::memcpy(&pid, xcb_get_property_value(property.get()), sizeof pid);
            if (pid <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
                return static_cast<int32_t>(pid);
            // A value beyond the signed range ends the search in this window: it has the property,
            // so its children are not asked.
            return std::nullopt;
        }
        if (depth >= 2) return std::nullopt;
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i)
            if (auto pid = pidOf(children[i], depth + 1)) return pid;
        return std::nullopt;
    }

    GreyImage grabShared(const PixelRect& area) {
        xcb_connection_t* c = connection_.get();
        xcb_generic_error_t* error = nullptr;
        // The server fills the segment before it replies, so the pixels may be read once the reply
        // is here. The next grab overwrites them, which is why grey() makes its own picture from
        // them first.
        auto reply = own(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root_, static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                              static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg(), 0),
            &error));
        if (!reply) fail("ShmGetImage", error, c);
        // The segment may be larger than this picture, so the length is what the server says it
        // wrote, capped at the mapped size.
        return layout_.grey(segment_->data(), std::min<size_t>(reply->size, segment_->size()),
                            area.width, area.height);
    }

    GreyImage grabPlain(const PixelRect& area) {
        xcb_connection_t* c = connection_.get();
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(area.x),
                          static_cast<int16_t>(area.y), static_cast<uint16_t>(area.width),
                          static_cast<uint16_t>(area.height), ~0u),
            &error));
        if (!reply) fail("GetImage", error, c);
        // The pixels lie inside the reply, which lives until grey() has built its picture.
        return layout_.grey(xcb_get_image_data(reply.get()),
                            static_cast<size_t>(xcb_get_image_data_length(reply.get())), area.width,
                            area.height);
    }

    // Declared before the watchdog and so destroyed after it: the watchdog's thread has ended by
    // the time the descriptor is closed, and cannot shut down one that has since been given to
    // something else.
    Connection connection_;
    std::unique_ptr<Watchdog> watchdog_;
    xcb_window_t root_ = 0;
    PixelLayout layout_;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
    bool shmOffered_ = false;
    int rootWidth_ = 0;
    int rootHeight_ = 0;
    // Declared last: detached while the connection is still open.
    std::unique_ptr<SharedSegment> segment_;
};

// Keeps the sessions of the last scans for the next ones: a new connection and a fresh shared
// segment cost more than the pictures themselves. At most two are kept (the scans that may run
// at once), and only for a while, so an idle helper soon holds no picture memory.
class X11ScreenGrabber final : public ScreenGrabber {
public:
    explicit X11ScreenGrabber(std::string display) : display_(std::move(display)) {}
    ~X11ScreenGrabber() override {
        {
            std::lock_guard guard(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        // Joined before the members go, as the reaper uses the mutex and the list. Sessions still
        // kept are closed after that, with the list.
        if (reaper_.joinable()) reaper_.join();
    }

    std::unique_ptr<ScreenGrabSession> open() override {
        std::unique_ptr<X11GrabSession> session;
        {
            std::lock_guard guard(mutex_);
            if (!kept_.empty()) {
                // Takes the session returned last, so the older one goes on ageing and the reaper
                // can close it when one is enough.
                session = std::move(kept_.back().session);
                kept_.pop_back();
            }
        }
        if (session && session->healthy()) {
            session->lease();
        } else {
            // Made outside the lock, since connecting may take seconds and other scans must still
            // be able to open or return sessions. The constructor arms its own watchdog, so there
            // is no lease() here.
            session = std::make_unique<X11GrabSession>(display_);
        }
        return std::make_unique<Lease>(*this, std::move(session));
    }

private:
    static constexpr auto kKeepFor = std::chrono::seconds(30);
    static constexpr size_t kKeepAtMost = 2;

    // What a scan holds: it passes the calls on and returns the session when destroyed, also when
    // the scan ended in an exception. It keeps a reference to the grabber, which must therefore
    // outlive it.
    class Lease final : public ScreenGrabSession {
    public:
        Lease(X11ScreenGrabber& owner, std::unique_ptr<X11GrabSession> session)
            : owner_(owner), session_(std::move(session)) {}
        ~Lease() override { owner_.giveBack(std::move(session_)); }
        std::vector<MonitorPixels> monitors() override { return session_->monitors(); }
        std::vector<ScreenWindow> windows() override { return session_->windows(); }
        GreyImage grab(const PixelRect& area) override { return session_->grab(area); }

    private:
        X11ScreenGrabber& owner_;
        std::unique_ptr<X11GrabSession> session_;
    };

    struct Kept {
        std::unique_ptr<X11GrabSession> session;
        std::chrono::steady_clock::time_point since;
    };

    void giveBack(std::unique_ptr<X11GrabSession> session) {
        if (!session->healthy()) return;
        // Done before the session enters the list. Afterwards another thread could already have
        // taken and leased it, and this call would cancel that scan's deadline.
        session->release();
        std::lock_guard guard(mutex_);
        // The session is a parameter and outlives the guard, so it closes after the mutex is
        // released.
        if (kept_.size() >= kKeepAtMost) return;  // this one closes
        kept_.push_back({std::move(session), std::chrono::steady_clock::now()});
        // Started by the first session kept and then running until the destructor. The test is
        // made under the mutex, so two scans that end together cannot both start it.
        if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
        changed_.notify_all();
    }

    // Closes kept sessions once they have been idle for kKeepFor; the oldest is first.
    void reap() {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (kept_.empty()) {
                changed_.wait(lock);
                continue;
            }
            // Sessions are added at the back with the time of their return, so the front is due
            // first: returned at 0 s and 10 s, they close at 30 s and 40 s.
            const auto due = kept_.front().since + kKeepFor;
            if (changed_.wait_until(lock, due) == std::cv_status::timeout && !kept_.empty() &&
                std::chrono::steady_clock::now() >= kept_.front().since + kKeepFor) {
                auto idle = std::move(kept_.front().session);
                kept_.erase(kept_.begin());
                // Closing joins the watchdog's thread and talks to the socket; with the mutex
                // held, open() and giveBack() would have to wait for it.
                lock.unlock();
                idle.reset();
                lock.lock();
            }
        }
    }

    std::string display_;
    std::mutex mutex_;
    std::vector<Kept> kept_;  // guarded by mutex_, oldest first
    std::condition_variable changed_;
    bool finished_ = false;  // guarded by mutex_
    std::thread reaper_;
};

}  // namespace

DisplayAnswer probeX11Display(std::chrono::milliseconds limit, const std::string& display,
                              bool* xwayland) {
    // The limit covers the connection and the XWayland question together, and the latter is asked
    // only when the caller passed a place for its answer. The connection closes on return.
    Connected connected = connectWithin(display, limit, xwayland != nullptr);
    // Written in each case: a silent or refused display gives false, so false alone does not prove
    // an ordinary X server and the returned answer must be read with it.
    if (xwayland) *xwayland = connected.xwayland;
    if (!connected.inTime) return DisplayAnswer::silent;
    return connected.connection && !xcb_connection_has_error(connected.connection.get())
               ? DisplayAnswer::answered
               : DisplayAnswer::unreachable;
}

std::unique_ptr<ScreenGrabber> makeX11ScreenGrabber(const std::string& display) {
    return std::make_unique<X11ScreenGrabber>(display);
}

}  // namespace ovra
