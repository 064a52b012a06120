/*
 * Plays a system audio capture service from a script. Starting a stream creates a state held by
 * both the returned stream and the tap's list, so a test can still inspect it after the stream is
 * destroyed. Samples and errors go through that state to the handlers given at the start, until a
 * stop or failure closes it. The tap's mutex guards the script and the list, while each state has
 * its own.
 */
#include "fakes/FakeSystemAudioTap.h"

namespace ovra {

namespace {

class FakeSystemAudioStream final : public SystemAudioStream {
public:
    explicit FakeSystemAudioStream(std::shared_ptr<FakeSystemAudioState> state)
        : state_(std::move(state)) {}
    ~FakeSystemAudioStream() override { stop(); }
    void stop() override {
        // Waits for a handler in progress, because deliveries hold this mutex throughout; no
        // handler runs after this returns. A handler must therefore not stop its own stream, as
        // std::mutex is not recursive.
        std::lock_guard guard(state_->mutex);
        state_->stopped = true;
    }

private:
    std::shared_ptr<FakeSystemAudioState> state_;
};

}  // namespace

void FakeSystemAudioState::deliver(SystemAudioBuffer buffer) {
    std::lock_guard guard(mutex);
    if (stopped || failed || !onSamples) return;
    onSamples(std::move(buffer));
}

void FakeSystemAudioState::fail(const SystemAudioTapError& error) {
    std::lock_guard guard(mutex);
    if (stopped || failed) return;
    // Set even without a handler, so later deliveries are dropped either way.
    failed = true;
    if (onStopped) onStopped(error);
}

SystemAudioContent FakeSystemAudioTap::shareableContent() {
    std::lock_guard guard(mutex_);
    if (contentError_) throw *contentError_;
    return content_;
}

std::unique_ptr<SystemAudioStream> FakeSystemAudioTap::startStream(const SystemAudioFilter& filter,
                                                                   SampleHandler onSamples,
                                                                   StopHandler onStopped) {
    std::function<void(FakeSystemAudioState&)> action;
    auto state = std::make_shared<FakeSystemAudioState>();
    {
        std::lock_guard guard(mutex_);
        // Throwing before the state is listed means a refused start adds nothing to the recorded
        // streams.
        if (startError_) throw *startError_;
        state->filter = filter;
        state->onSamples = std::move(onSamples);
        state->onStopped = std::move(onStopped);
        streams_.push_back(state);
        action = whileStarting_;
    }
    // Runs with neither lock held, so the action can deliver samples or fail the stream before the
    // caller has received it.
    if (action) action(*state);
    return std::make_unique<FakeSystemAudioStream>(state);
}

void FakeSystemAudioTap::setContent(SystemAudioContent content) {
    std::lock_guard guard(mutex_);
    content_ = std::move(content);
}

void FakeSystemAudioTap::failContent(std::optional<SystemAudioTapError> error) {
    std::lock_guard guard(mutex_);
    contentError_ = std::move(error);
}

void FakeSystemAudioTap::failStart(std::optional<SystemAudioTapError> error) {
    std::lock_guard guard(mutex_);
    startError_ = std::move(error);
}

void FakeSystemAudioTap::whileStarting(std::function<void(FakeSystemAudioState&)> action) {
    std::lock_guard guard(mutex_);
    whileStarting_ = std::move(action);
}

std::vector<std::shared_ptr<FakeSystemAudioState>> FakeSystemAudioTap::streams() {
    std::lock_guard guard(mutex_);
    return streams_;
}

std::shared_ptr<FakeSystemAudioState> FakeSystemAudioTap::lastStream() {
    std::lock_guard guard(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

}  // namespace ovra
