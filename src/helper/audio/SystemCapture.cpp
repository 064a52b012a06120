/*
 * Runs one system-audio stream at a time and passes its buffers through a converter to the
 * hand-over that serves the owner's handler. A start stops whatever ran before, works out which
 * applications to exclude, then opens the stream; buffers and failures arriving meanwhile are
 * parked until the outcome is known. Stream callbacks and the owner's thread meet under
 * streamLock_, and generation_ tells a failure of the current stream from that of an earlier one.
 */
#include "helper/audio/SystemCapture.h"

#include <algorithm>
#include <set>
#include <string>

#include "helper/audio/CaptureConverter.h"
#include "platform/Permissions.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

std::string pidList(const std::vector<int32_t>& pids) {
    std::string text = "[";
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(pids[i]);
    }
    return text + "]";
}

}  // namespace

SystemCapture::SystemCapture(SystemAudioTap& tap, Permissions& permissions)
    : tap_(tap), permissions_(permissions) {}

SystemCapture::~SystemCapture() {
    stop();
    lifetime_.end();
}

// A HelperError passes through unchanged, and a refusal reported by the tap is a permission error.
// For other failures the preflight decides: system_capture_failed when it reports access,
// screen_recording_permission when it does not.
HelperError SystemCapture::classify(const std::exception& error) const {
    if (const auto* helper = dynamic_cast<const HelperError*>(&error)) return *helper;
    const auto* tap = dynamic_cast<const SystemAudioTapError*>(&error);
    const std::string message = tap ? tap->message() : std::string(error.what());
    if (tap && tap->userDeclined()) return HelperError("screen_recording_permission", message);
    if (permissions_.screenCapturePreflight()) return HelperError("system_capture_failed", message);
    return HelperError("screen_recording_permission", message);
}

SystemCapture::StartInfo SystemCapture::start(std::vector<int32_t> excludePids,
                                              bool excludeCurrentProcess, Handler handler,
                                              const CaptureGrouping& grouping) {
    // The old stream goes before anything is checked, so a failure further down leaves the capture
    // idle, not on its previous stream.
    stop();
    SystemAudioContent content;
    try {
        content = tap_.shareableContent();
    } catch (const std::exception& error) {
        throw classify(error);
    }
    if (!content.hasOutput)
        throw HelperError("no_display", "no display available for ScreenCaptureKit");

    // With pids 30, 10, 10 listed and 10, 99, 30 requested, matched becomes 30, 10 and unlisted
    // 99; the result is sorted to 10, 30 before it is returned.
    std::vector<int32_t> matched;
    for (int32_t pid : content.applicationPids)
        if (std::find(excludePids.begin(), excludePids.end(), pid) != excludePids.end() &&
            std::find(matched.begin(), matched.end(), pid) == matched.end())
            matched.push_back(pid);
    std::vector<int32_t> unlisted;
    for (int32_t pid : excludePids)
        if (std::find(matched.begin(), matched.end(), pid) == matched.end())
            unlisted.push_back(pid);
    if (!unlisted.empty())
        Log::warn("SCK does not list pids " + pidList(unlisted) + "; they cannot be excluded");

    // Nothing delivers until the stream below starts.
    handOver_.begin(std::move(handler), grouping);
    uint64_t generation = 0;
    {
        std::lock_guard guard(streamLock_);
        // The error callback below keeps this number, so a late failure can be compared with the
        // generation current by then.
        generation = ++generation_;
        starting_ = true;
        startFailure_.reset();
    }
    std::unique_ptr<SystemAudioStream> stream;
    std::optional<HelperError> failure;
    try {
        stream = tap_.startStream(
            SystemAudioFilter{matched, excludeCurrentProcess},
            [this, ref = lifetime_.ref()](SystemAudioBuffer buffer) {
                ref.run([&] {
                    std::lock_guard guard(streamLock_);
                    // What arrives while starting waits for the start's outcome: a start that
                    // fails delivers nothing.
                    if (starting_)
                        heldWhileStarting_.push_back(std::move(buffer));
                    else
                        convertWhileHoldingLock(buffer);
                });
            },
            [this, ref = lifetime_.ref(), generation](const SystemAudioTapError& error) {
                ref.run([&] { streamStopped(generation, error); });
            });
    } catch (const std::exception& error) {
        failure = classify(error);
    }
    {
        std::lock_guard guard(streamLock_);
        starting_ = false;
        // The stream may have reported a failure through its callback although startStream
        // returned normally; that report makes the start fail too.
        if (!failure && startFailure_) failure = std::move(startFailure_);
        startFailure_.reset();
        if (!failure) {
            streamStorage_ = std::move(stream);
            // Parked buffers are converted in the same lock hold that clears starting_, so a newer
            // buffer cannot overtake them.
            for (const SystemAudioBuffer& buffer : heldWhileStarting_)
                convertWhileHoldingLock(buffer);
        }
        heldWhileStarting_.clear();
    }
    if (failure) {
        // The stream died while starting: its error is the start's, and nothing stays running.
        if (stream) stream->stop();  // NOLINT(bugprone-use-after-move): kept on success only
        // Closes the hand-over opened above and advances generation_, so a further report from
        // this stream is ignored.
        stop();
        throw *failure;
    }

    Log::info("system capture started (excluded pids " + pidList(matched) + ")");
    std::sort(matched.begin(), matched.end());
    return StartInfo{std::move(matched), std::move(unlisted)};
}

