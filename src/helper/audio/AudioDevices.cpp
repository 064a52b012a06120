/*
 * Answers questions about the machine's audio devices from readings of the sound server. The rules
 * live in static functions that work over one snapshot; the member functions take a fresh snapshot
 * and apply them, so two member calls may see different device lists. The list made by `all` drops
 * entries that `find` still returns, so an id can be known and yet not listed. When the server
 * gives no reading, the lists come back empty, lookups find nothing and the JSON defaults are
 * null.
 */
#include "helper/audio/AudioDevices.h"

#include <nlohmann/json.hpp>

#include "runtime/Log.h"

namespace ovra {

nlohmann::json AudioDeviceInfo::json(bool isDefault,
                                     std::optional<OutputListeningKind> listening) const {
    nlohmann::json entry = {
        {"uid", uid},
        {"name", name},
        {"transport", transport},
        {"isDefault", isDefault},
        // A device with inputs reports its input channels in both lists.
        {"channels", inputChannels > 0 ? inputChannels : outputChannels},
    };
    // The key is left out, not written as null, when no kind is given.
    if (listening) entry["listening"] = std::string(rawValue(*listening));
    return entry;
}

std::string AudioDevices::transportName(AudioTransport transport) {
    switch (transport) {
        case AudioTransport::builtIn:
            return "built_in";
        case AudioTransport::usb:
            return "usb";
        case AudioTransport::bluetooth:
            return "bluetooth";
        case AudioTransport::bluetoothLE:
            return "bluetooth_le";
        case AudioTransport::airplay:
            return "airplay";
        case AudioTransport::hdmi:
            return "hdmi";
        case AudioTransport::displayport:
            return "displayport";
        case AudioTransport::aggregate:
            return "aggregate";
        case AudioTransport::virtualDevice:
            return "virtual";
        // There is no default label, so a compiler that checks switches can point out an
        // enumerator added later.
        case AudioTransport::unknown:
            break;
    }
    return "unknown";
}

std::vector<AudioDeviceInfo> AudioDevices::all(const HardwareSnapshot& snapshot) {
    std::vector<AudioDeviceInfo> list;
    for (const HardwareDevice& d : snapshot.devices) {
        // Both optionals are dereferenced below, so entries lacking either must be skipped first.
        if (!d.uid || !d.name || d.isMonitor) continue;
        list.push_back(AudioDeviceInfo{d.id, *d.uid, *d.name, transportName(d.transport),
                                       d.inputChannels, d.outputChannels});
    }
    return list;
}

// The pointer leads into the snapshot's own device vector, so it is good only while that snapshot
// lives unchanged. Monitors and unnamed devices are found too.
const HardwareDevice* AudioDevices::find(const HardwareSnapshot& snapshot, uint32_t id) {
    for (const HardwareDevice& d : snapshot.devices)
        if (d.id == id) return &d;
    return nullptr;
}

uint32_t AudioDevices::defaultInput(const HardwareSnapshot& snapshot) {
    const HardwareDevice* device = find(snapshot, snapshot.defaultInput);
    // Only a default that is found and is a monitor gets replaced; an id absent from the reading
    // passes through unchanged. With monitor 7 as default and listed devices 3 (no inputs) and 5
    // (one input), the answer is 5.
    if (!device || !device->isMonitor) return snapshot.defaultInput;
    for (const AudioDeviceInfo& d : all(snapshot))
        if (d.inputChannels > 0) return d.id;
    return 0;
}

uint32_t AudioDevices::defaultInputForCapture(const HardwareSnapshot& snapshot) {
    const uint32_t chosen = defaultInput(snapshot);
    // The ids differ only when `defaultInput` found a monitor under the server's id, so `monitor`
    // cannot be null here. `input` is tested because the replacement may be 0.
    if (chosen != snapshot.defaultInput) {
        const HardwareDevice* monitor = find(snapshot, snapshot.defaultInput);
        const HardwareDevice* input = find(snapshot, chosen);
        const std::string monitorName = monitor->uid.value_or("?");
        if (input) {
            Log::info("default input " + monitorName + " is a monitor; using " +
                      input->uid.value_or("?"));
        } else {
            Log::warn("default input " + monitorName + " is a monitor and there is no other input");
        }
    }
    return chosen;
}

OutputListeningKind AudioDevices::listeningKind(const HardwareDevice& device) {
    return OutputRoutePolicy::classify(transportName(device.transport), device.name.value_or(""),
                                       device.dataSource, device.jackConnected);
}

std::vector<AudioDeviceInfo> AudioDevices::all() const {
    const auto snapshot = hardware_.snapshot();
    return snapshot ? all(*snapshot) : std::vector<AudioDeviceInfo>{};
}

std::vector<AudioDeviceInfo> AudioDevices::inputs() const {
    auto list = all();
    std::erase_if(list, [](const AudioDeviceInfo& d) { return d.inputChannels <= 0; });
    return list;
}

std::vector<AudioDeviceInfo> AudioDevices::outputs() const {
    auto list = all();
    std::erase_if(list, [](const AudioDeviceInfo& d) { return d.outputChannels <= 0; });
    return list;
}

std::optional<uint32_t> AudioDevices::deviceID(const std::string& uid) const {
    // If two devices share a UID, the first in the server's order wins.
    for (const AudioDeviceInfo& d : all())
        if (d.uid == uid) return d.id;
    return std::nullopt;
}

OutputListeningKind AudioDevices::listeningKind(uint32_t id) const {
    // Kept in a local so that the pointer taken from it stays valid through the classification.
    const auto snapshot = hardware_.snapshot();
    const HardwareDevice* device = snapshot ? find(*snapshot, id) : nullptr;
    // No reading and an unknown id are treated alike: classified as a nameless device of unknown
    // transport.
    if (!device) return OutputRoutePolicy::classify("unknown", "", std::nullopt, std::nullopt);
    return listeningKind(*device);
}

nlohmann::json AudioDevices::listJSON() const {
    return listJSON(hardware_.snapshot());
}

nlohmann::json AudioDevices::listJSON(const std::optional<HardwareSnapshot>& snapshot) {
    nlohmann::json inputs = nlohmann::json::array();
    nlohmann::json outputs = nlohmann::json::array();
    nlohmann::json defaultInput = nullptr;
    nlohmann::json defaultOutput = nullptr;
    if (snapshot) {
        // Only the input default has monitors replaced; the output default is used as the server
        // gives it.
        const uint32_t inputDefault = AudioDevices::defaultInput(*snapshot);
        // A device with both inputs and outputs gets an entry in each list.
        for (const AudioDeviceInfo& d : all(*snapshot)) {
            if (d.inputChannels > 0) inputs.push_back(d.json(d.id == inputDefault, std::nullopt));
            if (d.outputChannels > 0) {
                // `d` was built from this same snapshot, so the lookup by its id cannot fail and
                // the dereference below needs no check.
                const HardwareDevice* hw = find(*snapshot, d.id);
                outputs.push_back(d.json(d.id == snapshot->defaultOutput, listeningKind(*hw)));
            }
        }
        // Read by id, so a default that is not listed is still named.
        auto uidOf = [&](uint32_t id) -> nlohmann::json {
            // An id of 0 stands for no default and is not looked up.
            const HardwareDevice* hw = id != 0 ? find(*snapshot, id) : nullptr;
            if (!hw || !hw->uid) return nullptr;
            return *hw->uid;
        };
        defaultInput = uidOf(inputDefault);
        defaultOutput = uidOf(snapshot->defaultOutput);
    }
    // Each inner pair begins with a string, which makes nlohmann build an object rather than
    // nested arrays.
    return nlohmann::json{{"inputs", std::move(inputs)},
                          {"outputs", std::move(outputs)},
                          {"defaultInput", std::move(defaultInput)},
                          {"defaultOutput", std::move(defaultOutput)}};
}

}  // namespace ovra
