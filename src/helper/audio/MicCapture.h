#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "helper/audio/CaptureConverter.h"
#include "platform/AudioHardware.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class HelperError;
class Permissions;

// Records one input device and hands its sound to one handler as 16 kHz mono signed 16-bit
// little-endian PCM on "ovra.mic.processing": one chunk per delivered buffer, or per group when
// started with a grouping.
class MicCapture {
public:
    using Handler = std::function<void(const Bytes& pcm)>;
    using ErrorHandler = std::function<void(const HelperError& error)>;

    struct StartInfo {
        std::optional<std::string> deviceUID;
        std::optional<std::string> deviceName;
        bool fellBack = false;
        double hardwareSampleRate = 0;
        int hardwareChannels = 0;
    };

    explicit MicCapture(AudioHardware& hardware);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Opens the device with that UID, or the default input when absent or unknown. Throws
    // HelperError and leaves the capture idle. Called on the owner's thread only.
    StartInfo start(std::optional<std::string> deviceUID, Handler handler,
                    const CaptureGrouping& grouping = {});
    // Stops and releases everything; returns once no delivery is in progress or queued, the
    // last part of a group handed over. From the handler itself (even as the capture is being
    // destroyed there) it never waits, and what was not handed over yet is dropped.
    void stop();

    // Told, on "ovra.mic.processing", when the running device stops working (it went away or
    // the server died); the capture then delivers nothing more. Set before `start`.
    ErrorHandler onError;

    // Whether the microphone may be used, asking the user when it was never decided.
    static bool ensurePermission(Permissions& permissions);

    static constexpr std::chrono::milliseconds permissionTimeout{60000};

private:
    AudioHardware& hardware_;
    std::unique_ptr<RecordStream> stream_;
    // The server's thread while running; the owner's once the stream has stopped.
    std::unique_ptr<CaptureConverter> converter_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> generation_{0};
    SerialQueue processingQueue_{"ovra.mic.processing"};
    CaptureHandOver handOver_{processingQueue_, "mic"};
    Lifetime lifetime_;
};

}  // namespace ovra
