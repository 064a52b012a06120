#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/AudioHardware.h"
#include "runtime/Lifetime.h"
#include "runtime/Scheduler.h"
#include "runtime/WorkItem.h"

namespace ovra {

// Watches the device list, the two defaults and optionally one device, and calls `onChange`
// once per burst of changes, after the burst has been quiet for the debounce time.
// Every operation runs on `queue` (the owner's), where the listeners and `onChange` run too. The
// debounce is timed by `timers` (the queue itself when absent), which hands the run to `queue`.
class DeviceMonitor {
public:
    DeviceMonitor(AudioHardware& hardware, Scheduler& queue, std::chrono::duration<double> debounce,
                  std::function<void()> onChange, Scheduler* timers = nullptr);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    void start();
    void stop();
    // Watches this device instead of the current one; 0 watches none.
    void watch(uint32_t device);

    std::optional<uint32_t> watchedDevice() const;

private:
    using Registration = std::pair<HardwareProperty, ListenerHandle>;

    void unwatch();
    void schedule();
    std::function<void()> listenerBlock(const uint64_t& generation);

    AudioHardware& hardware_;
    Scheduler& queue_;
    Scheduler& timers_;
    Clock::duration debounce_;
    std::function<void()> onChange_;
    std::vector<Registration> listeners_;
    WorkItemRef pending_;
    // Numbers the debounced runs: only the latest one calls `onChange`, even when an older one
    // had already left the timer for the queue.
    uint64_t debounceRuns_ = 0;
    struct Watched {
        uint32_t device;
        std::vector<Registration> listeners;
    };
    std::optional<Watched> watched_;
    // Raised when listeners are removed, so that notifications already on their way to the
    // queue find them gone and do nothing.
    uint64_t systemGeneration_ = 0;
    uint64_t deviceGeneration_ = 0;
    Lifetime lifetime_;
};

}  // namespace ovra
