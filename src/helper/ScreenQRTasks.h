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

class Permissions;

// Runs screen scans off the caller's thread, each request in turn on a detached worker, at
// most `maxRunning` at once: pictures of whole screens are large, so further requests wait.
class ScreenQRTasks {
public:
    using Result = std::variant<std::vector<std::string>, HelperError>;
    using Scan = std::function<std::vector<std::string>(const std::vector<int32_t>& excludePids)>;

    explicit ScreenQRTasks(Scan scan, size_t maxRunning = 2);
    // Scans of the X display named by DISPLAY with zbar; each scan connects anew.
    static std::shared_ptr<ScreenQRTasks> forDisplay(Permissions& permissions);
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
