/*
 * Plays 16-bit PCM speech through one playback stream, keeping its changing state on a serial
 * queue; the Locked methods run there and take no mutex. A chunk is converted to floats at the
 * playback rate, opens a stream if none is running, and is scheduled; played-back notices then
 * drive the flush of the converter's tail and the closing of an idle stream. Late callbacks are
 * recognised by counters: generation_ for notices, streamEpoch_ for stream errors, idleRuns_ for
 * close timers. Losing the output device drops the sound and pauses playback until setOutputDevice
 * makes a new selection.
 */
#include "helper/audio/TTSPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "helper/audio/PCM16.h"
#include "runtime/HelperError.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

constexpr auto monitorDebounce = std::chrono::duration<double>(0.1);

bool validRate(int rate) {
    return rate > 0 && rate <= 384000;
}

}  // namespace

// Without a separate scheduler the queue serves as the timer source too; armIdleCloseLocked tells
// the two cases apart by address.
TTSPlayer::TTSPlayer(AudioHardware& hardware, int sampleRate, Scheduler* timers)
    : hardware_(hardware),
      devices_(hardware),
      queue_(std::make_unique<SerialQueue>("ovra.player")),
      timers_(timers ? *timers : *queue_),
      inputRate_(sampleRate) {
    // The control parser admits 8000 to 192000 Hz; anything else here is a caller error.
    if (!validRate(sampleRate)) std::abort();
    queue_->sync([this, timers] {
        monitor_ = std::make_unique<DeviceMonitor>(
            hardware_, *queue_, monitorDebounce,
            [this, ref = lifetime_.ref()] { ref.run([&] { deviceChangeLocked(); }); }, timers);
        monitor_->start();
    });
}

TTSPlayer::~TTSPlayer() {
    // Work already queued finds the player gone.
    lifetime_.end();
    // The stream and monitor are released on the queue, so no queued operation can be halfway
    // through using them.
    queue_->syncOrRun([this] {
        if (idleClose_) idleClose_->cancel();
        monitor_.reset();
        stream_.reset();
    });
}

// MARK: asynchronous operations

void TTSPlayer::enqueue(Bytes pcm16) {
    queue_->async([this, ref = lifetime_.ref(), chunk = std::move(pcm16)] {
        ref.run([&] { enqueueLocked(chunk); });
    });
}

void TTSPlayer::setSampleRate(int rate) {
    if (!validRate(rate)) std::abort();
    queue_->async([this, ref = lifetime_.ref(), rate] {
        ref.run([&] {
            if (rate == inputRate_) return;
            // Chunks queued before this call are still converted at the old rate, as the queue
            // keeps order. The old converter and half sample must not meet bytes of the new rate.
            converter_.reset();
            oddByte_.reset();
            inputRate_ = rate;
        });
    });
}

void TTSPlayer::setVolume(float volume) {
    queue_->async([this, ref = lifetime_.ref(), volume] {
        ref.run([&] {
            // NaN needs its own case because std::clamp would return it unchanged. The value is
            // kept for streams opened later.
            volume_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
            if (stream_) stream_->setVolume(volume_);
        });
    });
}

void TTSPlayer::clear() {
    queue_->async([this, ref = lifetime_.ref()] { ref.run([&] { clearLocked(); }); });
}

// MARK: synchronous operations

void TTSPlayer::shutdown() {
    queue_->sync([this] {
        if (monitor_) monitor_->stop();
        clearAndStopLocked();
    });
}

std::optional<std::string> TTSPlayer::setOutputDevice(const std::optional<std::string>& uid) {
    return queue_->syncResult([&]() -> std::optional<std::string> {
        // Checked before anything changes, so an unknown device leaves the current selection,
        // playback and any loss as they were.
        if (uid && !devices_.deviceID(*uid))
            throw HelperError("device_not_found", "output device " + *uid + " not found");
        if (lostUID_)
            Log::info("player: output re-selected (" + uid.value_or("default") +
                      "); resuming after " + std::to_string(droppedWhileLost_) + " dropped chunks");
        lostUID_.reset();
        droppedWhileLost_ = 0;
        outputUID_ = uid;
        if (engineRunningLocked()) {
            clearAndStopLocked();
            // Binding comes before the start so that the route decision made there judges the new
            // device, not the binding left from the old one.
            bindOutputDeviceLocked(hardware_.snapshot());
            startEngineLocked();
        } else {
            bindOutputDeviceLocked(hardware_.snapshot());
        }
        return uid;
    });
}

