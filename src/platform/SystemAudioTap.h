#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovra {

// One buffer of what the computer plays: interleaved float samples.
struct SystemAudioBuffer {
    double sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> samples;

    size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A failure of the system's capture service. `userDeclined` when the user refused the capture.
class SystemAudioTapError : public std::exception {
public:
    explicit SystemAudioTapError(std::string message, bool userDeclined = false)
        : message_(std::move(message)), userDeclined_(userDeclined) {}
    const std::string& message() const { return message_; }
    bool userDeclined() const { return userDeclined_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    bool userDeclined_;
};

// What can be captured: whether there is an output mix at all, and the applications the system
// lists (by process id, in the system's order).
struct SystemAudioContent {
    bool hasOutput = false;
    std::vector<int32_t> applicationPids;
};

struct SystemAudioFilter {
    std::vector<int32_t> excludedPids;  // applications left out of the mix
    bool excludeCurrentProcess = false;
};

// A running capture of the output mix.
class SystemAudioStream {
public:
    virtual ~SystemAudioStream() = default;
    // Ends the capture; neither handler runs once it returns. Safe to call again.
    virtual void stop() = 0;
};

// The system's capture of what the computer plays.
class SystemAudioTap {
public:
    // Both on a platform thread. Buffers arrive in order; the stop handler runs at most once,
    // possibly before startStream has returned.
    using SampleHandler = std::function<void(SystemAudioBuffer buffer)>;
    using StopHandler = std::function<void(const SystemAudioTapError& error)>;

    virtual ~SystemAudioTap() = default;

    // Throws SystemAudioTapError.
    virtual SystemAudioContent shareableContent() = 0;
    // Starts capturing the output mix without the filtered applications. Throws
    // SystemAudioTapError.
    virtual std::unique_ptr<SystemAudioStream> startStream(const SystemAudioFilter& filter,
                                                           SampleHandler onSamples,
                                                           StopHandler onStopped) = 0;
};

}  // namespace ovra
