// The portal over GDBus, each call on a private bus connection driven by a main context of the
// calling thread's own: every wait is bounded, and nothing is shared with other GLib users.
#include "platform/portal/PortalScreenshot.h"

#include <cairo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/portal/PortalBackend.h"
#include "runtime/HelperError.h"

namespace ovra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Strips GDBus's prefix from the message in place. The domain and code stay as they were, so the
// error can still be matched afterwards.
std::string describe(GError* error) {
    if (!error) return "unknown error";
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

std::string millis(std::chrono::milliseconds limit) {
    return std::to_string(limit.count()) + " ms";
}

// A main context pushed as the thread's default for as long as it lives: the bus's callbacks
// and signals come to it, and only while it is iterated.
class Context {
public:
    // Pushed before any GDBus call is made, because GIO delivers a call's result to the context
    // that was the thread's default when the call started.
    Context() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    // Has to run on the thread that constructed it, with this context on top of that thread's
    // stack again.
    ~Context() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    // A copy would pop and unref the same context twice.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Iterates until `done` or the deadline; false on the deadline.
    template <class Done>
    bool runUntil(Done done, Clock::time_point deadline) {
        // The condition is tested before the clock, so a result that is already there counts even
        // when no time is left.
        while (!done()) {
            // Rounded up: with 0.4 ms left, truncation would give 0 and end the wait before its
            // deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            // The blocking iteration below could sleep without end if nothing arrived. This
            // one-shot timer wakes it at the deadline, and each pass makes a new one for the time
            // still left.
            GSource* timer = g_timeout_source_new(static_cast<guint>(left));
            g_source_set_callback(
                timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
            g_main_context_iteration(context_, TRUE);
            // When something else woke the iteration, the timer is still attached and has to be
            // taken out of the context; the unref then gives up our own reference.
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        return true;
    }

private:
    GMainContext* context_;
};

// The result of one asynchronous GIO call. The callback owns a reference, so a call abandoned
// at its deadline (its context is never iterated again) touches nothing that is gone.
struct Pending {
    // Null until the callback has run, which is what the waiting code tests.
    GAsyncResult* result = nullptr;
    ~Pending() {
        if (result) g_object_unref(result);
    }
    // GIO drops its reference to the result after the callback, so one is taken here for the
    // finish call. The holder made by hold() ends here.
    static void done(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<std::shared_ptr<Pending>*>(data);
        (*self)->result = G_ASYNC_RESULT(g_object_ref(result));
        delete self;
    }
    // The holder on the heap is freed by done(), so each returned pointer goes to exactly one
    // asynchronous call.
    static gpointer hold(const std::shared_ptr<Pending>& pending) {
        return new std::shared_ptr<Pending>(pending);
    }
};

// Why there is no portal to ask, when that is what `error` says.
bool portalMissing(GError* error) {
    // A null error matches none of these. INVALID_ARGS is among them because that is how GDBus
    // services answer a property read on an interface they do not have. Timeouts are not: each
    // caller decides what silence means.
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED);
}

// The session bus's address: the one named, else the user's bus in the runtime folder. Never
// GLib's last resort, which starts a bus of its own (through dbus-launch on the X display, with
// no bound on the wait) that outlives this process, and the portal services with it.
std::string sessionBusAddress() {
    // A variable that is set but empty counts as unset.
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (named && *named) return named;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        // Only an existing socket is taken, so a plain file or a folder of that name leads to the
        // empty result instead.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Some characters have a meaning of their own in a D-Bus address, such as the comma
            // between keys, so the path is escaped. The escaped copy belongs to us.
            char* escaped = g_dbus_address_escape_value(path.c_str());
            std::string address = "unix:path=" + std::string(escaped);
            g_free(escaped);
            return address;
        }
    }
    // Empty means that there is no bus to try; the Bus constructor turns it into "unsupported".
    return {};
}

