#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/OutputRoutePolicy.h"
#include "helper/audio/AudioDevices.h"
#include "helper/audio/DeviceMonitor.h"
#include "platform/AudioHardware.h"
#include "platform/SampleRateConverter.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// Plays the translated speech: mono 16-bit PCM at the input rate, converted to 48 kHz and
// scheduled on a playback stream bound to the selected output (or the default one). When that
// output is lost it stops, reports the loss once and drops speech until an output is selected
// again; it never falls back to another device on its own.
class TTSPlayer {
public:
    static constexpr int playbackRate = 48000;
    // An engine that has played everything closes after this long: an open playback stream of
    // this process keeps the system capture on its costly per-stream path.
    static constexpr std::chrono::milliseconds idleCloseDelay{1500};
    using LostHandler = std::function<void(const std::string& uid)>;

    // The output watch's debounce is timed by `timers` (the player's queue when absent).
    TTSPlayer(AudioHardware& hardware, int sampleRate, Scheduler* timers = nullptr);
    ~TTSPlayer();
    TTSPlayer(const TTSPlayer&) = delete;
    TTSPlayer& operator=(const TTSPlayer&) = delete;

    // Asynchronous: they return at once and run on the player's queue in call order.
    void enqueue(Bytes pcm16);
    void setSampleRate(int rate);
    void setVolume(float volume);
    void clear();

    // Synchronous: never call them from the player's queue (for instance from the lost handler).
    void shutdown();
    // Absent: follow the system default. Throws HelperError ("device_not_found", ...) for a UID
    // that names no device, and the binding's error when the device cannot be bound.
    std::optional<std::string> setOutputDevice(const std::optional<std::string>& uid);
    int queuedMs();
    std::optional<std::string> lostOutputDevice();
    int sampleRate();
    int droppedWhileLost();
    // Runs on the player's queue, once per loss, with the lost UID.
    void setOnOutputDeviceLost(LostHandler handler);

    SerialQueue& queue() { return *queue_; }

private:
    void enqueueLocked(const Bytes& chunk);
    void clearLocked();
    void stopEngineLocked();
    void clearAndStopLocked();
    bool engineRunningLocked() const;
    // Both judge one reading of the server, so that what is bound is what the route allowed.
    void bindOutputDeviceLocked(const std::optional<HardwareSnapshot>& snapshot);
    void startEngineLocked();
    std::vector<std::vector<float>> convertLocked(std::vector<float> samples);
    OutputRouteDecision routeDecisionLocked(const std::optional<HardwareSnapshot>& snapshot);
    void markLostLocked(const std::string& uid);
    void scheduleLocked(std::vector<float> buffer);
    // Once everything scheduled has played, pushes out what the converter still holds.
    void flushConverterLocked();
    void deviceChangeLocked();
    void configurationChangeLocked(uint64_t streamEpoch);
    // Everything scheduled has played and nothing is left inside the converter.
    bool idleLocked() const;
    // (Re)starts the idle close's countdown when the engine has gone idle, else cancels it.
    void armIdleCloseLocked();

    AudioHardware& hardware_;
    AudioDevices devices_;
    std::unique_ptr<SerialQueue> queue_;
    Scheduler& timers_;

    // Everything below is touched only on queue_.
    std::unique_ptr<PlaybackStream> stream_;  // the running engine, bound to boundSink_
    uint64_t streamEpoch_ = 0;
    std::string boundSink_;  // empty: the server's default sink
    int inputRate_;
    std::unique_ptr<SampleRateConverter> converter_;
    bool converterFlushed_ = true;  // nothing of the speech is left inside the converter
    std::optional<std::string> outputUID_;
    std::optional<OutputBinding> bound_;
    std::optional<std::string> lostUID_;
    int droppedWhileLost_ = 0;
    std::unique_ptr<DeviceMonitor> monitor_;
    LostHandler onOutputDeviceLost_;
    std::optional<uint8_t> oddByte_;
    uint64_t generation_ = 0;
    int64_t scheduledFrames_ = 0;
    int64_t playedFrames_ = 0;
    float volume_ = 1.0f;
    WorkItemRef idleClose_;
    uint64_t idleRuns_ = 0;

    Lifetime lifetime_;
};

}  // namespace ovra
