#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "helper/audio/CaptureConverter.h"
#include "helper/audio/PlaybackRing.h"
#include "platform/AudioHardware.h"
#include "platform/VoiceProcessingUnit.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class HelperError;

// Records the microphone through the voice-processing unit, which removes the echo of what the
// output device plays, and hands it to one handler as 16 kHz mono signed 16-bit little-endian
// PCM on "ovra.vpio.processing". The unit's speaker side plays `playback()`.
class VoiceProcessingCapture {
public:
    using Handler = std::function<void(const Bytes& pcm)>;
    using ErrorHandler = std::function<void(const HelperError& error)>;
    // Absent when no unit can be had.
    using UnitFactory = std::function<std::unique_ptr<VoiceProcessingUnit>()>;

    static constexpr double captureRate = 48000;

    struct StartInfo {
        std::optional<std::string> deviceUID;
        std::optional<std::string> deviceName;
        bool fellBack = false;
        std::optional<std::string> outputDeviceUID;
        double hardwareSampleRate = 0;
        bool agcDisabled = false;
        std::string ducking = "default";
    };

    // The unit on the audio server.
    explicit VoiceProcessingCapture(AudioHardware& hardware);
    VoiceProcessingCapture(AudioHardware& hardware, UnitFactory makeUnit);
    ~VoiceProcessingCapture();
    VoiceProcessingCapture(const VoiceProcessingCapture&) = delete;
    VoiceProcessingCapture& operator=(const VoiceProcessingCapture&) = delete;

    // Starts on the input with that UID, or the default input. Throws HelperError and leaves the
    // capture idle. Called on the owner's thread only.
    StartInfo start(std::optional<std::string> deviceUID, Handler handler);
    // Stops and releases the unit; returns once no delivery is in progress or queued.
    void stop();

    PlaybackRing& playback() { return playback_; }

    // Told, on "ovra.vpio.processing", when the unit stops working during a capture (the input
    // or the output device went away); nothing is delivered after it. Set before `start`.
    ErrorHandler onError;

    // Throws ("aec_failed", step + " failed (" + status + ")") for a non-zero status.
    static void aecCheck(int32_t status, const std::string& step);

private:
    void convertAndDeliver(const std::vector<float>& buffer);

    AudioHardware& hardware_;
    UnitFactory makeUnit_;
    std::unique_ptr<VoiceProcessingUnit> unit_;
    // Shared, so that a handler that stops or releases the capture is not destroyed while it runs.
    std::shared_ptr<const Handler> handler_;       // processing queue
    std::unique_ptr<CaptureConverter> converter_;  // processing queue
    ConversionFailureLog convertFailures_{"aec"};  // processing queue
    std::atomic<bool> running_{false};
    SerialQueue processingQueue_{"ovra.vpio.processing"};
    PlaybackRing playback_{48000, 120, 24000};
    Lifetime lifetime_;
};

}  // namespace ovra
