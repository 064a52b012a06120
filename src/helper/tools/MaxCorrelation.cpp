#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "helper/tools/SelfTestAEC.h"

namespace ovra::SelfTestAEC {

namespace {

// The inputs as the measure defines them: x is the capture's first N + 11,999 samples, y the
// reference's first N, both scaled to ±1 in single precision.
struct Inputs {
    std::vector<float> x;
    std::vector<float> y;
    size_t n = 0;
};

std::optional<Inputs> inputs(const std::vector<int16_t>& captured,
                             const std::vector<int16_t>& reference) {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(captured.size()) - (correlationLags - 1),
                                  static_cast<int64_t>(reference.size()));
    n = std::min(n, maxReferenceSamples);
    if (n < minReferenceSamples) return std::nullopt;
    Inputs in;
    in.n = static_cast<size_t>(n);
    in.x.resize(in.n + correlationLags - 1);
    in.y.resize(in.n);
    for (size_t i = 0; i < in.x.size(); ++i) in.x[i] = static_cast<float>(captured[i]) / 32768.0f;
    for (size_t i = 0; i < in.n; ++i) in.y[i] = static_cast<float>(reference[i]) / 32768.0f;
    return in;
}

// The capture's energy under the reference at each lag, from prefix sums of the squares in
// double precision. A running sum in single precision drifts by about 1e-7 of the loudest
// window it has passed; under a quiet window after a loud one that drift exceeds the window's
// own energy, and a correlation divided by it scores far above 1.
std::vector<double> windowEnergies(const Inputs& in) {
    std::vector<double> prefix(in.x.size() + 1, 0);
    for (size_t i = 0; i < in.x.size(); ++i) prefix[i + 1] = prefix[i] + in.x[i] * in.x[i];
    std::vector<double> energy(correlationLags);
    for (size_t k = 0; k < correlationLags; ++k) energy[k] = prefix[k + in.n] - prefix[k];
    return energy;
}

// The same for one lag, summed over its window alone.
double windowEnergy(const Inputs& in, size_t lag) {
    double e = 0;
    for (size_t p = 0; p < in.n; ++p) e += in.x[lag + p] * in.x[lag + p];
    return e;
}

float referenceEnergy(const Inputs& in) {
    float e = 0;
    for (float v : in.y) e += v * v;
    return e;
}

double score(float correlation, double energy, float reference) {
    const double windowPart = std::max(1e-12, energy);
    const double referencePart = std::max(1e-12f, reference);
    return std::fabs(correlation) / std::sqrt(windowPart * referencePart);
}

float directSum(const Inputs& in, size_t lag) {
    float c = 0;
    for (size_t p = 0; p < in.n; ++p) c += in.x[lag + p] * in.y[p];
    return c;
}

struct FFTWFree {
    void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FFTWBuffer = std::unique_ptr<T[], FFTWFree>;

template <class T>
FFTWBuffer<T> fftwBuffer(size_t count) {
    auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * count));
    if (!p) throw std::bad_alloc();
    return FFTWBuffer<T>(p);
}

