#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/CaptionSnapshot.h"
#include "core/CaptureSource.h"
#include "core/IslandConfig.h"

namespace ovra {

// One control command with its typed arguments; the cases are in the order of the command table.
struct ControlCommand {
    struct Start {
        CaptureSource source = CaptureSource::mic;
        std::optional<std::string> inputDevice;  // device UID; absent: the system default
        std::vector<int32_t> excludePids;
        bool echoCancellation = false;
        bool operator==(const Start&) const = default;
    };
    struct Play {
        int64_t sampleRate;
        std::optional<float> volume;
        bool operator==(const Play&) const = default;
    };
    struct SetOutput {
        std::optional<std::string> device;  // absent: follow the system default
        bool operator==(const SetOutput&) const = default;
    };
    struct SetVolume {
        float volume;
        bool operator==(const SetVolume&) const = default;
    };
    struct IslandUpdate {
        CaptionSnapshot snapshot;
        bool operator==(const IslandUpdate&) const = default;
    };
    struct IslandConfigure {
        IslandConfig config;
        bool operator==(const IslandConfigure&) const = default;
    };
    struct ScanScreenQr {
        std::vector<int32_t> excludePids;
        bool operator==(const ScanScreenQr&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct ListDevices {
        bool operator==(const ListDevices&) const = default;
    };
    struct ClearPlayback {
        bool operator==(const ClearPlayback&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };

    std::variant<Start, Play, SetOutput, SetVolume, IslandUpdate, IslandConfigure, ScanScreenQr,
                 Stop, ListDevices, ClearPlayback, Ping>
        value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(value);
    }

    bool operator==(const ControlCommand&) const = default;
};

// A parsed request: the command and the request's "id", copied unchanged for the reply. A member
// "id" holding null is present (null), not absent.
struct ControlRequest {
    ControlCommand command;
    std::optional<nlohmann::json> id;
};

}  // namespace ovra