int TTSPlayer::queuedMs() {
    return queue_->syncResult([this] {
        // Counts frames handed to the stream and not yet reported played; input still inside the
        // converter is not included. For example, 4800 scheduled and 2400 played leave 2400
        // frames, which would be 50 ms at a playback rate of 48000.
        const int64_t queued = std::max<int64_t>(0, scheduledFrames_ - playedFrames_);
        return static_cast<int>(static_cast<double>(queued) * 1000.0 / playbackRate);
    });
}

std::optional<std::string> TTSPlayer::lostOutputDevice() {
    return queue_->syncResult([this] { return lostUID_; });
}

int TTSPlayer::sampleRate() {
    return queue_->syncResult([this] { return inputRate_; });
}

int TTSPlayer::droppedWhileLost() {
    return queue_->syncResult([this] { return droppedWhileLost_; });
}

void TTSPlayer::setOnOutputDeviceLost(LostHandler handler) {
    queue_->sync([&] { onOutputDeviceLost_ = std::move(handler); });
}

// MARK: on the queue

void TTSPlayer::enqueueLocked(const Bytes& chunk) {
    queue_->assertCurrent();
    if (lostUID_) {
        // The peer decides how many chunks arrive: the count saturates instead of wrapping.
        if (droppedWhileLost_ < std::numeric_limits<int>::max()) ++droppedWhileLost_;
        return;
    }
    std::vector<float> samples = PCM16::toFloat(chunk, oddByte_);
    if (samples.empty()) return;
    for (std::vector<float>& buffer : convertLocked(std::move(samples))) {
        // Starting can fail or end in a lost device, so the state is asked again before
        // scheduling; otherwise this buffer is dropped.
        if (!engineRunningLocked()) startEngineLocked();
        if (engineRunningLocked() && !lostUID_) scheduleLocked(std::move(buffer));
    }
}

std::vector<std::vector<float>> TTSPlayer::convertLocked(std::vector<float> samples) {
    std::vector<std::vector<float>> result;
    if (inputRate_ == playbackRate) {
        result.push_back(std::move(samples));
        return result;
    }
    if (!converter_) {
        converter_ = SampleRateConverter::make(inputRate_, playbackRate, 1, nullptr);
        if (!converter_) {
            Log::error("player: no converter " + std::to_string(inputRate_) + " -> " +
                       std::to_string(playbackRate));
            return result;
        }
    }
    // New input refills the filter, so its tail has to be flushed again once this sound has
    // played.
    converterFlushed_ = false;
    std::vector<float> out;
    out.reserve(converter_->outputCapacity(samples.size()));
    if (auto error = converter_->process(samples.data(), samples.size(), out)) {
        Log::error("player: resample failed: " +
                   (error->empty() ? std::string("unknown") : *error));
        // Output from before the error is still played, and the next chunk gets a fresh converter.
        converter_.reset();
    }
    if (!out.empty()) result.push_back(std::move(out));
    return result;
}

void TTSPlayer::scheduleLocked(std::vector<float> buffer) {
    const uint64_t noted = generation_;
    const auto frames = static_cast<int64_t>(buffer.size());
    // Counted before the idle timer is re-armed: with frames outstanding the player is not idle,
    // so a pending close is cancelled and no new one is set.
    scheduledFrames_ += frames;
    armIdleCloseLocked();
    // Played-back notices come from the server's thread; they count only for this epoch.
    stream_->schedule(std::move(buffer), [this, ref = lifetime_.ref(), noted, frames] {
        ref.run([&] {
            queue_->async([this, ref, noted, frames] {
                ref.run([&] {
                    // Suppose 480 frames are scheduled and clearLocked then zeroes both counters.
                    // Without this check their late notice would set playedFrames_ to 480 against
                    // 0 scheduled, and the next utterance would seem played too early.
                    if (noted != generation_) return;
                    playedFrames_ += frames;
                    // The flush goes first because it may schedule the tail, which keeps the
                    // stream from counting as idle.
                    flushConverterLocked();
                    armIdleCloseLocked();
                });
            });
        });
    });
}

// The converter's filter holds the last few milliseconds of what it was given until more input
// pushes them out, so without this the end of an utterance would wait for the next one. Silence
// pushes them out instead; the next utterance then starts after that much silence.
void TTSPlayer::flushConverterLocked() {
    queue_->assertCurrent();
    // Waits until the scheduled sound has played, so silence is not pushed in between chunks while
    // earlier ones are still playing.
    if (converterFlushed_ || !converter_ || playedFrames_ < scheduledFrames_ ||
        !engineRunningLocked() || lostUID_)
        return;
    // Set before the tail is scheduled, so that the tail's own played notice does not trigger
    // another flush.
    converterFlushed_ = true;
    const double held = converter_->heldOutputFrames();
    if (!(held > 0)) return;
    // Converts held output frames to input frames, rounded up with one to spare. With 30 frames
    // held, input at 24000 and playback at 48000, that is ceil(15) + 1 = 16 frames of silence.
    const auto frames = static_cast<size_t>(std::ceil(held * inputRate_ / playbackRate)) + 1;
    const std::vector<float> silence(frames, 0.0f);
    std::vector<float> out;
    if (converter_->process(silence.data(), silence.size(), out)) {
        converter_.reset();
        return;
    }
    if (!out.empty()) scheduleLocked(std::move(out));
}

