#pragma once

#include <pulse/pulseaudio.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/AudioHardware.h"

namespace ovra {

class PulseLoop;

// The audio hardware as a PulseAudio (or PipeWire pulse) server shows it.
// Sink index i is device id 2i+2, source index j is 2j+3, so ids never clash and never name
// the system object.
class PulseHardware final : public AudioHardware {
public:
    PulseHardware();
    ~PulseHardware() override;

    std::optional<HardwareSnapshot> snapshot() override;
    bool hasProperty(uint32_t device, HardwareProperty property) override;
    int32_t addListener(uint32_t object, HardwareProperty property, Scheduler& queue,
                        std::function<void()> block, ListenerHandle& handle) override;
    void removeListener(ListenerHandle handle) override;
    std::unique_ptr<PlaybackStream> openPlaybackStream(
        const PlaybackStreamOptions& options, PlaybackStream::FailureHandler onFailure) override;
    std::unique_ptr<RecordStream> openRecordStream(const RecordStreamOptions& options,
                                                   RecordStream::DataHandler onData,
                                                   RecordStream::FailureHandler onFailure) override;

    static uint32_t sinkID(uint32_t index) { return 2 * index + 2; }
    static uint32_t sourceID(uint32_t index) { return 2 * index + 3; }

private:
    struct Listener {
        uint32_t object;
        HardwareProperty property;
        Scheduler* queue;
        std::shared_ptr<std::function<void()>> block;
    };

    void subscribeWhileHoldingLock(pa_context* c);
    std::optional<bool> isPipeWire();
    void dispatch(pa_subscription_event_type_t type, uint32_t index);
    void fire(const std::function<bool(const Listener&)>& matches);
    static void subscribeCallback(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                                  void* self);

    std::shared_ptr<PulseLoop> loop_;
    std::mutex listenersMutex_;
    std::map<ListenerHandle, Listener> listeners_;
    ListenerHandle nextHandle_ = 1;
    bool connectedOnce_ = false;
    // Under the loop's lock: the answer for the current connection (a reconnect may reach
    // another server).
    std::optional<bool> pipeWire_;
};

}  // namespace ovra
