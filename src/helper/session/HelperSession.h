#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/ControlCommand.h"
#include "core/DeviceChangeFilter.h"
#include "core/IPCMessage.h"
#include "core/RestartPolicy.h"
#include "core/Uplink.h"
#include "helper/session/AudioUplink.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class AudioHardware;
class DeviceMonitor;
class HelperError;
class IPCConnection;
class IslandHost;
class MicCapture;
class Permissions;
class ScreenQRTasks;
class SystemAudioTap;
class SystemCapture;
class TTSPlayer;
class VoiceProcessingCapture;

// The socket-mode service: parses requests, carries them out on the reader thread, the player
// or the control queue, and sends replies and events back. Its callbacks reach it through its
// Lifetime, so it is always released by its owner, never from one of its own queues.
class HelperSession {
public:
    static constexpr const char* version = "0.2.0";

    // What main wires; tests wire fakes of the platform parts.
    struct Environment {
        AudioHardware& hardware;
        SystemAudioTap& systemTap;
        Permissions& permissions;
        // Times the capture's restart back-off and the device debounces (the session's and the
        // player's); the work itself runs on their own queues.
        Scheduler& timers;
        // Whether the screens can be scanned for QR codes here.
        bool screenScanAvailable = false;
        // Runs "qr.scanScreens"; without it the request fails as unsupported.
        std::shared_ptr<ScreenQRTasks> screenScans;
        // Ends the process once the connection has closed and the work is stopped.
        std::function<void(int status)> exit;
    };

    static std::shared_ptr<HelperSession> make(std::shared_ptr<IPCConnection> connection,
                                               std::shared_ptr<IslandHost> island,
                                               Environment environment);
    ~HelperSession();

    // Wires the connection, starts reading and sends "ready". Called once.
    void run();

    // Any error as (code, message): a HelperError's own, otherwise "internal" and its text.
    static std::pair<std::string, std::string> describe(const std::exception& error);

private:
    HelperSession(std::shared_ptr<IPCConnection> connection, std::shared_ptr<IslandHost> island,
                  Environment environment);
    void installCallbacks();

    void handle(const IPCMessage& message);
    void handleControl(const Bytes& payload);
    void dispatch(const ControlRequest& request);

    // Runs `work` on the control queue while the session lives.
    void onControlQueue(std::function<void()> work);
    void send(const nlohmann::json& object);
    void reply(const RequestId& id, nlohmann::json result);
    void fail(const RequestId& id, const std::exception& error);
    void emitError(const std::exception& error, const std::string& context);
    nlohmann::json readyEvent();

    // Control queue only.
    void startCaptureLocked(const ControlCommand::Start& start, const RequestId& id);
    void startMicrophoneLocked(const ControlCommand::Start& start, nlohmann::json& started);
    void stopCaptureLocked(bool emit);
    void ensureMicrophonePermissionLocked();
    void startSystemLocked(nlohmann::json* started);
    void handleSystemFailureLocked(const std::exception& error);
    void restartSystemLocked(int64_t generation);
    void handleMicrophoneFailureLocked(const HelperError& error);
    void shutdownLocked();

    // Device queue only.
    void startDeviceMonitor();
    void devicesMaybeChanged();

    std::shared_ptr<IPCConnection> connection_;
    Environment env_;
    std::unique_ptr<TTSPlayer> player_;
    SerialQueue controlQueue_{"ovra.control"};
    std::unique_ptr<MicCapture> mic_;
    std::unique_ptr<VoiceProcessingCapture> aecMic_;
    std::unique_ptr<SystemCapture> system_;
    AudioUplink uplink_;
    std::atomic<bool> aecActive_{false};
    std::optional<CaptureSource> source_;
    // Written on the control queue; read by the capture failure callbacks as well.
    std::atomic<int64_t> captureGeneration_{0};
    std::vector<int32_t> systemExcludePids_;
    RestartPolicy systemRestart_{{0.5, 1, 2, 4}, 60};
    std::shared_ptr<IslandHost> island_;
    SerialQueue deviceQueue_{"ovra.devices"};
    std::unique_ptr<DeviceMonitor> deviceMonitor_;  // device queue
    DeviceChangeFilter deviceFilter_;               // device queue
    Lifetime lifetime_;
};

}  // namespace ovra
