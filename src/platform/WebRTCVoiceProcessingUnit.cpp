#include "platform/WebRTCVoiceProcessingUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/HelperError.h"

namespace ovra {

namespace {

// A device that is not there or not of the asked kind.
constexpr int32_t refusedDevice = -1;
constexpr int32_t refusedValue = -2;

}  // namespace

WebRTCVoiceProcessingUnit::WebRTCVoiceProcessingUnit(AudioHardware& hardware,
                                                     EchoCanceller::Settings settings, Clock clock)
    : hardware_(hardware), settings_(settings), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

WebRTCVoiceProcessingUnit::~WebRTCVoiceProcessingUnit() {
    stop();
    lifetime_.end();
}

int32_t WebRTCVoiceProcessingUnit::setInputDevice(uint32_t device) {
    auto name = deviceName(device, true);
    if (!name) return refusedDevice;
    inputName_ = std::move(*name);
    return 0;
}

int32_t WebRTCVoiceProcessingUnit::setOutputDevice(uint32_t device) {
    auto name = deviceName(device, false);
    if (!name) return refusedDevice;
    outputName_ = std::move(*name);
    return 0;
}

int32_t WebRTCVoiceProcessingUnit::setMicFormat(double sampleRate) {
    // The canceller runs at the microphone's rate, so only its own rates will do.
    for (int rate : {8000, 16000, 32000, 48000}) {
        if (sampleRate == rate) {
            settings_.sampleRate = rate;
            return 0;
        }
    }
    return refusedValue;
}

int32_t WebRTCVoiceProcessingUnit::setSpeakerFormat(double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate < 8000 || sampleRate > 192000) return refusedValue;
    speakerRate_ = sampleRate;
    return 0;
}

int32_t WebRTCVoiceProcessingUnit::setInputCallback(InputCallback callback) {
    if (!callback) return refusedValue;
    input_ = std::move(callback);
    return 0;
}

int32_t WebRTCVoiceProcessingUnit::setRenderCallback(RenderCallback callback) {
    if (!callback) return refusedValue;
    render_ = std::move(callback);
    return 0;
}

void WebRTCVoiceProcessingUnit::setFailureHandler(FailureHandler handler) {
    onFailure_ = std::move(handler);
}

int32_t WebRTCVoiceProcessingUnit::setGainControl(bool enabled) {
    // The canceller never runs the engine's gain control.
    return enabled ? refusedValue : 0;
}

int32_t WebRTCVoiceProcessingUnit::initialize() {
    EchoCanceller::Status status;
    auto canceller = EchoCanceller::make(settings_, &status);
    if (!canceller) return status.code;
    std::lock_guard guard(lock_);
    canceller_ = std::move(canceller);
    return 0;
}

