#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovra {

// Raised-cosine weight of frame `i` of `n`, rising from near 0 to near 1.
float rising(size_t i, size_t n);

// One playing stream's samples on their way into a mix whose timing comes from elsewhere (the
// pace). They join the mix only once `prime` samples have gathered, so that the small jitter
// between the stream's deliveries and the pace does not tear holes into it; more than `backlog`
// waiting (the stream delivered but the pace did not take) is dropped, oldest first; a stream
// that runs dry (it paused or lags) gathers again before it rejoins. Each time it joins, it
// fades in over `fadeFrames` frames of `channels` interleaved samples: a stream that joins the
// mix late, mid-wave, would click.
class MixInput {
public:
    MixInput(size_t prime, size_t backlog, size_t fadeFrames = 0, uint32_t channels = 1)
        : prime_(prime), backlog_(backlog), fadeFrames_(fadeFrames), channels_(channels) {}

    // The interleaved samples in `millis` ms of audio at `rate`.
    static size_t samplesFor(uint32_t rate, uint32_t millis, uint32_t channels) {
        return static_cast<size_t>(rate) * millis / 1000 * channels;
    }

    void append(const float* samples, size_t count);
    // Adds what is due of the next `count` samples to `mix`; nothing while gathering.
    void addTo(float* mix, size_t count);

    // Forgets what waits; the input gathers again.
    void clear();

    size_t waiting() const { return pending_.size() - start_; }
    bool primed() const { return primed_; }
    // The next take adds something.
    bool ready() const { return primed_ || waiting() >= prime_; }

private:
    size_t prime_;
    size_t backlog_;
    size_t fadeFrames_;
    uint32_t channels_;
    // Samples added since the input last joined, up to the fade's.
    size_t faded_ = 0;
    // Waiting samples are pending_[start_..]; the taken front is cut off now and then, so that
    // a take costs a copy of what it takes and no more.
    std::vector<float> pending_;
    size_t start_ = 0;
    bool primed_ = false;
};

}  // namespace ovra
