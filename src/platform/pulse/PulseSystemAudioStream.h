#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/MixInput.h"
#include "platform/SystemAudioTap.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

class HelperError;
class PulseLoop;
class PulseRecordStream;
class RecordStream;

// One capture of the default sink. The sink's own monitor is always recorded. Unfiltered, or
// filtered while no left-out process has a stream on the sink, it is the capture. Otherwise it
// only paces a mix of the sink's other playing streams, each recorded by a monitor of its own
// whose samples wait in a short queue until the next pace buffer takes them; the output keeps
// the sink's timing whether or not anything plays. The other streams' monitors are open but
// paused while the sink's monitor is the capture, so that they cost next to nothing and the mix
// takes over within a delivery or two. When the user picks another default output, the capture
// moves there with it.
class PulseSystemAudioStream final : public SystemAudioStream {
public:
    // Throws SystemAudioTapError when the server or its default sink cannot be reached.
    PulseSystemAudioStream(const SystemAudioFilter& filter, SystemAudioTap::SampleHandler onSamples,
                           SystemAudioTap::StopHandler onStopped);
    ~PulseSystemAudioStream() override;

    void stop() override;

    static constexpr uint32_t channels = 2;
    static constexpr uint32_t bufferMillis = 10;
    // A playing stream's samples join the mix once this much has gathered, so that the small
    // jitter between its deliveries and the sink's does not tear holes into it.
    static constexpr uint32_t primeMillis = 100;
    // When the mix takes over, the output waits at most this long for the streams' first
    // samples to gather.
    static constexpr uint32_t catchLimitMillis = 250;
    // After the last left-out stream ends, the mix goes on this long: PipeWire announces the
    // end before the sink's monitor has delivered the stream's last samples.
    static constexpr uint32_t releaseMillis = 150;
    // A switch between the sink's monitor and the mix, and a stream that joins the mix, fade over
    // this long, so that they click nowhere.
    static constexpr uint32_t fadeMillis = 5;
    // Pace samples kept back while a change of the sink's streams is looked at; beyond this (a
    // server that does not answer) the oldest are dropped.
    static constexpr uint32_t holdLimitMillis = 1000;
    // More than this waiting (the stream delivered but the pace did not) is dropped, oldest first.
    static constexpr uint32_t backlogMillis = 300;

private:
    // A monitor's samples, handed from its connection's thread to the pace's.
    struct MonitorFeed {
        explicit MonitorFeed(MixInput in) : input(std::move(in)) {}
        std::mutex mutex;
        MixInput input;
        // Deliveries are taken into the mix (not while the monitor is paused).
        bool taking = false;
        // The first delivery after a resume starts with what the server held back from before
        // the pause (a part of a fragment on PipeWire, a piece of its own on PulseAudio): taken,
        // the stream would jump, and click in the mix.
        bool dropNext = false;
        std::atomic<bool> failed{false};
    };
    // On PipeWire each monitor records on a connection of its own: its pulse server delivers
    // the record streams that share a connection in bursts, up to a second apart. PulseAudio
    // does not, and there a connection per monitor costs about three times the CPU.
    struct Monitor {
        std::unique_ptr<PulseRecordStream> stream;
        std::shared_ptr<MonitorFeed> feed;
    };

    std::unique_ptr<RecordStream> openPace(const std::string& sink, uint32_t rate,
                                           uint64_t generation);
    void subscribeWhileHoldingLock(pa_context* c);
    void scheduleFollowWhileHoldingLock();
    void follow();
    void paceWhileHoldingLock(uint64_t generation, const float* samples, size_t frames);
    void holdWhileHoldingLock();
    void startMixingWhileHoldingLock();
    void stopMixingWhileHoldingLock();
    bool caughtUpWhileHoldingLock() const;
    void emitWhileHoldingLock(const float* samples, size_t count);
    void emitWholeWhileHoldingLock(const float* samples, size_t count);
    size_t fadeSamplesWhileHoldingLock() const;
    void monitorFailed();
    void paceFailedWhileHoldingLock(uint64_t generation, const HelperError& error);
    static void subscribeCallback(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                                  void* self);

    std::shared_ptr<PulseLoop> loop_;
    SystemAudioTap::SampleHandler onSamples_;
    SystemAudioTap::StopHandler onStopped_;
    std::set<int32_t> excluded_;
    bool filtering_ = false;
    bool ownConnections_ = false;

    // Under the loop's lock. The pace stream's generation tells its late callbacks apart from
    // those of the one that replaced it.
    std::string sinkName_;
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    uint32_t rate_ = 0;
    std::unique_ptr<RecordStream> pace_;
    uint64_t paceGeneration_ = 0;
    std::map<uint32_t, Monitor> monitors_;
    bool ready_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    bool followPending_ = false;
    std::vector<float> mix_;
    // The mix of monitors is in use: a left-out process has a stream on the sink.
    bool mixing_ = false;
    // Mix samples still to go before the sink's monitor takes over again; 0 while none is due.
    size_t releasing_ = 0;
    // Those have gone: the next follow lets the sink's monitor take over.
    bool released_ = false;
    // The server announces a stream before any of its audio reaches the sink, so the pace's
    // samples up to a stream's announcement never hold it. From then on they are held back
    // until the streams have been looked at again; if a left-out process's stream is among
    // them, the held samples are dropped and the mix takes over. `changes_` counts
    // the announcements, so that a look that began before the latest one does not release.
    bool holding_ = true;
    uint64_t changes_ = 0;
    std::vector<float> held_;
    // The mix has just taken over: pace buffers pass without output until the streams' first
    // samples have gathered (or the limit), so that no silence is put in their place.
    bool catching_ = false;
    size_t caught_ = 0;
    // The sink monitor's newest samples, kept back to be faded out when the mix takes over.
    std::vector<float> tail_;
    // How the mix would have gone on, faded into the sink's monitor when that takes over.
    std::vector<float> crossfade_;

    // Opens and closes the per-stream monitors and reports the failure, away from the loop.
    SerialQueue followQueue_{"ovra.system-audio.follow"};
    Lifetime lifetime_;
};

}  // namespace ovra
