#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioHardware.h"
#include "platform/EchoCanceller.h"
#include "platform/VoiceProcessingUnit.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// The voice-processing unit on the audio server: a record stream on the input device is the
// near end; the speaker side is a playback stream on the output device, fed from the render
// callback at the microphone's pace; the far end is the output device's monitor, so the echo of
// everything played there is removed, not only the speaker side's own sound. WebRTC's echo
// canceller runs on the server's thread, between the two record streams; its gain control is off.
class WebRTCVoiceProcessingUnit final : public VoiceProcessingUnit {
public:
    // The streams' delivery size: one canceller block, so the near end is never held back long.
    static constexpr uint32_t fragmentMs = 10;
    // How far ahead of what it plays the speaker side is fed once it has something to play, and
    // how long it goes on after the last sound.
    static constexpr double speakerLeadMs = 100;
    static constexpr double speakerHangoverMs = 2000;
    // The canceller is fed the two ends in step, block for block. The near end waits at most
    // this long for its reference before it goes on with silence in its place.
    static constexpr double nearHoldMs = 60;
    // Reference kept ahead of the near end at most; and, without the server's timing, how far
    // behind a returning reference may be placed before it is taken as starting afresh.
    static constexpr double farLeadMs = 500;
    static constexpr double farBehindMs = 500;
    // A delivery whose capture time is this much later than its stream's previous one says
    // follows frames that never came (a suspended device): well beyond the jitter of PipeWire's
    // times, about one 21 ms period. Where a stream's capture times are not exact, a delivery
    // this much behind the stream's steady pace raises the same question.
    static constexpr double lostMs = 45;
    // Under load PipeWire's capture times jump by tens of milliseconds while no frame is missing,
    // and stay smooth over frames it dropped, so a loss counts only once the stream's arrivals
    // agree: frames that never came leave every later delivery that much behind the stream's
    // steady pace for this long; frames that were only late catch up in a burst.
    static constexpr double lostConfirmMs = 200;
    // The steady pace may rise this much per second of audio (the device's clock against ours).
    static constexpr double paceDriftMsPerS = 1;
    // Each microphone frame is paired with the reference captured this much after it, and
    // waits for that reference: the margin adds to the microphone's latency where the reference
    // arrives no earlier than it is played (the private servers' null sinks; a real sink renders
    // ahead by its buffer). The canceller removes about 45 dB of an echo that comes 3.5 ms or
    // more after its reference, 25 dB at 3 ms and 15-23 dB at 0-2.5 ms (tests/unit/echocanceller,
    // where the device's echo is taken as 2 ms behind the monitor's play time). On
    // PulseAudio the capture times are exact and a monitor's capture time is when the sink plays
    // the frame, so on a real device the echo lags it by the air and the converters only, a few
    // milliseconds; the private server's room echo lags it by 20 ms, where no margin would do
    // but hide what a real device loses.
    static constexpr double alignMarginMs = 3;
    // Where the capture times are not exact, the margin until the arrivals line the ends up:
    // PipeWire's times of a first delivery are off by up to about one of its periods (21 ms at
    // 1024 frames), and the margin keeps such an error from putting an echo ahead of its
    // reference.
    static constexpr double roughMarginMs = 25;
    // Where a stream's capture times are not exact (PipeWire: they wander by up to 200 ms and
    // the first is off by up to a period), the two ends are lined up once more after this much
    // audio by their arrival paces, which hold within a few milliseconds even under load. On
    // PulseAudio the microphone's deliveries lag its capture by 10-20 ms more than the monitor's,
    // so there the capture times are kept.
    static constexpr double reanchorMs = 500;
    // Lined up by arrivals, each microphone frame is paired with the reference that arrived this
    // much after it. PipeWire delivers both streams in the same graph cycles, and the echo of a
    // cycle's monitor comes back in the microphone one to two cycles later (the sink's buffer,
    // then the capture's): at least 12 ms even where 10 ms streams shrink the cycles to 512
    // frames, as they may on a desktop. Pairing each frame with reference from 5 ms before it
    // still leaves such an echo 7 ms behind its reference, and it spares the microphone waiting
    // for the next cycle where the cycles are long (1024 frames on the private server: two
    // blocks in five waited, 8.5 ms on average, with no margin).
    static constexpr double arrivalMarginMs = -5;

    // Microseconds of a monotonic clock, read when a stream delivers.
    using Clock = std::function<int64_t()>;

