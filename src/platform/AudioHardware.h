#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlaybackStream.h"
#include "platform/RecordStream.h"

namespace ovra {

class Scheduler;

// How a device is attached; the device list turns it into its transport word.
enum class AudioTransport {
    unknown,
    builtIn,
    usb,
    bluetooth,
    bluetoothLE,
    airplay,
    hdmi,
    displayport,
    aggregate,
    virtualDevice,
};

// One audio device as the server reports it. Sinks are output devices, sources input devices.
struct HardwareDevice {
    uint32_t id = 0;                  // unique across inputs and outputs, never 0 or 1
    std::optional<std::string> uid;   // the server's name of the sink or source
    std::optional<std::string> name;  // its description
    AudioTransport transport = AudioTransport::unknown;
    int inputChannels = 0;
    int outputChannels = 0;
    bool isMonitor = false;              // a sink's monitor source: never listed as a device
    std::optional<uint32_t> dataSource;  // four-character code of the active port's kind
    std::optional<bool> jackConnected;   // the active port's plug state, when the port knows it
    std::optional<bool> alive;           // false when every port is unavailable
};

// One reading of the server: every device in the server's order and the two defaults (0: none).
struct HardwareSnapshot {
    std::vector<HardwareDevice> devices;
    uint32_t defaultInput = 0;
    uint32_t defaultOutput = 0;
};

// What change listeners can watch.
enum class HardwareProperty : uint32_t {
    devices,        // on the system object: the device list
    defaultInput,   // on the system object
    defaultOutput,  // on the system object
    alive,          // on a device
    dataSource,     // on a device: the active port
    jack,           // on a device: the active port's plug state
};

using ListenerHandle = uint64_t;

// Whether a device in a reading offers a property to listeners: every device can die, and only
// a device that reports its port kind or plug state offers those.
inline bool offersProperty(const HardwareSnapshot& snapshot, uint32_t device,
                           HardwareProperty property) {
    for (const HardwareDevice& d : snapshot.devices) {
        if (d.id != device) continue;
        switch (property) {
            case HardwareProperty::alive:
                return true;
            case HardwareProperty::dataSource:
                return d.dataSource.has_value();
            case HardwareProperty::jack:
                return d.jackConnected.has_value();
            default:
                return false;
        }
    }
    return false;
}

// The audio server: devices, their change events, and streams.
class AudioHardware {
public:
    static constexpr uint32_t systemObject = 1;

    virtual ~AudioHardware() = default;

    // A fresh reading; absent when the server cannot be reached or does not answer in time.
    virtual std::optional<HardwareSnapshot> snapshot() = 0;

    // Whether a device has a property that can be watched.
    virtual bool hasProperty(uint32_t device, HardwareProperty property) = 0;

    // Calls `block` on `queue` whenever the property of the object (systemObject or a device id)
    // may have changed. Returns 0 and sets `handle`, or a non-zero status.
    virtual int32_t addListener(uint32_t object, HardwareProperty property, Scheduler& queue,
                                std::function<void()> block, ListenerHandle& handle) = 0;
    // Removes exactly one registration; an unknown handle is ignored.
    virtual void removeListener(ListenerHandle handle) = 0;

    // Streams. Both throw HelperError when the server or the device cannot be reached.
    virtual std::unique_ptr<PlaybackStream> openPlaybackStream(
        const PlaybackStreamOptions& options, PlaybackStream::FailureHandler onFailure) = 0;
    virtual std::unique_ptr<RecordStream> openRecordStream(
        const RecordStreamOptions& options, RecordStream::DataHandler onData,
        RecordStream::FailureHandler onFailure) = 0;
};

}  // namespace ovra
