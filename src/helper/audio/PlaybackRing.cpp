/*
 * Carries speaker-side PCM from producer threads to a real-time reader through a fixed circular
 * buffer of floats. In enqueue, bytes become floats, are resampled when the input rate differs
 * from the ring's, and reach append, which overwrites the oldest samples when there is no room.
 * Conversion runs under the producer lock alone, so read contends only with short copies under the
 * ring lock.
 */
#include "helper/audio/PlaybackRing.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "helper/audio/PCM16.h"
#include "runtime/Log.h"

namespace ovra {

namespace {

// A ring that cannot hold a sample, or whose size overflows, is a caller error.
size_t checkedCapacity(int sampleRate, int seconds, int inputRate) {
    // Multiplied in 64 bits and compared with the limit divided by sizeof(float), so neither this
    // check nor the allocation's byte size can wrap.
    if (sampleRate <= 0 || seconds <= 0 || inputRate <= 0 ||
        static_cast<uint64_t>(sampleRate) * static_cast<uint64_t>(seconds) >
            std::numeric_limits<size_t>::max() / sizeof(float))
        std::abort();
    return static_cast<size_t>(sampleRate) * static_cast<size_t>(seconds);
}

}  // namespace

PlaybackRing::PlaybackRing(int sampleRate, int seconds, int inputRate)
    : sampleRate_(sampleRate),
      capacity_(checkedCapacity(sampleRate, seconds, inputRate)),
      storage_(std::make_unique_for_overwrite<float[]>(capacity_)),
      inputRate_(inputRate) {}

void PlaybackRing::setInputRate(int rate) {
    std::lock_guard producer(producer_);
    if (rate == inputRate_) return;
    inputRate_ = rate;
    // Both leftovers belong to the old rate; a held odd byte would also pair with the first new
    // byte and shift the samples after it.
    converter_.reset();
    oddByte_.reset();
}

void PlaybackRing::enqueue(const Bytes& pcm16) {
    std::lock_guard producer(producer_);
    std::vector<float> samples = PCM16::toFloat(pcm16, oddByte_);
    if (samples.empty()) return;
    append(resampleWhileHoldingLock(std::move(samples)));
}

std::vector<float> PlaybackRing::resampleWhileHoldingLock(std::vector<float> samples) {
    if (inputRate_ == sampleRate_) return samples;
    if (!converter_) {
        converter_ = SampleRateConverter::make(inputRate_, sampleRate_, 1, nullptr);
        if (!converter_) return {};
    }
    std::vector<float> out;
    out.reserve(converter_->outputCapacity(samples.size()));
    if (auto error = converter_->process(samples.data(), samples.size(), out)) {
        Log::error("aec playback resample failed: " + (error->empty() ? "unknown" : *error));
        // Output produced before the error is still returned; the next chunk builds a fresh
        // converter.
        converter_.reset();
    }
    return out;
}

void PlaybackRing::append(const std::vector<float>& samples) {
    if (samples.empty()) return;
    size_t dropped = 0;
    {
        std::lock_guard ring(lock_);
        const size_t capacity = capacity_;
        for (float sample : samples) {
            if (count_ == capacity) {
                // With capacity 4, readIndex_ 3 and count_ 4, readIndex_ wraps to 0, count_ drops
                // to 3, and the new sample lands at (0 + 3) % 4 = 3, the slot just freed.
                readIndex_ = (readIndex_ + 1) % capacity;
                count_ = capacity - 1;
                ++dropped;
            }
            storage_[(readIndex_ + count_) % capacity] = sample;
            ++count_;
        }
    }
    // Logged after the ring lock is released so the real-time reader never waits on a write.
    if (dropped > 0)
        Log::warn("aec playback ring overflow: dropped " + std::to_string(dropped) + " samples");
}

void PlaybackRing::read(float* out, size_t count) {
    size_t n = 0;
    {
        std::lock_guard ring(lock_);
        const size_t capacity = capacity_;
        const size_t available = count_;
        const float gain = volume_;
        n = std::min(available, count);
        // The gain is applied here rather than in append, so a volume change also reaches samples
        // already stored.
        for (size_t i = 0; i < n; ++i) out[i] = storage_[(readIndex_ + i) % capacity] * gain;
        readIndex_ = (readIndex_ + n) % capacity;
        count_ = available - n;
    }
    std::fill(out + n, out + count, 0.0f);
}

float PlaybackRing::volume() {
    std::lock_guard ring(lock_);
    return volume_;
}

void PlaybackRing::setVolume(float volume) {
    std::lock_guard ring(lock_);
    volume_ = volume;
}

size_t PlaybackRing::available() {
    std::lock_guard ring(lock_);
    return count_;
}

}  // namespace ovra
