#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/ControlCommand.h"
#include "core/IPCMessage.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class AudioHardware;
class IPCConnection;
class IslandHost;
class TTSPlayer;

// The socket-mode service: parses requests, carries them out on the reader thread, the player
// or the control queue, and sends replies and events back.
class HelperSession : public std::enable_shared_from_this<HelperSession> {
public:
    static constexpr const char* version = "0.2.0";

    // What main wires; tests wire fakes of the platform parts.
    struct Environment {
        AudioHardware& hardware;
        // Whether the screens can be scanned for QR codes here.
        bool screenScanAvailable = false;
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
    void dispatch(ControlRequest request);

    void send(const nlohmann::json& object);
    void reply(const std::optional<nlohmann::json>& id, nlohmann::json result);
    void fail(const std::optional<nlohmann::json>& id, const std::exception& error);
    void emitError(const std::exception& error, const std::string& context);
    nlohmann::json readyEvent();

    // Control queue only.
    nlohmann::json startCaptureLocked(const ControlCommand::Start& start,
                                      const std::optional<nlohmann::json>& id);
    void stopCaptureLocked(bool emit);
    void shutdownLocked();

    std::shared_ptr<IPCConnection> connection_;
    Environment env_;
    std::unique_ptr<TTSPlayer> player_;
    SerialQueue controlQueue_{"ovra.control"};
    std::mutex uplinkLock_;
    bool uplinkOpen_ = false;  // guarded by uplinkLock_
    bool aecActive_ = false;   // guarded by uplinkLock_
    std::optional<CaptureSource> source_;
    int64_t captureGeneration_ = 0;
    std::shared_ptr<IslandHost> island_;
};

}  // namespace ovra
