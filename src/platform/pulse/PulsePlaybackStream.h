#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include "platform/PlaybackStream.h"

namespace ovra {

class PulseLoop;

// A mono float playback stream on one sink, never moved by the server (PA_STREAM_DONT_MOVE).
// Scheduled buffers wait here and are handed to the server as it asks for data; a buffer counts
// as played once the stream's playback clock has passed its last frame.
class PulsePlaybackStream final : public PlaybackStream {
public:
    // Throws HelperError "coreaudio" when the stream cannot be opened in time.
    PulsePlaybackStream(std::shared_ptr<PulseLoop> loop, PlaybackStreamOptions options,
                        FailureHandler onFailure);
    ~PulsePlaybackStream() override;

    std::string sinkName() const override;
    void schedule(std::vector<float> samples, std::function<void()> onPlayed) override;
    void discard() override;
    void setVolume(float volume) override;
    bool isRunning() const override;

private:
    struct Pending {
        std::vector<float> samples;
        size_t offset = 0;  // frames already handed to the server
        uint64_t endFrame = 0;
        pa_usec_t notBefore = 0;  // it cannot have played before this time
        std::function<void()> onPlayed;
    };

    void connectWhileHoldingLock();
    void closeWhileHoldingLock();
    void feedWhileHoldingLock();
    void completeWhileHoldingLock();
    void drainWhileHoldingLock();
    void armTimerWhileHoldingLock();
    pa_usec_t takenByWhileHoldingLock(const Pending& p) const;
    bool waitingForTheTailWhileHoldingLock() const;
    void askTimingWhileHoldingLock();
    void failWhileHoldingLock(int paError);

    static void stateCallback(pa_stream* s, void* self);
    static void writeCallback(pa_stream* s, size_t bytes, void* self);
    static void timingCallback(pa_stream* s, void* self);
    static void timingAnsweredCallback(pa_stream* s, int success, void* self);
    static void drainCallback(pa_stream* s, int success, void* self);
    static void timerCallback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    std::shared_ptr<PulseLoop> loop_;
    PlaybackStreamOptions options_;
    FailureHandler onFailure_;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    std::string sink_;
    std::deque<Pending> pending_;   // front: oldest; entries stay until played
    size_t feedIndex_ = 0;          // first entry not yet fully handed over
    uint64_t scheduledFrames_ = 0;  // frames scheduled on the current server stream
    bool open_ = false;             // connected and ready; failures are reported from then on
    std::optional<pa_usec_t> drainedSince_;  // when the server was last seen holding nothing
    pa_usec_t handedEnd_ = 0;         // when what was handed over can have played at the earliest
    pa_operation* drain_ = nullptr;   // the drain asked for after the last hand-over
    bool handedSinceDrain_ = false;   // audio handed over after that drain was asked for
    pa_usec_t timingAt_ = 0;          // when the server's last timing reading arrived
    pa_operation* timing_ = nullptr;  // the timing reading under way
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> running_{false};
    bool failed_ = false;
};

}  // namespace ovra
