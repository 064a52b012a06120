#include "helper/qr/ScreenQRTasks.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "helper/qr/ScreenQR.h"
#include "platform/portal/PortalBackend.h"
#include "platform/qr/QRBackend.h"
#include "platform/x11/X11ScreenGrab.h"
#include "runtime/Log.h"

namespace ovra {

struct ScreenQRTasks::State {
    Scan scan;
    size_t maxRunning;
    std::mutex mutex;
    std::condition_variable idle;
    struct Job {
        std::vector<int32_t> excludePids;
        std::function<void(Result)> done;
    };
    std::deque<Job> waiting;  // guarded by mutex
    size_t running = 0;       // guarded by mutex
    size_t peak = 0;          // guarded by mutex
    // Workers started and not yet joined, and those that have returned; guarded by mutex.
    std::map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> finished;

    // Joins the workers that have returned, so that they do not pile up between releases.
    void reapLocked(std::unique_lock<std::mutex>& lock) {
        std::vector<std::thread> done;
        for (const auto id : std::exchange(finished, {})) {
            auto it = workers.find(id);
            if (it == workers.end()) continue;
            done.push_back(std::move(it->second));
            workers.erase(it);
        }
        lock.unlock();
        for (auto& t : done) t.join();  // each has only its return left
        lock.lock();
    }

    static void work(const std::shared_ptr<State>& state) {
        pthread_setname_np(pthread_self(), "ovra.qr.scan");
        // Decoding a screen is heavy and never urgent: the audio threads go first.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        for (;;) {
            Job job;
            {
                std::lock_guard guard(state->mutex);
                if (state->waiting.empty()) {
                    --state->running;
                    state->finished.push_back(std::this_thread::get_id());
                    state->idle.notify_all();
                    return;
                }
                job = std::move(state->waiting.front());
                state->waiting.pop_front();
            }
            Result result = HelperError("internal", "screen scan did not run");
            try {
                result = state->scan(job.excludePids);
            } catch (const HelperError& e) {
                result = e;
            } catch (const std::exception& e) {
                result = HelperError("qr_scan_failed", e.what());
            }
            try {
                job.done(std::move(result));
            } catch (...) {
                // A reply that cannot be sent must not end the worker with requests waiting.
            }
        }
    }
};

ScreenQRTasks::ScreenQRTasks(Scan scan, size_t maxRunning) : state_(std::make_shared<State>()) {
    state_->scan = std::move(scan);
    state_->maxRunning = std::max<size_t>(maxRunning, 1);
}

// Waits for the scans started, each bounded by the grabber's own limits. Released from a
// worker's `done`, that worker is left to end on its own: it holds the state it still uses.
ScreenQRTasks::~ScreenQRTasks() {
    std::unique_lock lock(state_->mutex);
    auto workers = std::move(state_->workers);
    state_->workers.clear();
    lock.unlock();
    for (auto& [id, worker] : workers) {
        if (id == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

void ScreenQRTasks::submit(std::vector<int32_t> excludePids, std::function<void(Result)> done) {
    std::unique_lock lock(state_->mutex);
    state_->reapLocked(lock);
    state_->waiting.push_back({std::move(excludePids), std::move(done)});
    if (state_->running >= state_->maxRunning) return;
    ++state_->running;
    state_->peak = std::max(state_->peak, state_->running);
    try {
        // Started under the lock, so that the worker's end is recorded after its start.
        std::thread worker([state = state_] { State::work(state); });
        const auto id = worker.get_id();
        state_->workers.emplace(id, std::move(worker));
    } catch (const std::system_error&) {
        // No thread to be had: a worker already running takes the request in turn, and with
        // none the request fails at once rather than waiting for ever.
        --state_->running;
        if (state_->running > 0) return;
        auto jobs = std::move(state_->waiting);
        state_->waiting.clear();
        lock.unlock();
        state_->idle.notify_all();
        for (auto& job : jobs) job.done(HelperError("qr_scan_failed", "no thread for the scan"));
    }
}

std::shared_ptr<ScreenQRTasks> ScreenQRTasks::forGrabber(
    Permissions& permissions, std::unique_ptr<ScreenGrabber> grabber,
    std::shared_ptr<const OverlayCoverage> overlays) {
    // Owned by the scan itself, so a worker still running keeps what it uses.
    struct Scanner {
        std::shared_ptr<const OverlayCoverage> overlays;
        std::unique_ptr<ScreenGrabber> grabber;
        std::unique_ptr<QRDetector> detector = makeZBarQRDetector();
        ScreenQR qr;
        Scanner(Permissions& permissions, std::unique_ptr<ScreenGrabber> screens,
                std::shared_ptr<const OverlayCoverage> coverage)
            : overlays(std::move(coverage)),
              grabber(std::move(screens)),
              qr({.permissions = permissions,
                  .grabber = *grabber,
                  .detector = *detector,
                  .ownPid = static_cast<int32_t>(::getpid()),
                  .overlays = overlays.get()}) {}
    };
    auto scanner = std::make_shared<Scanner>(permissions, std::move(grabber), std::move(overlays));
    return std::make_shared<ScreenQRTasks>(
        [scanner](const std::vector<int32_t>& pids) { return scanner->qr.scanScreens(pids); });
}

namespace {
constexpr std::chrono::milliseconds kShortestPortalLook{150};
}  // namespace

ScreenQRTasks::Access ScreenQRTasks::forDesktop(Permissions& permissions,
                                                std::shared_ptr<const OverlayCoverage> overlays,
                                                std::chrono::milliseconds displayLimit,
                                                std::chrono::milliseconds portalLimit) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A Wayland session is known at once: the portal is asked while the display is.
    std::future<std::pair<bool, std::string>> portal;
    // The portal's time counts from the start: asked after the display, it gets what is left,
    // and at least a short look.
    const auto deadline = std::chrono::steady_clock::now() + portalLimit;
    const auto askPortal = [deadline] {
        std::string whyNot;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const bool answers = portalScreenshotAnswers(std::max(left, kShortestPortalLook), whyNot);
        return std::make_pair(answers, whyNot);
    };
    if (wayland && *wayland) portal = std::async(std::launch::async, askPortal);
    bool xwayland = false;
    const DisplayAnswer display = probeX11Display(displayLimit, {}, &xwayland);
    if (!portal.valid() && !xwayland) {
        // Plain X11: the server's own pictures.
        if (display == DisplayAnswer::unreachable) return {};
        return {forGrabber(permissions, makeX11ScreenGrabber(), std::move(overlays)),
                display == DisplayAnswer::answered};
    }
    // X clients see nothing of a Wayland desktop's screens: its portal takes the pictures, and
    // the X server, while it answers, names the monitors and windows in them.
    if (!portal.valid()) portal = std::async(std::launch::async, askPortal);
    const auto [answers, whyNot] = portal.get();
    if (!answers) Log::warn("screen QR scan not offered on this Wayland desktop: " + whyNot);
    auto names = display == DisplayAnswer::unreachable ? nullptr : makeX11ScreenGrabber();
    return {forGrabber(permissions, makePortalScreenGrabber(std::move(names)), std::move(overlays)),
            answers};
}

bool ScreenQRTasks::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(
        lock, limit, [this] { return state_->running == 0 && state_->waiting.empty(); });
}

size_t ScreenQRTasks::peakRunning() const {
    std::lock_guard guard(state_->mutex);
    return state_->peak;
}

}  // namespace ovra
