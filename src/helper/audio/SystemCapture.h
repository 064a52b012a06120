#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "helper/audio/CaptureConverter.h"
#include "platform/SystemAudioTap.h"
#include "runtime/HelperError.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class Permissions;

// Records what the computer plays, leaving out chosen applications and, when asked, this
// process, and hands it to one handler as 16 kHz mono signed 16-bit little-endian PCM on
// "ovra.system-audio.sample": one chunk per captured buffer, or per group when started with a
// grouping.
class SystemCapture {
public:
    using Handler = std::function<void(const Bytes& pcm)>;
    using ErrorHandler = std::function<void(const HelperError& error)>;

    struct StartInfo {
        std::vector<int32_t> excludedPids;  // listed applications left out, ascending, once each
        std::vector<int32_t> unlistedPids;  // requested pids nobody lists, in request order
    };

    SystemCapture(SystemAudioTap& tap, Permissions& permissions);
    ~SystemCapture();
    SystemCapture(const SystemCapture&) = delete;
    SystemCapture& operator=(const SystemCapture&) = delete;

    // Throws HelperError and leaves the capture idle. Owner's thread only, never two at once.
    StartInfo start(std::vector<int32_t> excludePids, bool excludeCurrentProcess, Handler handler,
                    const CaptureGrouping& grouping = {});
    // Stops and releases the stream; returns once no sample callback runs, the last part of a
    // group handed over. Never fails. From the handler itself (even as the capture is being
    // destroyed there) it never waits, and what was not handed over yet is dropped.
    void stop();

    // Told, on a platform thread, when the current stream stops with an error; never for a
    // stream that was stopped or replaced. Set before `start`.
    ErrorHandler onError;

    // The error the owner sees for a failure of the capture service.
    HelperError classify(const std::exception& error) const;

private:
    void streamStopped(uint64_t generation, const SystemAudioTapError& error);
    void convertWhileHoldingLock(const SystemAudioBuffer& buffer);

    SystemAudioTap& tap_;
    Permissions& permissions_;

    std::mutex streamLock_;
    // Guarded by streamLock_: the running stream, and which start it belongs to. A failure that
    // arrives while `start` is still waiting for the stream is kept for `start` to report.
    std::unique_ptr<SystemAudioStream> streamStorage_;
    std::unique_ptr<SystemAudioStream> failedStream_;
    uint64_t generation_ = 0;
    bool starting_ = false;
    std::optional<HelperError> startFailure_;
    std::vector<SystemAudioBuffer> heldWhileStarting_;  // guarded by streamLock_
    // Guarded by streamLock_ while a stream runs: converted on the stream's thread.
    std::unique_ptr<CaptureConverter> converter_;
    std::optional<std::pair<double, uint32_t>> converterSource_;

    SerialQueue sampleQueue_{"ovra.system-audio.sample"};
    // Its deliveries under streamLock_, handed over in groups.
    CaptureHandOver handOver_{sampleQueue_, "system audio"};
    Lifetime lifetime_;
};

}  // namespace ovra
