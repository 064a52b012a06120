/*
 * Feeds one mono near-end and far-end stream through a WebRTC audio processing engine that is
 * configured completely before the object exists. Pieces of any length are gathered into 10 ms
 * blocks; a full far-end block becomes the engine's echo reference, and a full near-end block
 * comes back processed and is appended to the caller's output. The two sides share the engine but
 * keep separate partial blocks, so neither has to match the other's piece sizes. Errors while
 * processing are returned, yet the remaining blocks still run.
 */
#include "platform/EchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

namespace ovra {

namespace {

// Moderate leaves the switch for the final return, which also catches a value outside the
// enumerators.
webrtc::EchoCancellation::SuppressionLevel engineLevel(EchoCanceller::Suppression level) {
    switch (level) {
        case EchoCanceller::Suppression::low:
            return webrtc::EchoCancellation::kLowSuppression;
        case EchoCanceller::Suppression::high:
            return webrtc::EchoCancellation::kHighSuppression;
        case EchoCanceller::Suppression::moderate:
            break;
    }
    return webrtc::EchoCancellation::kModerateSuppression;
}

// Each of these rates divides by 100, so a 10 ms block is a whole number of frames: 80, 160, 320
// or 480.
bool nativeRate(int rate) {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

}  // namespace

// The first step that returns a non-zero code ends the build; the local owner then frees the
// half-configured engine. `status` may be null.
std::unique_ptr<EchoCanceller> EchoCanceller::make(const Settings& settings, Status* status) {
    auto fail = [&](const char* step, int code) -> std::unique_ptr<EchoCanceller> {
        if (status) *status = Status{code, step};
        return nullptr;
    };
    if (!nativeRate(settings.sampleRate)) {
        return fail("echo canceller rate", webrtc::AudioProcessing::kBadSampleRateError);
    }

    webrtc::Config config;
    // The config takes ownership of the objects passed to Set, so they are not deleted here.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extendedFilter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
    // The experimental gain control would move the microphone level on its own.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return fail("create echo canceller", webrtc::AudioProcessing::kCreationFailedError);

    const webrtc::StreamConfig mono(settings.sampleRate, 1);
    // The four formats are near-end input and output, then far-end input and output. Keeping them
    // equal lets every block buffer have the same length.
    const webrtc::ProcessingConfig processing({mono, mono, mono, mono});
    if (int code = apm->Initialize(processing)) return fail("initialize echo canceller", code);

    webrtc::EchoCancellation* aec = apm->echo_cancellation();
    // With drift compensation on, the engine would expect a drift figure before each near-end
    // block, and none is supplied.
    if (int code = aec->enable_drift_compensation(false))
        return fail("set drift compensation", code);
    if (int code = aec->set_suppression_level(engineLevel(settings.suppression))) {
        return fail("set suppression level", code);
    }
    if (int code = aec->Enable(true)) return fail("enable echo cancellation", code);
    if (int code = apm->high_pass_filter()->Enable(settings.highPassFilter)) {
        return fail("set high-pass filter", code);
    }
    if (int code = apm->noise_suppression()->Enable(settings.noiseSuppression)) {
        return fail("set noise suppression", code);
    }
    // Gain control is not a reason to refuse echo cancellation; it is reported instead.
    const bool agcDisabled =
        apm->gain_control()->Enable(false) == 0 && !apm->gain_control()->is_enabled();

    // Clears an error left in the caller's status by an earlier attempt.
    if (status) *status = Status{};
    return std::unique_ptr<EchoCanceller>(new EchoCanceller(settings, std::move(apm), agcDisabled));
}

// The block buffers take their size from blockFrames_, which must therefore stay declared before
// them in the class.
EchoCanceller::EchoCanceller(const Settings& settings, std::unique_ptr<webrtc::AudioProcessing> apm,
                             bool agcDisabled)
    : settings_(settings),
      apm_(std::move(apm)),
      agcDisabled_(agcDisabled),
      blockFrames_(static_cast<size_t>(settings.sampleRate / 100)),
      farBlock_(blockFrames_),
      nearBlock_(blockFrames_),
      outBlock_(blockFrames_) {}

// Defined here because the header only forward-declares the engine, and deleting it needs the
// complete type.
EchoCanceller::~EchoCanceller() = default;

// Between calls `fill` stays below blockFrames_, so each pass takes at least one frame. With
// 480-frame blocks, 300 already waiting and 700 arriving, 180 complete the first block, 480 make a
// second and 40 wait.
template <typename OnBlock>
void EchoCanceller::fillBlocks(std::vector<float>& block, size_t& fill, const float* samples,
                               size_t frames, OnBlock onBlock) {
    while (frames > 0) {
        const size_t take = std::min(frames, blockFrames_ - fill);
        std::copy_n(samples, take, block.begin() + static_cast<std::ptrdiff_t>(fill));
        fill += take;
        samples += take;
        frames -= take;
        if (fill < blockFrames_) break;
        fill = 0;
        onBlock();
    }
}

EchoCanceller::Status EchoCanceller::analyzeFarEnd(const float* samples, size_t frames) {
    const webrtc::StreamConfig mono(settings_.sampleRate, 1);
    Status result;
    fillBlocks(farBlock_, farFill_, samples, frames, [&] {
        const float* src[1] = {farBlock_.data()};
        float* dest[1] = {farBlock_.data()};
        // Output goes back into the same buffer, which is free to be overwritten once the block is
        // analysed. `result` is true only while no error is recorded, so the first error is the
        // one returned.
        if (int code = apm_->ProcessReverseStream(src, mono, mono, dest); code && result) {
            result = Status{code, "process far end"};
        }
    });
    return result;
}

EchoCanceller::Status EchoCanceller::processNearEnd(const float* samples, size_t frames,
                                                    std::vector<float>& out) {
    const webrtc::StreamConfig mono(settings_.sampleRate, 1);
    Status result;
    fillBlocks(nearBlock_, nearFill_, samples, frames, [&] {
        // With delay-agnostic mode the engine estimates the delay itself; it still wants a value.
        apm_->set_stream_delay_ms(0);
        const float* src[1] = {nearBlock_.data()};
        // A separate output buffer keeps the unprocessed near-end block intact for the fallback
        // below.
        float* dest[1] = {outBlock_.data()};
        const int code = apm_->ProcessStream(src, mono, mono, dest);
        // The warning means a stream parameter was out of range but the block was still processed,
        // so its output is used.
        if (code != 0 && code != webrtc::AudioProcessing::kBadStreamParameterWarning) {
            // Losing the microphone is worse than hearing some echo.
            out.insert(out.end(), nearBlock_.begin(), nearBlock_.end());
            if (result) result = Status{code, "process near end"};
            // Leaves only this block's callback; later blocks are still tried.
            return;
        }
        out.insert(out.end(), outBlock_.begin(), outBlock_.end());
    });
    return result;
}

}  // namespace ovra
