#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/AudioHardware.h"
#include "runtime/Scheduler.h"
#include "runtime/WorkItem.h"

namespace ovra {

// Watches the device list, the two defaults and optionally one device, and calls `onChange`
// once per burst of changes, after the burst has been quiet for the debounce time.
// Every operation runs on `queue` (the owner's), where the listeners and `onChange` run too.
class DeviceMonitor {
public:
    DeviceMonitor(AudioHardware& hardware, Scheduler& queue, std::chrono::duration<double> debounce,
                  std::function<void()> onChange);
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
    Clock::duration debounce_;
    std::function<void()> onChange_;
    std::vector<Registration> listeners_;
    WorkItemRef pending_;
    struct Watched {
        uint32_t device;
        std::vector<Registration> listeners;
    };
    std::optional<Watched> watched_;
    // Raised when listeners are removed, so that notifications already on their way to the
    // queue find them gone and do nothing.
    uint64_t systemGeneration_ = 0;
    uint64_t deviceGeneration_ = 0;
    // How listeners and the debounced run reach the monitor. Releasing it, possibly off the
    // queue, clears `owner` under `mutex`: it waits for a run already going, and later runs
    // find the monitor gone. Recursive, for an owner released from inside `onChange`.
    struct Link {
        std::recursive_mutex mutex;
        DeviceMonitor* owner;
    };
    std::shared_ptr<Link> link_;
};

}  // namespace ovra