void WebRTCVoiceProcessingUnit::start() {
    {
        std::lock_guard guard(lock_);
        if (!canceller_) {
            throw HelperError("aec_failed", "start voice processing failed (not initialized)");
        }
        nearPending_.clear();
        farPending_.clear();
        farFront_ = 0;
        nearTime_.reset();
        farTime_.reset();
        nearAnchor_.reset();
        farAnchor_.reset();
        nearPace_ = {};
        farPace_ = {};
        nearReceived_ = farReceived_ = 0;
        aligned_ = false;
        reanchored_ = false;
        arrivalPaced_ = false;
    }
    if (speakerRate_ <= 0) speakerRate_ = settings_.sampleRate;
    speakerActive_ = false;
    speakerIdleFrames_ = 0;
    failed_ = false;
    running_ = true;
    try {
        // The speaker side first: the reference is the monitor of the sink it really plays on.
        PlaybackStreamOptions speaker;
        speaker.sink = outputName_;
        speaker.sampleRate = static_cast<uint32_t>(speakerRate_);
        speaker.streamName = "echo reference";
        // Not "phone": desktop servers attach their own echo canceller to phone streams.
        speaker.role = "production";
        speaker.restartLeadMs = static_cast<uint32_t>(speakerLeadMs);
        auto stream = hardware_.openPlaybackStream(
            speaker, [this](const HelperError& e) { fail("output device lost", e); });
        const std::string sink = stream->sinkName();
        speakerQueue_.sync([&] { speaker_ = std::move(stream); });

        // Both record streams at the canceller's rate, delivered a block at a time.
        auto recordOptions = [&](RecordStreamOptions::Target target, std::string device,
                                 std::string name, std::optional<int64_t>& time) {
            RecordStreamOptions options;
            options.target = target;
            options.device = std::move(device);
            options.sampleRate = static_cast<uint32_t>(settings_.sampleRate);
            options.fragmentFrames = options.sampleRate * fragmentMs / 1000;
            options.streamName = std::move(name);
            options.role = "production";
            // On the server's thread, under the same lock as the delivery that follows.
            options.onCaptureTime = [this, &time](int64_t usec) {
                std::lock_guard guard(lock_);
                time = usec;
            };
            return options;
        };
        reference_ = hardware_.openRecordStream(
            recordOptions(RecordStreamOptions::Target::sinkMonitor, sink, "echo reference monitor",
                          farTime_),
            [this](const float* s, size_t n) { farEnd(s, n); },
            [this](const HelperError& e) { fail("output device lost", e); });
        mic_ = hardware_.openRecordStream(
            recordOptions(RecordStreamOptions::Target::source, inputName_,
                          "echo-cancelled microphone", nearTime_),
            [this](const float* s, size_t n) { nearEnd(s, n); },
            [this](const HelperError& e) { fail("input device lost", e); });
        const bool exact = mic_->captureTimesExact() && reference_->captureTimesExact();
        std::lock_guard guard(lock_);
        arrivalPaced_ = !exact;
    } catch (const HelperError&) {
        stop();
        throw;
    }
}

void WebRTCVoiceProcessingUnit::stop() {
    running_ = false;
    // Each stream's stop waits for its callback in progress, so nothing below is touched later.
    if (mic_) mic_->stop();
    if (reference_) reference_->stop();
    mic_.reset();
    reference_.reset();
    speakerQueue_.sync([this] { speaker_.reset(); });
}

void WebRTCVoiceProcessingUnit::uninitialize() {
    std::lock_guard guard(lock_);
    canceller_.reset();
}

std::optional<double> WebRTCVoiceProcessingUnit::micDeviceRate() {
    if (!mic_) return std::nullopt;
    return static_cast<double>(settings_.sampleRate);
}

std::optional<uint32_t> WebRTCVoiceProcessingUnit::inputDevice() {
    if (!mic_) return std::nullopt;
    return deviceID(mic_->deviceName(), true);
}

std::optional<uint32_t> WebRTCVoiceProcessingUnit::outputDevice() {
    const std::string sink =
        speakerQueue_.syncResult([this] { return speaker_ ? speaker_->sinkName() : ""; });
    if (sink.empty()) return std::nullopt;
    return deviceID(sink, false);
}

namespace {

bool usable(const HardwareDevice& d, bool input) {
    return d.uid && !d.isMonitor && (input ? d.inputChannels : d.outputChannels) > 0;
}

}  // namespace

std::optional<uint32_t> WebRTCVoiceProcessingUnit::deviceID(const std::string& name, bool input) {
    const auto snapshot = hardware_.snapshot();
    if (!snapshot || name.empty()) return std::nullopt;
    for (const HardwareDevice& d : snapshot->devices) {
        if (d.uid == name && usable(d, input)) return d.id;
    }
    return std::nullopt;
}

std::optional<std::string> WebRTCVoiceProcessingUnit::deviceName(uint32_t id, bool input) {
    const auto snapshot = hardware_.snapshot();
    if (!snapshot) return std::nullopt;
    for (const HardwareDevice& d : snapshot->devices) {
        if (d.id == id && usable(d, input)) return d.uid;
    }
    return std::nullopt;
}