// A private connection to the session bus.
class Bus {
public:
    // Either ends with an open connection or throws HelperError, so get() is not null in a
    // constructed Bus.
    Bus(Context& context, std::chrono::milliseconds limit) : context_(context) {
        Error error;
        GError* raw = nullptr;
        const std::string address = sessionBusAddress();
        if (address.empty())
            throw HelperError("unsupported",
                              "no session bus to reach the desktop portal: "
                              "DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no "
                              "bus");
        auto pending = std::make_shared<Pending>();
        GPtr<GCancellable> cancel(g_cancellable_new());
        // The message-bus flag makes GDBus register with the bus during the connect, which gives
        // the connection the unique name that senderPart() needs.
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel.get(), &Pending::done, Pending::hold(pending));
        if (!context_.runUntil([&] { return pending->result != nullptr; }, Clock::now() + limit)) {
            // The callback may not run any more once we leave; the reference taken by hold() keeps
            // `pending` valid if it does.
            g_cancellable_cancel(cancel.get());
            throw HelperError("unsupported",
                              "the session bus did not answer within " + millis(limit));
        }
        raw = nullptr;
        // The finish call hands over a new reference to the connection, or null with the error
        // set.
        connection_.reset(g_dbus_connection_new_for_address_finish(pending->result, &raw));
        error.reset(raw);
        if (!connection_)
            throw HelperError("unsupported",
                              "cannot connect to the session bus: " + describe(error.get()));
    }
    ~Bus() {
        // Starts the close and does not wait for it, so leaving the scope is not held up by a bus
        // that has stopped answering.
        if (connection_) g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
    }

    GDBusConnection* get() const { return connection_.get(); }

    // Calls a method of the portal, within `limit`. The reply, or none with the error.
    Variant call(const char* path, const char* interface, const char* method, GVariant* parameters,
                 const char* replyType, std::chrono::milliseconds limit, Error& error) {
        auto pending = std::make_shared<Pending>();
        GPtr<GCancellable> cancel(g_cancellable_new());
        // A floating `parameters` is consumed here. GDBus checks the reply against `replyType` and
        // reports a mismatch as an error, so callers can unpack a reply without testing its type.
        g_dbus_connection_call(connection_.get(), kPortal, path, interface, method, parameters,
                               G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                               static_cast<int>(limit.count()), cancel.get(), &Pending::done,
                               Pending::hold(pending));
        // Also bounded here: the bus's own timeout needs a bus that still works.
        if (!context_.runUntil([&] { return pending->result != nullptr; }, Clock::now() + limit)) {
            g_cancellable_cancel(cancel.get());
            // Has the domain and code of GIO's own timeout, so callers recognise both bounds with
            // one test.
            error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no reply within %s",
                                    millis(limit).c_str()));
            return nullptr;
        }
        GError* raw = nullptr;
        Variant reply(g_dbus_connection_call_finish(connection_.get(), pending->result, &raw));
        // On success `raw` is null, which also clears an error left from an earlier call.
        error.reset(raw);
        return reply;
    }

private:
    Context& context_;
    GPtr<GDBusConnection> connection_;
};

// The Response signal of one request object.
class Response {
public:
    // GLib keeps the address of this object for the signal, so it must stay where it is until the
    // destructor unsubscribes, and the connection must outlive it.
    Response(GDBusConnection* bus, const std::string& path) : bus_(bus) { subscribe(path); }
    ~Response() { g_dbus_connection_signal_unsubscribe(bus_, id_); }

    // The portal answered on another path (older portals ignore the token).
    void follow(const std::string& path) {
        if (path == path_) return;
        // The old subscription goes first, while id_ still names it; subscribe() overwrites the
        // id.
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        subscribe(path);
    }

    bool arrived() const { return arrived_; }
    uint32_t code() const { return code_; }
    GVariant* results() const { return results_.get(); }
    const std::string& path() const { return path_; }

private:
    void subscribe(const std::string& path) {
        path_ = path;
        // The filter takes signals from the portal's name and for this one path only, so answers
        // to other requests do not reach got().
        id_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kRequest, "Response", path.c_str(),
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Response::got,
                                                 this, nullptr);
    }
    static void got(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
        auto* self = static_cast<Response*>(data);
        // The first well-formed answer wins. A later one, or one of another type, is ignored, and
        // the wait then goes on to its deadline.
        if (self->arrived_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        GVariant* results = nullptr;
        // The '@' form yields a new reference to the dictionary, which results_ takes over; it
        // stays readable after the signal's parameters are gone.
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        self->code_ = code;
        self->results_.reset(results);
        self->arrived_ = true;
    }

    GDBusConnection* bus_;
    std::string path_;
    guint id_ = 0;
    bool arrived_ = false;
    uint32_t code_ = 0;
    Variant results_;
};

// The sender part of a request path: the unique name without ':' and with '.' as '_'.
std::string senderPart(GDBusConnection* bus) {
    // For example, ":1.42" becomes "1_42".
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

std::string nextToken() {
    // Atomic, as several threads may take screenshots at once. Together with the process id it
    // keeps tokens apart: the first one in process 4321 is "ovra4321_1".
    static std::atomic<unsigned> counter{0};
    return "ovra" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Deletes the portal's file when it goes out of scope, whatever happened to its pixels.
struct Unlink {
    std::string path;
    ~Unlink() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

bool portalScreenshotAnswers(std::chrono::milliseconds limit, std::string& whyNot) {
    // One deadline covers both steps: with a limit of 500 ms and a connection that took 120, the
    // call below gets 380.
    const auto deadline = Clock::now() + limit;
    try {
        Context context;
        Bus bus(context, limit);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            whyNot = "the session bus did not answer within " + millis(limit);
            return false;
        }
        Error error;
        // Reading the version property shows that the interface is there without taking a picture
        // or asking the user. The value itself is not looked at.
        Variant reply = bus.call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kScreenshot, "version"), "(v)", left, error);
        if (reply) return true;
        if (portalMissing(error.get()))
            whyNot = "no desktop portal with the Screenshot interface on the session bus (" +
                     describe(error.get()) + ")";
        else
            whyNot = "the desktop portal did not answer: " + describe(error.get());
        return false;
    } catch (const HelperError& e) {
        // A failed connection is an answer here, not an exception: its message becomes the reason.
        whyNot = e.message();
        return false;
    }
}