void SystemCapture::streamStopped(uint64_t generation, const SystemAudioTapError& error) {
    Log::error("SCStream stopped with error: " + error.message());
    {
        std::lock_guard guard(streamLock_);
        // If the stream started as generation 5 and a stop has raised the count to 6, its report
        // is logged and goes no further.
        if (generation != generation_) return;
        if (starting_) {
            startFailure_ = classify(error);
            return;
        }
        if (!streamStorage_) return;
        // Released by the next stop or start: a stream is not torn down from its own callback.
        failedStream_ = std::move(streamStorage_);
    }
    // Called with streamLock_ released, because stop takes the same non-recursive mutex.
    if (onError) onError(classify(error));
}

void SystemCapture::stop() {
    std::unique_ptr<SystemAudioStream> stream;
    std::unique_ptr<SystemAudioStream> failed;
    {
        std::lock_guard guard(streamLock_);
        // A failure reported from now on belongs to no current stream.
        ++generation_;
        stream = std::move(streamStorage_);
        failed = std::move(failedStream_);
    }
    // Stopped outside the lock: the sample callback needs streamLock_, so a stop that waits for a
    // running callback would never return while holding it.
    if (stream) stream->stop();
    if (failed) failed->stop();
    {
        std::lock_guard guard(streamLock_);
        converter_.reset();
        converterSource_.reset();
    }
    // No stream delivers any more. Even after a stream failed on its own, groups it delivered
    // may still be queued: they run before the rest and before the handler goes.
    handOver_.end();
}

void SystemCapture::convertWhileHoldingLock(const SystemAudioBuffer& buffer) {
    const size_t frames = buffer.frames();
    if (frames == 0) return;
    const std::pair<double, uint32_t> format{buffer.sampleRate, buffer.channels};
    // Each buffer carries its own format: going from 48000 Hz x2 to 44100 Hz x2 builds a new
    // converter, while an unchanged format keeps the old one and its filter state. After a failed
    // build the next buffer tries again.
    if (!converter_ || converterSource_ != format) {
        std::string reason;
        converter_ = CaptureConverter::make(buffer.sampleRate, buffer.channels, &reason);
        converterSource_ = format;
        if (!converter_) {
            converterSource_.reset();
            return handOver_.fail(reason + " (" + rateText(buffer.sampleRate) + " Hz x" +
                                  std::to_string(buffer.channels) + ")");
        }
    }
    handOver_.add(*converter_, buffer.samples.data(), frames);
}

}  // namespace ovra
