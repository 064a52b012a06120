#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/HelperError.h"

namespace ovra {

class OverlayCoverage;
class Permissions;
class ScreenGrabber;

// Runs screen scans off the caller's thread, each request in turn on a worker, at most
// `maxRunning` at once: pictures of whole screens are large, so further requests wait. The
// release waits for the workers.
class ScreenQRTasks {
public:
    using Result = std::variant<std::vector<std::string>, HelperError>;
    using Scan = std::function<std::vector<std::string>(const std::vector<int32_t>& excludePids)>;

    explicit ScreenQRTasks(Scan scan, size_t maxRunning = 2);
    // Scans of the pictures of `grabber` with zbar, leaving out what `overlays` says the helper
    // draws.
    static std::shared_ptr<ScreenQRTasks> forGrabber(
        Permissions& permissions, std::unique_ptr<ScreenGrabber> grabber,
        std::shared_ptr<const OverlayCoverage> overlays = nullptr);

    // How the screens can be read here: the X display named by DISPLAY, or on a Wayland desktop
    // (XWayland, or WAYLAND_DISPLAY set) the desktop portal. Decided within `displayLimit` for
    // the display and `portalLimit` from the start for the portal (a little more when the
    // display's answer leaves it no time).
    struct Access {
        std::shared_ptr<ScreenQRTasks> scans;  // none: no display at all
        bool offered = false;                  // "ready" lists "qrScreen"
    };
    static Access forDesktop(Permissions& permissions,
                             std::shared_ptr<const OverlayCoverage> overlays,
                             std::chrono::milliseconds displayLimit,
                             std::chrono::milliseconds portalLimit);
    ~ScreenQRTasks();
    ScreenQRTasks(const ScreenQRTasks&) = delete;
    ScreenQRTasks& operator=(const ScreenQRTasks&) = delete;

    // Returns at once; `done` is called on the worker with the payloads or the failure.
    void submit(std::vector<int32_t> excludePids, std::function<void(Result)> done);

    // Waits, at most `limit`, until no request is queued or running; true when idle.
    bool waitIdle(std::chrono::milliseconds limit);

    // The most scans that ran at the same time so far.
    size_t peakRunning() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ovra