GreyImage takePortalScreenshot(const PortalLimits& limits) {
    // The order of these locals matters, as they are destroyed in reverse: the response
    // unsubscribes from a live connection, the bus closes it, and the context is popped last.
    Context context;
    Bus bus(context, limits.connect);
    const std::string token = nextToken();
    // Subscribed before the request is sent, on the path the portal will derive from our name and
    // token. Otherwise an answer that comes quickly could pass before anyone listens.
    Response response(bus.get(),
                      std::string(kPortalPath) + "/request/" + senderPart(bus.get()) + "/" + token);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    Error error;
    // Building the parameters consumes the options builder, so it needs no clearing. The reply is
    // only the request's path; the picture comes later, with the signal.
    Variant reply = bus.call(kPortalPath, kScreenshot, "Screenshot",
                             g_variant_new("(sa{sv})", "", &options), "(o)", limits.call, error);
    if (!reply) {
        // Silence is treated like a missing portal, so both end as "unsupported". Other errors
        // mean that a portal did answer, and only a denied access among them is marked as a
        // refusal.
        if (portalMissing(error.get()) ||
            g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT))
            throw HelperError(
                "unsupported",
                "no desktop portal answers a screenshot request on the session bus (" +
                    describe(error.get()) + ")");
        const bool refused = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
        throw ScreenCaptureError("the desktop portal's screenshot failed: " + describe(error.get()),
                                 refused);
    }
    // Borrowed from `reply`, which lives to the end of the function.
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    response.follow(handle);

    if (!context.runUntil([&] { return response.arrived(); }, Clock::now() + limits.response)) {
        // Withdrawn, so a dialog still asking the user goes away.
        g_dbus_connection_call(bus.get(), kPortal, response.path().c_str(), kRequest, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr,
                               nullptr);
        // The call above only queues its message. The flush sends it before the connection is
        // closed on the way out.
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        throw ScreenCaptureError("the desktop portal gave no screenshot within " +
                                 millis(limits.response));
    }
    // Borrowed from the response's results and stays null when they have no such entry.
    const char* uri = nullptr;
    if (response.results()) g_variant_lookup(response.results(), "uri", "&s", &uri);
    // Filled before the code is judged, so a file named along with a failure is deleted too.
    Unlink file;
    if (uri) {
        // Null when the URI is not a file URI; the path then stays empty and is reported below.
        char* path = g_filename_from_uri(uri, nullptr, nullptr);
        if (path) file.path = path;
        g_free(path);
    }
    // Codes 1 and 2 pass true to mark a refusal; any other code except 0 is an ordinary failure.
    switch (response.code()) {
        case 0:
            break;
        case 1:
            throw ScreenCaptureError("the screenshot was declined on the desktop", true);
        case 2:
            throw ScreenCaptureError("the desktop portal refused the screenshot", true);
        default:
            throw ScreenCaptureError("the desktop portal's screenshot failed (response " +
                                     std::to_string(response.code()) + ")");
    }
    if (file.path.empty())
        throw ScreenCaptureError(uri ? std::string("the desktop portal's screenshot is not a local "
                                                   "file: ") +
                                           uri
                                     : "the desktop portal's screenshot names no file");
    // The pixels are read in full before `file` goes out of scope and deletes the picture.
    return readGreyPNG(file.path);
}

GreyImage readGreyPNG(const std::string& path) {
    // Cairo returns a surface even when it fails, with the reason in its status, so the pointer
    // needs no null test and is destroyed either way.
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(
        surface, &cairo_surface_destroy);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        throw ScreenCaptureError("cannot read the screenshot " + path + ": " +
                                 cairo_status_to_string(cairo_surface_status(surface)));
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    // Both formats keep a pixel in 32 bits with red, green and blue in the same places, so one
    // loop reads either. The top byte is not used.
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
        throw ScreenCaptureError("the screenshot " + path + " has an unexpected pixel format");
    // Cairo asks for a flush before the pixels of a surface are read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    GreyImage image{width, height,
                    std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    for (int y = 0; y < height; ++y) {
        // The stride is in bytes and may be more than four times the width, so rows are found by
        // it, while the output is packed without gaps.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            // The weights add up to 256, so white stays 255; pure red gives 255 * 77 >> 8 = 76.
            const uint32_t p = row[x];
            // ITU-R BT.601 luma in fixed point, as the X pictures are read.
            out[x] = static_cast<uint8_t>(
                (((p >> 16) & 0xFF) * 77 + ((p >> 8) & 0xFF) * 150 + (p & 0xFF) * 29) >> 8);
        }
    }
    return image;
}

}  // namespace ovra
