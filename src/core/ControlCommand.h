#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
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

// The request's "id", copied unchanged for the reply; null when the request has none. A member
// "id" holding null is present (a JSON null), not absent. Held by pointer so that this header
// needs only the declaration of the JSON value type.
using RequestId = std::shared_ptr<const nlohmann::json>;

// A parsed request: the command and its id.
struct ControlRequest {
    ControlCommand command;
    RequestId id;
};

}  // namespace ovra
