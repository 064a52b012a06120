#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "platform/SampleRateConverter.h"

namespace ovra {

// The sound the echo-cancelled capture plays on its speaker side: 16-bit PCM from producers,
// converted to float at the ring's rate and kept up to its capacity; the real-time reader takes
// it out scaled by the volume, with silence when it runs dry. The newest samples always win.
//
// Two locks, always in this order: `producer_` (producer side) before `lock_` (the ring). The
// real-time reader takes only `lock_`.
class PlaybackRing {
public:
    PlaybackRing(int sampleRate, int seconds, int inputRate);

    void setInputRate(int rate);
    // Any thread. An odd trailing byte is held for the next chunk.
    void enqueue(const Bytes& pcm16);
    // Real-time thread: fills `out` with up to `count` samples, the rest with silence.
    void read(float* out, size_t count);

    float volume();
    void setVolume(float volume);

    int sampleRate() const { return sampleRate_; }
    size_t capacity() const { return capacity_; }
    // Unread samples.
    size_t available();

private:
    std::vector<float> resampleWhileHoldingLock(std::vector<float> samples);
    void append(const std::vector<float>& samples);

    const int sampleRate_;
    // Minutes of samples: left uninitialized, so that only the pages the ring reaches are
    // ever touched (zeroing them all cost 0.1-0.3 s per capture start on a busy machine).
    const size_t capacity_;
    std::unique_ptr<float[]> storage_;
    size_t readIndex_ = 0;
    size_t count_ = 0;
    std::mutex lock_;  // guards storage_, readIndex_, count_, volume_
    float volume_ = 1.0f;

    std::mutex producer_;  // guards inputRate_, converter_, oddByte_
    int inputRate_;
    std::unique_ptr<SampleRateConverter> converter_;
    std::optional<uint8_t> oddByte_;
};

}  // namespace ovra
