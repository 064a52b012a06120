#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace ovra {

// WebRTC's echo canceller over one mono float stream pair at one rate. The near end (microphone)
// and the far end (what the speakers play) arrive in pieces of any size; the engine takes them in
// 10 ms blocks, so each side keeps its partial block until the next piece completes it.
// Not thread-safe: the owner feeds both sides from one thread.
class EchoCanceller {
public:
    enum class Suppression { low, moderate, high };

    struct Settings {
        int sampleRate = 48000;
        // Higher levels remove more residual echo but duck the near end while the far end plays;
        // interpreting users talk over the translation. Moderate keeps the user's voice within
        // about 6 dB in double talk while removing more than 25 dB of echo; high costs the voice
        // another 3 dB, low leaves too much echo (bench/aec_rig_bench, bench/aec_settings_bench).
        Suppression suppression = Suppression::moderate;
        // The echo unit feeds the far end block for block at a fixed distance ahead of its echo.
        // The short filter removes an echo that comes 3.5 ms or more after its reference; the
        // extended one needs 11 ms, and every millisecond of that lead the microphone waits for
        // its reference where the output does not render ahead. The engine's own delay estimate
        // follows a drift between the two devices' clocks without a reported delay.
        bool extendedFilter = false;
        bool delayAgnostic = true;
        bool highPassFilter = true;
        bool noiseSuppression = false;
    };

    struct Status {
        int code = 0;  // the engine's error number, 0 for success
        const char* step = "";
        explicit operator bool() const { return code == 0; }
    };

    // Builds and initialises the engine with gain control off. Absent, with the failing step and
    // the engine's number in `status`, when the engine refuses the settings.
    static std::unique_ptr<EchoCanceller> make(const Settings& settings, Status* status);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    const Settings& settings() const { return settings_; }
    size_t blockFrames() const { return blockFrames_; }
    // True when the engine confirmed that its gain control is off.
    bool agcDisabled() const { return agcDisabled_; }

    // Far end: what is being played, before its echo reaches the microphone.
    Status analyzeFarEnd(const float* samples, size_t frames);
    // Near end: appends the processed samples of every completed block to `out`; the rest of
    // `samples` waits for the next call. On failure the failing block is passed through as is.
    Status processNearEnd(const float* samples, size_t frames, std::vector<float>& out);

    // Near-end frames waiting for the rest of their block.
    size_t pendingNearFrames() const { return nearFill_; }

private:
    EchoCanceller(const Settings& settings, std::unique_ptr<webrtc::AudioProcessing> apm,
                  bool agcDisabled);
    // Appends to a side's partial block and calls `onBlock` each time it is complete.
    template <typename OnBlock>
    void fillBlocks(std::vector<float>& block, size_t& fill, const float* samples, size_t frames,
                    OnBlock onBlock);

    Settings settings_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    bool agcDisabled_;
    size_t blockFrames_;
    std::vector<float> farBlock_;
    size_t farFill_ = 0;
    std::vector<float> nearBlock_;
    size_t nearFill_ = 0;
    std::vector<float> outBlock_;
};

}  // namespace ovra
