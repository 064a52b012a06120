#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/SystemAudioTap.h"

namespace ovra {

// One stream of the fake tap, driven by the test.
struct FakeSystemAudioState {
    std::mutex mutex;
    SystemAudioFilter filter;
    SystemAudioTap::SampleHandler onSamples;
    SystemAudioTap::StopHandler onStopped;
    bool stopped = false;
    bool failed = false;

    // Hands a buffer over as the platform's thread would; nothing once stopped or failed.
    void deliver(SystemAudioBuffer buffer);
    // The stream stops with an error (reported at most once).
    void fail(const SystemAudioTapError& error);
};

// The system capture service as tests script it.
class FakeSystemAudioTap final : public SystemAudioTap {
public:
    SystemAudioContent shareableContent() override;
    std::unique_ptr<SystemAudioStream> startStream(const SystemAudioFilter& filter,
                                                   SampleHandler onSamples,
                                                   StopHandler onStopped) override;

    void setContent(SystemAudioContent content);
    void failContent(std::optional<SystemAudioTapError> error);
    void failStart(std::optional<SystemAudioTapError> error);
    // Runs inside startStream once the stream exists, before it returns.
    void whileStarting(std::function<void(FakeSystemAudioState&)> action);

    std::vector<std::shared_ptr<FakeSystemAudioState>> streams();
    std::shared_ptr<FakeSystemAudioState> lastStream();

private:
    std::mutex mutex_;
    SystemAudioContent content_{true, {}};
    std::optional<SystemAudioTapError> contentError_;
    std::optional<SystemAudioTapError> startError_;
    std::function<void(FakeSystemAudioState&)> whileStarting_;
    std::vector<std::shared_ptr<FakeSystemAudioState>> streams_;
};

}  // namespace ovra
