#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/VoiceProcessingUnit.h"
#include "runtime/HelperError.h"

namespace ovra {

// What a fake unit was told and what it answers; shared with the test after the capture owns
// the unit. Steps are named by the unit's operations: "setInputDevice", "setOutputDevice",
// "setMicFormat", "setSpeakerFormat", "setInputCallback", "setRenderCallback", "setGainControl",
// "initialize".
struct FakeVoiceProcessingState {
    std::mutex mutex;
    std::map<std::string, int32_t> statuses;  // a step's answer; 0 when absent
    std::optional<HelperError> startError;
    std::vector<std::string> calls;
    std::optional<uint32_t> inputDevice;   // accepted by setInputDevice
    std::optional<uint32_t> outputDevice;  // accepted by setOutputDevice
    std::optional<double> micRate;
    std::optional<double> speakerRate;
    std::optional<bool> gainControl;
    // What the running unit reports; absent: it reports nothing.
    std::optional<uint32_t> reportedInput;
    std::optional<uint32_t> reportedOutput;
    std::optional<double> reportedRate = 48000;
    bool started = false;
    bool initialized = false;
    VoiceProcessingUnit::InputCallback input;
    VoiceProcessingUnit::RenderCallback render;
    VoiceProcessingUnit::FailureHandler onFailure;

    // The unit's audio thread: a processed microphone buffer, one speaker pull, a failure.
    void deliver(const std::vector<float>& samples);
    std::vector<float> pull(size_t frames);
    void fail(const HelperError& error);
    bool called(const std::string& step);
};

class FakeVoiceProcessingUnit final : public VoiceProcessingUnit {
public:
    explicit FakeVoiceProcessingUnit(std::shared_ptr<FakeVoiceProcessingState> state)
        : state_(std::move(state)) {}

    int32_t setInputDevice(uint32_t device) override;
    int32_t setOutputDevice(uint32_t device) override;
    int32_t setMicFormat(double sampleRate) override;
    int32_t setSpeakerFormat(double sampleRate) override;
    int32_t setInputCallback(InputCallback callback) override;
    int32_t setRenderCallback(RenderCallback callback) override;
    void setFailureHandler(FailureHandler handler) override;
    int32_t setGainControl(bool enabled) override;
    int32_t initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
    std::optional<double> micDeviceRate() override;
    std::optional<uint32_t> inputDevice() override;
    std::optional<uint32_t> outputDevice() override;

private:
    int32_t answer(const std::string& step);
    std::shared_ptr<FakeVoiceProcessingState> state_;
};

}  // namespace ovra
