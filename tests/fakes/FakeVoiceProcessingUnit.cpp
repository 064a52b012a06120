/*
 * Records the setup and control steps in call order and answers the setup steps with scripted
 * statuses, zero where none is set. Settings, callbacks and flags live in the state object,
 * through which a test pushes microphone samples and pulls rendered ones; both reach the callbacks
 * only while the unit is started. The order of steps is recorded but not enforced, so starting
 * works without initializing first.
 */
#include "fakes/FakeVoiceProcessingUnit.h"

#include <algorithm>

namespace ovra {

// The state's lock is held through each callback, so a stop that takes it waits for the callback
// in progress, as the unit's own stop does.

void FakeVoiceProcessingState::deliver(const std::vector<float>& samples) {
    std::lock_guard guard(mutex);
    if (started && input) input(samples.data(), samples.size());
}

std::vector<float> FakeVoiceProcessingState::pull(size_t frames) {
    // Frames the callback leaves unwritten come back as -2, as does the whole buffer when the unit
    // is not started, which tells them apart from rendered silence at 0.
    std::vector<float> out(frames, -2.0f);
    std::lock_guard guard(mutex);
    if (started && render) render(out.data(), frames);
    return out;
}

void FakeVoiceProcessingState::fail(const HelperError& error) {
    std::lock_guard guard(mutex);
    // The unit stays started after a failure, so a second call reports again until something stops
    // it.
    if (started && onFailure) onFailure(error);
}

bool FakeVoiceProcessingState::called(const std::string& step) {
    std::lock_guard guard(mutex);
    return std::find(calls.begin(), calls.end(), step) != calls.end();
}

// The caller must already hold the state's mutex, since this touches the call list and statuses
// without locking. With a status of -1 set for "initialize", that step is still recorded and
// returns -1.
int32_t FakeVoiceProcessingUnit::answer(const std::string& step) {
    state_->calls.push_back(step);
    auto it = state_->statuses.find(step);
    return it == state_->statuses.end() ? 0 : it->second;
}

int32_t FakeVoiceProcessingUnit::setInputDevice(uint32_t device) {
    std::lock_guard guard(state_->mutex);
    const int32_t status = answer("setInputDevice");
    // A refused device leaves the earlier one in place.
    if (status == 0) state_->inputDevice = device;
    return status;
}

int32_t FakeVoiceProcessingUnit::setOutputDevice(uint32_t device) {
    std::lock_guard guard(state_->mutex);
    const int32_t status = answer("setOutputDevice");
    if (status == 0) state_->outputDevice = device;
    return status;
}

int32_t FakeVoiceProcessingUnit::setMicFormat(double sampleRate) {
    std::lock_guard guard(state_->mutex);
    // Stored before the status is looked up, so a refused format is still visible to the test,
    // unlike a refused device.
    state_->micRate = sampleRate;
    return answer("setMicFormat");
}

int32_t FakeVoiceProcessingUnit::setSpeakerFormat(double sampleRate) {
    std::lock_guard guard(state_->mutex);
    state_->speakerRate = sampleRate;
    return answer("setSpeakerFormat");
}

int32_t FakeVoiceProcessingUnit::setInputCallback(InputCallback callback) {
    std::lock_guard guard(state_->mutex);
    state_->input = std::move(callback);
    return answer("setInputCallback");
}

int32_t FakeVoiceProcessingUnit::setRenderCallback(RenderCallback callback) {
    std::lock_guard guard(state_->mutex);
    state_->render = std::move(callback);
    return answer("setRenderCallback");
}

void FakeVoiceProcessingUnit::setFailureHandler(FailureHandler handler) {
    std::lock_guard guard(state_->mutex);
    state_->onFailure = std::move(handler);
}

int32_t FakeVoiceProcessingUnit::setGainControl(bool enabled) {
    std::lock_guard guard(state_->mutex);
    state_->gainControl = enabled;
    return answer("setGainControl");
}

int32_t FakeVoiceProcessingUnit::initialize() {
    std::lock_guard guard(state_->mutex);
    const int32_t status = answer("initialize");
    // A failed attempt also clears the flag left by an earlier success.
    state_->initialized = status == 0;
    return status;
}

void FakeVoiceProcessingUnit::start() {
    std::lock_guard guard(state_->mutex);
    // Recorded before the possible throw, so a failed start still appears among the calls while
    // the started flag keeps its value.
    state_->calls.push_back("start");
    if (state_->startError) throw *state_->startError;
    state_->started = true;
}

void FakeVoiceProcessingUnit::stop() {
    std::lock_guard guard(state_->mutex);
    state_->calls.push_back("stop");
    // The callbacks are kept, so a later start resumes with the same ones.
    state_->started = false;
}

void FakeVoiceProcessingUnit::uninitialize() {
    std::lock_guard guard(state_->mutex);
    state_->calls.push_back("uninitialize");
    state_->initialized = false;
}

std::optional<double> FakeVoiceProcessingUnit::micDeviceRate() {
    std::lock_guard guard(state_->mutex);
    return state_->reportedRate;
}

std::optional<uint32_t> FakeVoiceProcessingUnit::inputDevice() {
    std::lock_guard guard(state_->mutex);
    // A scripted answer wins over the device that was set: after setting 5 with 7 scripted, the
    // result is 7, as if the unit had ended up on another device.
    return state_->reportedInput ? state_->reportedInput : state_->inputDevice;
}

std::optional<uint32_t> FakeVoiceProcessingUnit::outputDevice() {
    std::lock_guard guard(state_->mutex);
    return state_->reportedOutput ? state_->reportedOutput : state_->outputDevice;
}

}  // namespace ovra