    explicit WebRTCVoiceProcessingUnit(AudioHardware& hardware,
                                       EchoCanceller::Settings settings = {}, Clock clock = {});
    ~WebRTCVoiceProcessingUnit() override;

    int32_t setInputDevice(uint32_t device) override;
    int32_t setOutputDevice(uint32_t device) override;
    int32_t setMicFormat(double sampleRate) override;
    int32_t setSpeakerFormat(double sampleRate) override;
    int32_t setInputCallback(InputCallback callback) override;
    int32_t setRenderCallback(RenderCallback callback) override;
    void setFailureHandler(FailureHandler handler) override;
    int32_t setGainControl(bool enabled) override;

    int32_t initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;

    std::optional<double> micDeviceRate() override;
    std::optional<uint32_t> inputDevice() override;
    std::optional<uint32_t> outputDevice() override;

private:
    void nearEnd(const float* samples, size_t frames);
    void farEnd(const float* samples, size_t frames);
    // Feeds the canceller every near-end block with the reference block that pairs with it.
    void pumpWhileHoldingLock();
    // Lines the reference up with the microphone by their capture times; true once done.
    bool alignWhileHoldingLock();
    // Lines the reference up again by the two streams' arrival paces, once, where the capture
    // times are not exact.
    void reanchorWhileHoldingLock();
    // The microphone frame captured `margin` before the given capture time of the reference.
    double nearFrameAtWhileHoldingLock(int64_t farUsec) const;
    // A frame number and its capture time (µs).
    struct Anchor {
        uint64_t frame = 0;
        int64_t usec = 0;
    };
    // What the loss detection keeps of one stream.
    struct Pace {
        std::optional<Anchor> last;  // the latest timed delivery
        // The least (arrival - frames delivered in time) seen, rising slowly: the stream's pace.
        std::optional<double> floorUsec;
        int64_t suspectFrames = 0;   // a loss claimed, not yet confirmed
        uint64_t suspectUntil = 0;   // the frame by which the arrivals must have confirmed it
        double suspectLateUsec = 0;  // the least lateness against the pace since the claim
    };
    // Frames a stream lost before the delivery of `frames` at `frame`, captured at `usec`:
    // claimed by a jump in its capture times (or, where they are not exact, by a late arrival),
    // confirmed by its arrivals.
    int64_t lostFramesWhileHoldingLock(Pace& pace, uint64_t frame, size_t frames,
                                       std::optional<int64_t> usec) const;
    void fail(const std::string& side, const HelperError& error);
    // A device of the asked kind, by the server's name or by id.
    std::optional<uint32_t> deviceID(const std::string& name, bool input);
    std::optional<std::string> deviceName(uint32_t id, bool input);

    AudioHardware& hardware_;
    EchoCanceller::Settings settings_;
    Clock clock_;
    std::string inputName_;   // empty: the server's default source
    std::string outputName_;  // empty: the server's default sink
    double speakerRate_ = 0;
    InputCallback input_;
    RenderCallback render_;
    FailureHandler onFailure_;

    std::mutex lock_;  // the canceller and the buffers, taken on the server's thread
    std::unique_ptr<EchoCanceller> canceller_;
    std::vector<float> processed_;
    std::deque<float> nearPending_;  // microphone samples not yet given to the canceller
    std::deque<float> farPending_;   // reference samples not yet given to the canceller
    // The microphone frame (counted from the stream's start) that farPending_'s first sample is
    // paired with; once all is consumed, where the next reference would follow on.
    int64_t farFront_ = 0;
    std::optional<int64_t> nearTime_, farTime_;     // the capture time of the delivery to come
    std::optional<Anchor> nearAnchor_, farAnchor_;  // each end's first timed delivery
    Pace nearPace_, farPace_;
    uint64_t nearReceived_ = 0, farReceived_ = 0;  // frames delivered by each stream
    bool aligned_ = false;
    bool reanchored_ = false;
    // Either stream's capture times are not exact: arrivals pace the pairing and find losses.
    bool arrivalPaced_ = false;
    std::vector<float> block_;
    bool speakerActive_ = false;    // the speaker side is being fed
    size_t speakerIdleFrames_ = 0;  // silent frames rendered in a row

    std::unique_ptr<RecordStream> mic_;
    std::unique_ptr<RecordStream> reference_;
    std::unique_ptr<PlaybackStream> speaker_;  // speakerQueue_
    SerialQueue speakerQueue_{"ovra.vpio.speaker"};
    Lifetime lifetime_;
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace ovra