bool TTSPlayer::engineRunningLocked() const {
    return stream_ && stream_->isRunning();
}

void TTSPlayer::stopEngineLocked() {
    stream_.reset();
}

void TTSPlayer::clearAndStopLocked() {
    // Stopping first spares the stream a restart that would be thrown away at once.
    stopEngineLocked();
    clearLocked();
}

void TTSPlayer::clearLocked() {
    queue_->assertCurrent();
    // Invalidates notices still on their way for the sound being discarded. The stream itself
    // stays open, and since nothing is outstanding the idle countdown below begins if there is
    // one.
    ++generation_;
    if (stream_) stream_->discard();
    oddByte_.reset();
    scheduledFrames_ = 0;
    playedFrames_ = 0;
    converter_.reset();
    armIdleCloseLocked();
}

// Played frames alone are not enough: a converter that has not been flushed may still hold the end
// of the utterance.
bool TTSPlayer::idleLocked() const {
    return playedFrames_ >= scheduledFrames_ && (converterFlushed_ || !converter_);
}

void TTSPlayer::armIdleCloseLocked() {
    queue_->assertCurrent();
    // Cancelling may come too late for a close already queued. If run 7 is waiting when new sound
    // makes this 8, run 7 finds the mismatch and leaves the stream open.
    const uint64_t run = ++idleRuns_;
    if (idleClose_) idleClose_->cancel();
    idleClose_.reset();
    if (!stream_ || !idleLocked()) return;
    auto fire = [this, ref = lifetime_.ref(), run] {
        ref.run([&] {
            if (run != idleRuns_ || !stream_ || !idleLocked()) return;
            idleClose_.reset();
            // The next utterance opens a new stream; its announcement puts the system capture
            // back on the mix that leaves this process out.
            stopEngineLocked();
        });
    };
    if (&timers_ == queue_.get()) {
        idleClose_ = queue_->asyncAfter(idleCloseDelay, std::move(fire));
        return;
    }
    // A separate scheduler fires outside the queue, so the close is posted to it and repeats its
    // checks there.
    idleClose_ = timers_.asyncAfter(idleCloseDelay, [this, ref = lifetime_.ref(), fire] {
        ref.run([&] { queue_->async(fire); });
    });
}

// Called when no stream is running. A failure is logged rather than thrown and leaves stream_
// empty, so callers must check engineRunningLocked afterwards; the next chunk then tries again.
void TTSPlayer::startEngineLocked() {
    queue_->assertCurrent();
    if (stream_) {
        // A stream that failed before its notice got here: handle the notice now, so that
        // what it held is not counted as queued and a lost device is not restarted.
        configurationChangeLocked(streamEpoch_);
        if (lostUID_) return;
    }
    const auto snapshot = hardware_.snapshot();
    const OutputRouteDecision decision = routeDecisionLocked(snapshot);
    if (decision.kind == OutputRouteDecision::Kind::lost) {
        markLostLocked(decision.uid);
        return;
    }
    try {
        bindOutputDeviceLocked(snapshot);
        PlaybackStreamOptions options;
        options.sink = boundSink_;
        options.sampleRate = playbackRate;
        options.streamName = "Translated speech";
        // Advanced before the old stream is released and the new one opened, so an error notice
        // from the old stream no longer matches.
        const uint64_t epoch = ++streamEpoch_;
        stream_.reset();
        stream_ = hardware_.openPlaybackStream(
            options, [this, ref = lifetime_.ref(), epoch](const HelperError&) {
                ref.run([&] {
                    queue_->async(
                        [this, ref, epoch] { ref.run([&] { configurationChangeLocked(epoch); }); });
                });
            });
        stream_->setVolume(volume_);
    } catch (const HelperError& e) {
        stream_.reset();
        Log::error("player engine start failed: " + e.description());
    }
}

