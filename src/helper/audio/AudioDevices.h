#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/OutputRoutePolicy.h"
#include "platform/AudioHardware.h"

namespace ovra {

// One audio device as the application sees it.
struct AudioDeviceInfo {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    std::string transport;
    int inputChannels = 0;
    int outputChannels = 0;

    // One entry of the device list; `listening` is given for outputs only.
    nlohmann::json json(bool isDefault, std::optional<OutputListeningKind> listening) const;
};

// The device catalogue. Every call reads the server afresh; nothing is cached.
class AudioDevices {
public:
    explicit AudioDevices(AudioHardware& hardware) : hardware_(hardware) {}

    // Every usable device in the server's order (monitors and unnamed devices left out).
    std::vector<AudioDeviceInfo> all() const;
    std::vector<AudioDeviceInfo> inputs() const;
    std::vector<AudioDeviceInfo> outputs() const;
    std::optional<uint32_t> deviceID(const std::string& uid) const;
    OutputListeningKind listeningKind(uint32_t id) const;
    // {"inputs", "outputs", "defaultInput", "defaultOutput"}
    nlohmann::json listJSON() const;

    AudioHardware& hardware() const { return hardware_; }

    // The same rules over one reading, for callers that need several answers from it.
    static std::vector<AudioDeviceInfo> all(const HardwareSnapshot& snapshot);
    static const HardwareDevice* find(const HardwareSnapshot& snapshot, uint32_t id);
    // The default input as a user means it: a sink's monitor is never a microphone, so with a
    // monitor as the server's default it is the first listed input, or 0 when there is none.
    static uint32_t defaultInput(const HardwareSnapshot& snapshot);
    // The same, saying in the log which input replaced a monitor default.
    static uint32_t defaultInputForCapture(const HardwareSnapshot& snapshot);
    static OutputListeningKind listeningKind(const HardwareDevice& device);
    static nlohmann::json listJSON(const std::optional<HardwareSnapshot>& snapshot);
    static std::string transportName(AudioTransport transport);

private:
    AudioHardware& hardware_;
};

}  // namespace ovra
