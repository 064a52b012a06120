#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ovra {

// Lowers mono float audio's rate by a whole factor through a minimum-phase FIR low-pass. Each
// output sample comes out as soon as the input it rests on has arrived: a block-based converter
// holds part of every chunk back until its next block fills, and an uplink frame that ends there
// waits for it. The band up to 0.875 of the output's Nyquist frequency stays flat; everything
// from the output's Nyquist frequency up is 140 dB down before it folds back. Not thread-safe.
class Decimator {
public:
    static constexpr unsigned maxFactor = 12;
    static constexpr double passbandEdge = 0.875;  // of the output's Nyquist frequency
    static constexpr double stopbandDB = 140;

    // `factor` from 2 to maxFactor (std::invalid_argument otherwise).
    explicit Decimator(unsigned factor);

    // Appends one output sample for every `factor` input samples, carrying the rest and the
    // filter's history over to the next call.
    void process(const float* input, size_t frames, std::vector<float>& out);

private:
    // The minimum-phase low-pass for `factor` at the input rate, its first tap weighing the newest
    // input; computed once per factor.
    static std::shared_ptr<const std::vector<float>> design(unsigned factor);

    unsigned factor_;
    std::vector<float> taps_;     // oldest input first, padded with zeros
    std::vector<float> history_;  // the last taps - 1 inputs, then the new ones
    size_t untilOutput_;          // inputs still to come before the next output
};

}  // namespace ovra