// Resolves the selected device, or the default without a selection, into boundSink_ and bound_; id
// 0 means none found. A selected device that cannot be found throws, also when there is no
// snapshot. With no selection, a missing snapshot, default or uid returns early and keeps the
// previous binding.
void TTSPlayer::bindOutputDeviceLocked(const std::optional<HardwareSnapshot>& snapshot) {
    queue_->assertCurrent();
    uint32_t id = 0;
    if (outputUID_) {
        if (snapshot)
            for (const AudioDeviceInfo& d : AudioDevices::all(*snapshot))
                if (d.uid == *outputUID_) {
                    id = d.id;
                    break;
                }
        // A selection that went away since it was checked is never replaced by the default.
        if (id == 0)
            throw HelperError("device_not_found", "output device " + *outputUID_ + " not found");
    }
    if (!snapshot) return;
    if (id == 0) id = snapshot->defaultOutput;
    if (id == 0) return;
    const HardwareDevice* device = AudioDevices::find(*snapshot, id);
    if (!device) return;
    // Only a device that plays sound can carry the speech.
    if (device->outputChannels <= 0 || device->isMonitor)
        throw HelperError("coreaudio", "bind output device failed (" +
                                           device->uid.value_or(std::to_string(id)) +
                                           " has no output)");
    if (!device->uid) return;
    boundSink_ = *device->uid;
    bound_ = OutputBinding{*device->uid, AudioDevices::listeningKind(*device)};
    if (monitor_) monitor_->watch(id);
}

// Gathers what the policy needs from one snapshot: the uids of all output devices, but kind and
// liveness just for the default and the bound device. Without a snapshot the observation stays
// empty.
OutputRouteDecision TTSPlayer::routeDecisionLocked(
    const std::optional<HardwareSnapshot>& snapshot) {
    OutputRouteObservation observed;
    if (snapshot) {
        for (const AudioDeviceInfo& d : AudioDevices::all(*snapshot)) {
            if (d.outputChannels <= 0) continue;
            observed.available.insert(d.uid);
            if (d.id != snapshot->defaultOutput && !(bound_ && bound_->uid == d.uid)) continue;
            const HardwareDevice* hw = AudioDevices::find(*snapshot, d.id);
            observed.kinds[d.uid] = AudioDevices::listeningKind(*hw);
            if (hw->alive == false) observed.notAlive.insert(d.uid);
        }
        if (const HardwareDevice* def = AudioDevices::find(*snapshot, snapshot->defaultOutput))
            observed.currentDefault = def->uid;
    }
    OutputRouteDecision decision = OutputRoutePolicy::evaluate(outputUID_, bound_, observed);
    // Updates the remembered kind while the route is kept, so the next evaluation compares against
    // the refreshed one.
    if (decision.kind == OutputRouteDecision::Kind::keep && bound_)
        bound_->kind = OutputRoutePolicy::refreshedKind(bound_->kind, observed.kind(bound_->uid));
    return decision;
}

// Takes effect once per loss, so repeated device changes do not notify again or restart the
// dropped count. The handler runs last, on the queue, when the loss is already recorded.
void TTSPlayer::markLostLocked(const std::string& uid) {
    if (lostUID_) return;
    Log::warn("player: output device " + uid +
              " lost (gone, dead, jack pulled or default moved to speakers); pausing TTS (no "
              "fallback)");
    clearAndStopLocked();
    lostUID_ = uid;
    droppedWhileLost_ = 0;
    if (onOutputDeviceLost_) onOutputDeviceLost_(uid);
}

void TTSPlayer::deviceChangeLocked() {
    queue_->assertCurrent();
    if (lostUID_) return;  // only a new selection ends a loss
    const OutputRouteDecision decision = routeDecisionLocked(hardware_.snapshot());
    switch (decision.kind) {
        case OutputRouteDecision::Kind::lost:
            markLostLocked(decision.uid);
            break;
        case OutputRouteDecision::Kind::rebind:
            // With nothing running there is nothing to move: the next start binds from a fresh
            // snapshot. A running stream is replaced and its unplayed sound dropped.
            if (engineRunningLocked()) {
                Log::info("player: re-binding output to " + decision.uid);
                clearAndStopLocked();
                startEngineLocked();
            }
            break;
        case OutputRouteDecision::Kind::keep:
            break;
    }
}

// Discards the failed stream with its queued sound and does not reopen one itself. Unless the
// device turns out to be lost, the next chunk starts a new stream.
void TTSPlayer::configurationChangeLocked(uint64_t streamEpoch) {
    queue_->assertCurrent();
    // A stream that has already been replaced or stopped no longer speaks for the engine.
    if (streamEpoch != streamEpoch_ || !stream_) return;
    Log::warn("audio engine configuration changed");
    clearAndStopLocked();
    if (lostUID_) return;
    const OutputRouteDecision decision = routeDecisionLocked(hardware_.snapshot());
    if (decision.kind == OutputRouteDecision::Kind::lost) markLostLocked(decision.uid);
}

}  // namespace ovra