struct PlanFree {
    void operator()(fftwf_plan_s* p) const { fftwf_destroy_plan(p); }
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanFree>;

// FFTW's planner is not thread-safe, its execution is: plans are made once per size under a
// lock and then run on the caller's own buffers.
struct Plans {
    fftwf_plan forward;
    fftwf_plan inverse;
};

Plans plansFor(int size) {
    static std::mutex lock;
    static std::map<int, std::pair<Plan, Plan>> cache;
    std::lock_guard guard(lock);
    auto& entry = cache[size];
    if (!entry.first) {
        auto real = fftwBuffer<float>(static_cast<size_t>(size));
        auto spectrum = fftwBuffer<fftwf_complex>(static_cast<size_t>(size) / 2 + 1);
        entry.first.reset(fftwf_plan_dft_r2c_1d(size, real.get(), spectrum.get(), FFTW_ESTIMATE));
        entry.second.reset(fftwf_plan_dft_c2r_1d(size, spectrum.get(), real.get(), FFTW_ESTIMATE));
        if (!entry.first || !entry.second) throw std::runtime_error("FFTW could not plan");
    }
    return {entry.first.get(), entry.second.get()};
}

// C(k) for every lag at once: the inverse transform of X·conj(Y). The transform is long enough
// that no product wraps around.
std::vector<float> correlations(const Inputs& in) {
    int size = 1;
    while (static_cast<size_t>(size) < in.x.size()) size *= 2;
    const size_t bins = static_cast<size_t>(size) / 2 + 1;
    const Plans plans = plansFor(size);

    auto xs = fftwBuffer<float>(static_cast<size_t>(size));
    auto ys = fftwBuffer<float>(static_cast<size_t>(size));
    auto xf = fftwBuffer<fftwf_complex>(bins);
    auto yf = fftwBuffer<fftwf_complex>(bins);
    std::fill_n(xs.get(), size, 0.0f);
    std::fill_n(ys.get(), size, 0.0f);
    std::copy(in.x.begin(), in.x.end(), xs.get());
    std::copy(in.y.begin(), in.y.end(), ys.get());
    fftwf_execute_dft_r2c(plans.forward, xs.get(), xf.get());
    fftwf_execute_dft_r2c(plans.forward, ys.get(), yf.get());
    for (size_t i = 0; i < bins; ++i) {
        const std::complex<float> a(xf[i][0], xf[i][1]);
        const std::complex<float> b(yf[i][0], yf[i][1]);
        const std::complex<float> c = a * std::conj(b);
        xf[i][0] = c.real();
        xf[i][1] = c.imag();
    }
    fftwf_execute_dft_c2r(plans.inverse, xf.get(), xs.get());
    std::vector<float> c(correlationLags);
    const float scale = 1.0f / static_cast<float>(size);
    for (size_t k = 0; k < correlationLags; ++k) c[k] = xs[k] * scale;
    return c;
}

}  // namespace

double maxCorrelationDirect(const std::vector<int16_t>& captured,
                            const std::vector<int16_t>& reference) {
    const auto in = inputs(captured, reference);
    if (!in) return 0;
    const auto energy = windowEnergies(*in);
    const float er = referenceEnergy(*in);
    double best = 0;
    for (size_t k = 0; k < correlationLags; ++k) {
        const double s = score(directSum(*in, k), energy[k], er);
        if (s >= best) best = s;
    }
    return best;
}

double maxCorrelation(const std::vector<int16_t>& captured, const std::vector<int16_t>& reference) {
    const auto in = inputs(captured, reference);
    if (!in) return 0;
    const auto energy = windowEnergies(*in);
    const float er = referenceEnergy(*in);
    auto c = correlations(*in);

    // The transform spreads a rounding error of about 1e-7 of the whole signal's size over
    // every lag; below this floor a correlation is that noise (a silent window would otherwise
    // divide it by the energy floor and score high).
    double total = 0;
    for (float v : in->x) total += static_cast<double>(v) * v;
    const double noise = 1e-5 * std::sqrt(total * static_cast<double>(er));
    std::vector<double> scores(correlationLags, 0);
    for (size_t k = 0; k < correlationLags; ++k) {
        if (std::fabs(c[k]) > noise) scores[k] = score(c[k], energy[k], er);
    }

    // The few best lags are summed again directly, correlation and window energy, so the result
    // is the measure's own value at the lag that wins.
    std::vector<size_t> order(correlationLags);
    std::iota(order.begin(), order.end(), 0);
    constexpr size_t candidates = 8;
    std::partial_sort(order.begin(), order.begin() + candidates, order.end(),
                      [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    double best = 0;
    for (size_t i = 0; i < candidates; ++i) {
        const size_t k = order[i];
        if (scores[k] <= 0) break;
        const double s = score(directSum(*in, k), windowEnergy(*in, k), er);
        if (s >= best) best = s;
    }
    return best;
}

}  // namespace ovra::SelfTestAEC
