/*
 * Designs a low-pass FIR and evaluates it only at the positions that become output samples. The
 * constructor takes its taps from design, which builds them in two steps: linearPhase shapes the
 * response and minimumPhase moves its delay to the front. process slides the window over history_,
 * and untilOutput_ carries the position between calls, so the way audio is cut into chunks does
 * not move the output instants.
 */
#include "core/Decimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "core/DSP.h"

namespace ovra {

namespace {

using Complex = std::complex<double>;
using DSP::fft;

// Kaiser-windowed sinc: linear phase, cut-off halfway through the transition band.
std::vector<double> linearPhase(unsigned factor) {
    const double pass = Decimator::passbandEdge * 0.5 / factor;  // cycles per input sample
    const double stop = 0.5 / factor;
    const double cutoff = (pass + stop) / 2;
    const double a = Decimator::stopbandDB;
    const double beta = 0.1102 * (a - 8.7);
    // Kaiser's length estimate, made odd by the final | 1 so that the centre falls on a tap. For
    // factor 2 the transition is 0.25 - 0.21875 = 0.03125, which gives 295 taps and a middle of
    // 147.
    const auto taps = static_cast<size_t>(
                          std::ceil((a - 7.95) / (2.285 * 2 * std::numbers::pi * (stop - pass)))) |
                      1;
    const double middle = static_cast<double>(taps - 1) / 2;
    std::vector<double> h(taps);
    double sum = 0;
    for (size_t i = 0; i < taps; ++i) {
        const double t = static_cast<double>(i) - middle;
        const double sinc = t == 0 ? 1
                                   : std::sin(2 * std::numbers::pi * cutoff * t) /
                                         (2 * std::numbers::pi * cutoff * t);
        const double r = t / middle;
        const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) /
                              std::cyl_bessel_i(0.0, beta);
        h[i] = 2 * cutoff * sinc * window;
        sum += h[i];
    }
    // A tap sum of 1 keeps a constant input at its level.
    for (double& v : h) v /= sum;
    return h;
}

// The same magnitude response with all its delay at the start (homomorphic: the real cepstrum of
// the log magnitude folded onto positive quefrencies). The padding keeps the cepstrum's time
// aliasing below the stopband.
std::vector<double> minimumPhase(const std::vector<double>& h) {
    // fft needs a power of two: 295 taps ask for at least 9440 points and get 16384.
    size_t n = 1;
    while (n < 32 * h.size()) n <<= 1;
    std::vector<Complex> a(n);
    std::copy(h.begin(), h.end(), a.begin());
    fft(a, false);
    // Here 1e-8, 20 dB below the stopband; it keeps the logarithm finite where the response
    // touches zero.
    const double floor = std::pow(10.0, -(Decimator::stopbandDB + 20) / 20);
    for (Complex& v : a) v = std::log(std::max(std::abs(v), floor));
    fft(a, true);
    for (size_t i = 0; i < n; ++i) {
        // Keeps quefrencies 0 and n/2, doubles the positive half and clears the negative half. The
        // transform's real part is then still the log magnitude, while its imaginary part becomes
        // the minimum phase.
        const double fold = i == 0 || i == n / 2 ? 1 : i < n / 2 ? 2 : 0;
        a[i] = a[i].real() / static_cast<double>(n) * fold;
    }
    fft(a, false);
    for (Complex& v : a) v = std::exp(v);
    fft(a, true);
    std::vector<double> out(h.size());
    double sum = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // fft leaves the inverse unscaled, so the division by n happens here.
        out[i] = a[i].real() / static_cast<double>(n);
        sum += out[i];
    }
    for (double& v : out) v /= sum;
    return out;
}

}  // namespace

std::shared_ptr<const std::vector<float>> Decimator::design(unsigned factor) {
    if (factor < 2 || factor > maxFactor)
        throw std::invalid_argument("decimation factor out of range");
    static std::mutex lock;
    static std::map<unsigned, std::shared_ptr<const std::vector<float>>> designs;
    // Held during the computation too, so two threads cannot build the same factor twice. If the
    // design throws, the entry stays null and the next call tries again.
    std::lock_guard guard(lock);
    auto& design = designs[factor];
    if (!design) {
        const std::vector<double> h = minimumPhase(linearPhase(factor));
        design = std::make_shared<const std::vector<float>>(h.begin(), h.end());
    }
    return design;
}

Decimator::Decimator(unsigned factor) : factor_(factor), untilOutput_(factor) {
    const auto h = design(factor);
    // Oldest input first, and a whole number of 8-tap groups (zeros weigh the oldest).
    taps_.assign((h->size() + 7) / 8 * 8, 0.0f);
    std::reverse_copy(h->begin(), h->end(), taps_.end() - static_cast<ptrdiff_t>(h->size()));
    // Starts with silence as the past, so the first output needs only factor inputs, not a full
    // window.
    history_.assign(taps_.size() - 1, 0.0f);
}

void Decimator::process(const float* input, size_t frames, std::vector<float>& out) {
    const size_t length = taps_.size();
    const float* taps = taps_.data();
    history_.insert(history_.end(), input, input + frames);
    // The input that completes the next output's window.
    size_t newest = length - 1 + untilOutput_ - 1;
    for (; newest < history_.size(); newest += factor_) {
        const float* x = history_.data() + newest + 1 - length;
        // Eight running sums the compiler keeps in vector registers.
        float sums[8] = {};
        for (size_t i = 0; i < length; i += 8)
            for (size_t j = 0; j < 8; ++j) sums[j] += x[i + j] * taps[i + j];
        out.push_back(((sums[0] + sums[4]) + (sums[1] + sums[5])) +
                      ((sums[2] + sums[6]) + (sums[3] + sums[7])));
    }
    // With factor 3 and a first chunk of 5 frames, one output is made after input 3 and the next
    // is due at input 6, so this becomes 1.
    untilOutput_ = newest - (history_.size() - 1);
    history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(length - 1));
}

}  // namespace ovra
