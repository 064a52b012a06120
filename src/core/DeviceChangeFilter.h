#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovra {

// Lets "devicesChanged" through only when the device set or a default really changed.
struct DeviceChangeFilter {
    std::optional<std::string> last;

    static std::string signature(std::vector<std::string> inputs, std::vector<std::string> outputs,
                                 const std::optional<std::string>& defaultInput,
                                 const std::optional<std::string>& defaultOutput);

    // The signature of a device list as "listDevices" gives it: its UIDs and defaults, whatever
    // their order; malformed entries count as absent.
    static std::string signature(const nlohmann::json& list);

    // True only when a signature was seen before and this one differs; remembers it either way.
    bool shouldEmit(const std::string& signature);
    void prime(const std::string& signature) { last = signature; }
};

}  // namespace ovra
