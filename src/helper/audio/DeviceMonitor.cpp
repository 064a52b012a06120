/*
 * Condenses bursts of hardware notifications into one delayed callback. `start` registers the
 * system-wide listeners and `watch` those of a single device; both kinds lead to `schedule`, which
 * restarts the wait on every notification. Removing a listener or cancelling a timer cannot recall
 * work already queued, so such work compares a number noted earlier with the current counter and
 * does nothing if they differ. The counters and the pending item have no lock and rely on
 * everything running on the owner's queue.
 */
#include "helper/audio/DeviceMonitor.h"

#include <string>

#include "core/OutputRoutePolicy.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

constexpr HardwareProperty systemProperties[] = {
    HardwareProperty::devices, HardwareProperty::defaultInput, HardwareProperty::defaultOutput};
// Not every device has all of these, so `watch` asks for each before registering.
constexpr HardwareProperty deviceProperties[] = {
    HardwareProperty::alive, HardwareProperty::dataSource, HardwareProperty::jack};

// The selector's four-character code, as the warnings name it.
std::string selectorNumber(HardwareProperty property) {
    using OutputRoutePolicy::fourCC;
    uint32_t code = 0;
    switch (property) {
        case HardwareProperty::devices:
            code = fourCC("dev#");
            break;
        case HardwareProperty::defaultInput:
            code = fourCC("dIn ");
            break;
        case HardwareProperty::defaultOutput:
            code = fourCC("dOut");
            break;
        case HardwareProperty::alive:
            code = fourCC("livn");
            break;
        case HardwareProperty::dataSource:
            code = fourCC("ssrc");
            break;
        case HardwareProperty::jack:
            code = fourCC("jack");
            break;
    }
    return std::to_string(code);
}

}  // namespace

// Without separate timers `timers_` refers to the queue itself, and `schedule` compares the
// addresses to tell the cases apart.
DeviceMonitor::DeviceMonitor(AudioHardware& hardware, Scheduler& queue,
                             std::chrono::duration<double> debounce, std::function<void()> onChange,
                             Scheduler* timers)
    : hardware_(hardware),
      queue_(queue),
      timers_(timers ? *timers : queue),
      debounce_(std::chrono::duration_cast<Clock::duration>(debounce)),
      onChange_(std::move(onChange)) {}

DeviceMonitor::~DeviceMonitor() {
    // Ended before the listeners are removed, so that callbacks still queued no longer act on this
    // object.
    lifetime_.end();
    stop();
}

std::function<void()> DeviceMonitor::listenerBlock(const uint64_t& generation) {
    // The listener only counts while its registration stands.
    const uint64_t* counter = &generation;
    return [this, ref = lifetime_.ref(), counter, noted = generation] {
        ref.run([&] {
            if (*counter == noted) schedule();
        });
    };
}

void DeviceMonitor::start() {
    // A repeated start changes nothing while at least one listener stands; if every registration
    // failed, it tries them all again.
    if (!listeners_.empty()) return;
    for (HardwareProperty property : systemProperties) {
        ListenerHandle handle = 0;
        const int32_t status = hardware_.addListener(AudioHardware::systemObject, property, queue_,
                                                     listenerBlock(systemGeneration_), handle);
        if (status != 0) {
            Log::warn("device monitor: listener " + selectorNumber(property) +
                      " failed (OSStatus " + std::to_string(status) + ")");
            // One failed registration does not keep the others from being made.
            continue;
        }
        listeners_.emplace_back(property, handle);
    }
}

void DeviceMonitor::watch(uint32_t device) {
    if (watched_ && watched_->device == device) return;
    // Comes before the new registrations because it raises the generation they note; raised later,
    // it would silence them.
    unwatch();
    if (device == 0) return;
    Watched next{device, {}};
    for (HardwareProperty property : deviceProperties) {
        if (!hardware_.hasProperty(device, property)) continue;
        ListenerHandle handle = 0;
        const int32_t status = hardware_.addListener(device, property, queue_,
                                                     listenerBlock(deviceGeneration_), handle);
        if (status != 0) {
            Log::warn("device monitor: device " + std::to_string(device) + " listener " +
                      selectorNumber(property) + " failed (OSStatus " + std::to_string(status) +
                      ")");
            continue;
        }
        next.listeners.emplace_back(property, handle);
    }
    // Stored even if no listener could be added, so `watchedDevice` reports the device and a
    // repeated `watch` for it returns early.
    watched_ = std::move(next);
}

void DeviceMonitor::unwatch() {
    if (!watched_) return;
    for (const auto& [property, handle] : watched_->listeners) hardware_.removeListener(handle);
    watched_.reset();
    ++deviceGeneration_;
}

void DeviceMonitor::stop() {
    unwatch();
    for (const auto& [property, handle] : listeners_) hardware_.removeListener(handle);
    listeners_.clear();
    ++systemGeneration_;
    // Makes a debounced run that has already left the timer find a newer number, which cancelling
    // alone would not achieve.
    ++debounceRuns_;
    if (pending_) {
        pending_->cancel();
        pending_.reset();
    }
}

std::optional<uint32_t> DeviceMonitor::watchedDevice() const {
    if (!watched_) return std::nullopt;
    return watched_->device;
}

void DeviceMonitor::schedule() {
    // Each change restarts the wait: with a debounce of 0.5 s, changes at 0, 0.2 and 0.4 s give
    // one call at about 0.9 s.
    if (pending_) pending_->cancel();
    const uint64_t run = ++debounceRuns_;
    auto fire = [this, ref = lifetime_.ref(), run] {
        ref.run([&] {
            if (run != debounceRuns_) return;
            // Cleared before the callback, which may destroy the monitor or cause a new `schedule`
            // whose item must not be lost.
            pending_.reset();
            // A copy: the owner may release the monitor from inside it.
            const std::function<void()> onChange = onChange_;
            if (onChange) onChange();
        });
    };
    // The timer already fires on the owner's queue here, so no second hop is needed.
    if (&timers_ == &queue_) {
        pending_ = queue_.asyncAfter(debounce_, std::move(fire));
        return;
    }
    // The timer's side only forwards to the queue; the run number and `pending_` are touched there
    // alone.
    pending_ = timers_.asyncAfter(
        debounce_, [this, ref = lifetime_.ref(), fire] { ref.run([&] { queue_.async(fire); }); });
}

}  // namespace ovra
