#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ovra {

class HelperError;

// The voice-processing unit: its microphone side delivers the microphone with the echo of the
// output device removed; its speaker side plays what the render callback supplies on that output
// device. Devices, formats and callbacks are chosen before `initialize`; `start` opens the device
// streams. Statuses are 0 on success.
class VoiceProcessingUnit {
public:
    // The processed microphone at the mic format, on the unit's audio thread.
    using InputCallback = std::function<void(const float* samples, size_t frames)>;
    // Fills `out` with `frames` samples for the speaker side, on the unit's audio thread.
    using RenderCallback = std::function<void(float* out, size_t frames)>;
    // Called at most once per start, on the unit's audio thread, when a device stream stops
    // working (the device went away, the server died).
    using FailureHandler = std::function<void(const HelperError& error)>;

    virtual ~VoiceProcessingUnit() = default;

    // A refused device leaves the unit on the server's default.
    virtual int32_t setInputDevice(uint32_t device) = 0;
    virtual int32_t setOutputDevice(uint32_t device) = 0;
    virtual int32_t setMicFormat(double sampleRate) = 0;
    virtual int32_t setSpeakerFormat(double sampleRate) = 0;
    virtual int32_t setInputCallback(InputCallback callback) = 0;
    virtual int32_t setRenderCallback(RenderCallback callback) = 0;
    virtual void setFailureHandler(FailureHandler handler) = 0;
    virtual int32_t setGainControl(bool enabled) = 0;

    virtual int32_t initialize() = 0;
    // Opens the streams; throws HelperError naming the step that failed.
    virtual void start() = 0;
    // No callback runs once it returns. Safe to call again.
    virtual void stop() = 0;
    virtual void uninitialize() = 0;

    // What the running unit uses; absent when it cannot be read.
    virtual std::optional<double> micDeviceRate() = 0;
    virtual std::optional<uint32_t> inputDevice() = 0;
    virtual std::optional<uint32_t> outputDevice() = 0;
};

}  // namespace ovra
