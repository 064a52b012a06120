#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <memory>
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
class RecordStream;

// One capture of the default sink. The sink's own monitor is always recorded: unfiltered it is
// the capture, filtered it only paces the mix, so that the output keeps the sink's timing
// whether or not anything plays. Each playing stream that is not left out gets a monitor of its
// own whose samples wait in a short queue until the next pace buffer takes them. When the user
// picks another default output, the capture moves there with it.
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
    static constexpr uint32_t primeMillis = 20;
    // More than this waiting (the stream delivered but the pace did not) is dropped, oldest first.
    static constexpr uint32_t backlogMillis = 300;

private:
    struct Monitor {
        std::unique_ptr<RecordStream> stream;
        MixInput input;
        bool failed = false;
    };

    std::unique_ptr<RecordStream> openPace(const std::string& sink, uint32_t rate,
                                           uint64_t generation);
    void subscribeUnderLock(pa_context* c);
    void scheduleFollowUnderLock();
    void follow();
    void paceUnderLock(uint64_t generation, const float* samples, size_t frames);
    void monitorDataUnderLock(uint32_t index, const float* samples, size_t frames);
    void monitorFailedUnderLock(uint32_t index);
    void paceFailedUnderLock(uint64_t generation, const HelperError& error);
    static void subscribeCallback(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                                  void* self);

    std::shared_ptr<PulseLoop> loop_;
    SystemAudioTap::SampleHandler onSamples_;
    SystemAudioTap::StopHandler onStopped_;
    std::set<int32_t> excluded_;
    bool filtering_ = false;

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

    // Opens and closes the per-stream monitors and reports the failure, away from the loop.
    SerialQueue followQueue_{"ovra.system-audio.follow"};
    Lifetime lifetime_;
};

}  // namespace ovra