void WebRTCVoiceProcessingUnit::nearEnd(const float* samples, size_t frames) {
    if (!running_) return;
    std::lock_guard guard(lock_);
    if (!canceller_) return;
    if (!nearAnchor_ && nearTime_) nearAnchor_ = Anchor{nearReceived_, *nearTime_};
    // Microphone frames that never came: the reference that went with them is skipped.
    farFront_ -= lostFramesWhileHoldingLock(nearPace_, nearReceived_, frames, nearTime_);
    nearTime_.reset();
    nearReceived_ += frames;
    nearPending_.insert(nearPending_.end(), samples, samples + frames);
    pumpWhileHoldingLock();

    // The speaker side runs on the microphone's clock: as much as was just recorded. It is
    // handed to the stream only while there is something to play (and for a while after, so
    // that pauses do not stop it): every hand-over costs the server a wake-up and a timing
    // update, and in socket mode nothing is ever played here.
    if (!render_) return;
    const size_t count = static_cast<size_t>(std::llround(
        static_cast<double>(frames) * speakerRate_ / static_cast<double>(settings_.sampleRate)));
    std::vector<float> out(count);
    render_(out.data(), count);
    const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
    speakerIdleFrames_ = silent ? speakerIdleFrames_ + count : 0;
    if (!speakerActive_) {
        if (silent) return;
        // A lead of silence keeps the stream from running dry between two hand-overs: a stream
        // that runs dry makes the server re-render what it already sent to the monitor, and the
        // reference then no longer matches the echo.
        speakerActive_ = true;
        out.insert(out.begin(), static_cast<size_t>(speakerRate_ * speakerLeadMs / 1000), 0.0f);
    } else if (speakerIdleFrames_ > static_cast<size_t>(speakerRate_ * speakerHangoverMs / 1000)) {
        speakerActive_ = false;
    }
    // The server's own thread cannot hand data to a stream: that takes the server's lock.
    speakerQueue_.async([this, ref = lifetime_.ref(), out = std::move(out)]() mutable {
        ref.run([&] {
            if (speaker_) speaker_->schedule(std::move(out), nullptr);
        });
    });
}

void WebRTCVoiceProcessingUnit::farEnd(const float* samples, size_t frames) {
    if (!running_) return;
    std::lock_guard guard(lock_);
    if (!canceller_) return;
    const std::optional<int64_t> time = farTime_;
    if (!farAnchor_ && time) farAnchor_ = Anchor{farReceived_, *time};
    farTime_.reset();
    farReceived_ += frames;
    // Reference that arrives late, even hundreds of milliseconds late in bursts (PipeWire's
    // monitors do that), keeps its place by count: what the microphone has already gone past
    // is dropped. Only frames that never came move it later: the two streams' times drift
    // apart by tens of milliseconds within seconds on PipeWire, so they are not compared after
    // the start.
    const auto lost = lostFramesWhileHoldingLock(farPace_, farReceived_ - frames, frames, time);
    if (aligned_) {
        const auto rate = static_cast<double>(settings_.sampleRate);
        const auto nearConsumed = static_cast<int64_t>(nearReceived_ - nearPending_.size());
        auto end = farFront_ + static_cast<int64_t>(farPending_.size()) + lost;
        // Without times, reference far behind is taken as starting afresh.
        if (!time && end < nearConsumed - static_cast<int64_t>(rate * farBehindMs / 1000))
            end = nearConsumed;
        if (farPending_.empty() || end <= farFront_) {
            farPending_.clear();
            farFront_ = end;
        } else {
            farPending_.resize(static_cast<size_t>(end - farFront_), 0.0f);
        }
    }
    farPending_.insert(farPending_.end(), samples, samples + frames);
    const auto lead = static_cast<size_t>(settings_.sampleRate * farLeadMs / 1000);
    if (farPending_.size() > lead) {
        const size_t excess = farPending_.size() - lead;
        farPending_.erase(farPending_.begin(),
                          farPending_.begin() + static_cast<ptrdiff_t>(excess));
        farFront_ += static_cast<int64_t>(excess);
    }
    pumpWhileHoldingLock();
}

double WebRTCVoiceProcessingUnit::nearFrameAtWhileHoldingLock(int64_t farUsec) const {
    const auto rate = static_cast<double>(settings_.sampleRate);
    const double margin = arrivalPaced_ ? roughMarginMs : alignMarginMs;
    return static_cast<double>(nearAnchor_->frame) +
           (static_cast<double>(farUsec - nearAnchor_->usec) - margin * 1000) * rate / 1e6;
}

int64_t WebRTCVoiceProcessingUnit::lostFramesWhileHoldingLock(Pace& pace, uint64_t frame,
                                                              size_t frames,
                                                              std::optional<int64_t> usec) const {
    const auto rate = static_cast<double>(settings_.sampleRate);
    // How late this delivery is against what the stream has delivered so far: never less than
    // the stream's pace, and that much more once frames went missing.
    const double arrival =
        static_cast<double>(clock_()) - static_cast<double>(frame + frames) * 1e6 / rate;
    const double late = pace.floorUsec ? arrival - *pace.floorUsec : 0;
    const double drift = static_cast<double>(frames) * 1e3 * paceDriftMsPerS / rate;
    pace.floorUsec = pace.floorUsec ? std::min(arrival, *pace.floorUsec + drift) : arrival;

    if (arrivalPaced_) {
        if (pace.suspectFrames == 0 && late > lostMs * 1000) {
            pace.suspectFrames = std::llround(late * rate / 1e6);
            pace.suspectUntil = frame + static_cast<uint64_t>(rate * lostConfirmMs / 1000);
            pace.suspectLateUsec = late;
        }
    } else if (usec && pace.last) {
        const double jump = static_cast<double>(*usec - pace.last->usec) -
                            static_cast<double>(frame - pace.last->frame) * 1e6 / rate;
        if (jump > lostMs * 1000) {
            pace.suspectFrames = std::llround(jump * rate / 1e6);
            pace.suspectUntil = frame + static_cast<uint64_t>(rate * lostConfirmMs / 1000);
            pace.suspectLateUsec = late;
        }
    }
    if (usec) pace.last = Anchor{frame, *usec};
    if (pace.suspectFrames == 0) return 0;

    pace.suspectLateUsec = std::min(pace.suspectLateUsec, late);
    // Delivered at the old pace after all: late, not lost.
    if (pace.suspectLateUsec < lostMs * 1000) {
        pace.suspectFrames = 0;
        return 0;
    }
    if (frame + frames < pace.suspectUntil) return 0;
    // The arrivals say how much is missing; the capture times only raised the question.
    const auto lost = std::llround(pace.suspectLateUsec * rate / 1e6);
    *pace.floorUsec += pace.suspectLateUsec;
    pace.suspectFrames = 0;
    return lost;
}

// Which stream opens first and how much each gathers before its first delivery differs between
// servers (on PipeWire the reference gathers 20-50 ms before the microphone's first block), so
// the start is lined up by the server's capture times, not by the first deliveries.
bool WebRTCVoiceProcessingUnit::alignWhileHoldingLock() {
    if (aligned_) return true;
    const auto rate = static_cast<double>(settings_.sampleRate);
    const auto nearConsumed = static_cast<int64_t>(nearReceived_ - nearPending_.size());
    if (!nearAnchor_ || !farAnchor_) {
        // Without the server's timing the two ends are paired as they come, once the
        // microphone has waited as long as it may.
        if (nearPending_.size() < static_cast<size_t>(rate * nearHoldMs / 1000)) return false;
        farFront_ = nearConsumed;
        aligned_ = true;
        return true;
    }
    // Reference from before the microphone's start is dropped as the pump reaches it; a
    // microphone that started first has silence for a reference until the reference begins.
    const auto farFrontFrame = static_cast<double>(farReceived_ - farPending_.size());
    const double at = nearFrameAtWhileHoldingLock(farAnchor_->usec) + farFrontFrame -
                      static_cast<double>(farAnchor_->frame);
    const auto limit = static_cast<int64_t>(rate * farLeadMs / 1000);
    farFront_ = std::clamp<int64_t>(std::llround(at), nearConsumed - limit, nearConsumed + limit);
    aligned_ = true;
    return true;
}

void WebRTCVoiceProcessingUnit::reanchorWhileHoldingLock() {
    if (!arrivalPaced_ || reanchored_ || !nearPace_.floorUsec || !farPace_.floorUsec) return;
    const auto rate = static_cast<double>(settings_.sampleRate);
    const auto settled = static_cast<uint64_t>(rate * reanchorMs / 1000);
    if (nearReceived_ < settled || farReceived_ < settled) return;
    reanchored_ = true;
    // Both streams deliver the same fragments from the same server, so their paces differ by
    // when each began capturing.
    const auto farFrontFrame = static_cast<double>(farReceived_ - farPending_.size());
    const double at =
        farFrontFrame +
        (*farPace_.floorUsec - *nearPace_.floorUsec - arrivalMarginMs * 1000) * rate / 1e6;
    const auto nearConsumed = static_cast<int64_t>(nearReceived_ - nearPending_.size());
    const auto limit = static_cast<int64_t>(rate * farLeadMs / 1000);
    farFront_ = std::clamp<int64_t>(std::llround(at), nearConsumed - limit, nearConsumed + limit);
}

// Both ends are continuous streams, so once lined up, pairing them by sample count keeps the echo
// at one fixed distance from its reference however unevenly the server delivers either. Fed as
// they come, a reference that arrives in bursts moves that distance with every burst, and the
// canceller loses the echo until it finds it again.
void WebRTCVoiceProcessingUnit::pumpWhileHoldingLock() {
    const auto block = static_cast<size_t>(settings_.sampleRate / 100);
    const auto hold = static_cast<size_t>(settings_.sampleRate * nearHoldMs / 1000);
    processed_.clear();
    if (!alignWhileHoldingLock()) return;
    reanchorWhileHoldingLock();
    while (nearPending_.size() >= block) {
        const auto at = static_cast<int64_t>(nearReceived_ - nearPending_.size());
        const auto blockEnd = at + static_cast<int64_t>(block);
        // Reference paired with microphone frames already gone is of no use.
        if (farFront_ < at) {
            const auto stale = std::min(static_cast<size_t>(at - farFront_), farPending_.size());
            farPending_.erase(farPending_.begin(),
                              farPending_.begin() + static_cast<ptrdiff_t>(stale));
            farFront_ += static_cast<int64_t>(stale);
        }
        // Short of reference, the microphone waits for it a while; then (an idle output may be
        // suspended) it goes on with silence in its place.
        if (farFront_ + static_cast<int64_t>(farPending_.size()) < blockEnd &&
            nearPending_.size() < hold)
            break;
        block_.assign(block, 0.0f);
        if (farFront_ < blockEnd && !farPending_.empty()) {
            const auto offset = static_cast<size_t>(std::max<int64_t>(0, farFront_ - at));
            const auto count = std::min(block - offset, farPending_.size());
            std::copy_n(farPending_.begin(), count,
                        block_.begin() + static_cast<ptrdiff_t>(offset));
            farPending_.erase(farPending_.begin(),
                              farPending_.begin() + static_cast<ptrdiff_t>(count));
            farFront_ += static_cast<int64_t>(count);
        }
        canceller_->analyzeFarEnd(block_.data(), block);
        std::copy_n(nearPending_.begin(), block, block_.begin());
        nearPending_.erase(nearPending_.begin(),
                           nearPending_.begin() + static_cast<ptrdiff_t>(block));
        // A failed block comes back unprocessed: the microphone keeps flowing.
        canceller_->processNearEnd(block_.data(), block, processed_);
    }
    if (!processed_.empty() && input_) input_(processed_.data(), processed_.size());
}

void WebRTCVoiceProcessingUnit::fail(const std::string& side, const HelperError& error) {
    if (failed_.exchange(true)) return;
    running_ = false;
    if (onFailure_) onFailure_(HelperError("aec_failed", side + ": " + error.message()));
}

}  // namespace ovra
