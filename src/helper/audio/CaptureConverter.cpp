/*
 * Turns captured float frames into 16-bit bytes and passes them to a handler on another queue. On
 * the delivering thread `add` converts a delivery, lets the batch gather it and queues a group
 * once a unit is complete; `deliver` then calls the handler on the queue. `begin` must set up the
 * batch and handler before the first `add`, and `end` flushes what is left after the last one. The
 * batch needs no lock because the queue receives only groups moved out of it.
 */
#include "helper/audio/CaptureConverter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "runtime/Log.h"

namespace ovra {

std::unique_ptr<CaptureConverter> CaptureConverter::make(double sampleRate, unsigned channels,
                                                         std::string* error) {
    // `convert` takes any count not above 1 as mono, so 0 has to be refused here.
    if (channels == 0) {
        if (error) *error = "no channels";
        return nullptr;
    }
    // The uplink is 16-bit PCM: the low-delay filters' aliasing lies some 40 dB below what 16
    // bits can carry. From a whole multiple of 16 kHz a frame is complete as soon as its last chunk
    // is converted; soxr's filters hold it back 10 ms or more (bench/capture_converter_bench).
    auto converter = SampleRateConverter::make(sampleRate, targetRate, 1, error,
                                               SampleRateConverter::Quality::lowDelay);
    if (!converter) return nullptr;
    // The constructor is private, so `std::make_unique` could not call it.
    return std::unique_ptr<CaptureConverter>(new CaptureConverter(std::move(converter), channels));
}

std::optional<std::string> CaptureConverter::convert(const float* samples, size_t frames,
                                                     std::vector<float>& out) {
    if (frames == 0) return std::nullopt;
    const float* mono = samples;
    if (channels_ > 1) {
        mono_.resize(frames);
        // Averaging rather than summing keeps the mix within the range of its inputs: stereo 0.5
        // and -0.1 give 0.2.
        const float scale = 1.0f / static_cast<float>(channels_);
        for (size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (unsigned c = 0; c < channels_; ++c) sum += samples[f * channels_ + c];
            mono_[f] = sum * scale;
        }
        mono = mono_.data();
    }
    return converter_->process(mono, frames, out);
}

Bytes CaptureConverter::pcm16(const std::vector<float>& mono) {
    Bytes bytes;
    appendPcm16(mono, bytes);
    return bytes;
}

void CaptureConverter::appendPcm16(const std::vector<float>& mono, Bytes& out) {
    const size_t start = out.size();
    out.resize(start + mono.size() * 2);
    // Taken after the resize, which may move the buffer.
    uint8_t* bytes = out.data() + start;
    for (size_t i = 0; i < mono.size(); ++i) {
        // A NaN sample (a broken buffer) becomes silence rather than undefined behaviour.
        float v = mono[i];
        // Comparisons with NaN are false, so the negated test catches NaN as well as values below
        // -1.
        if (!(v >= -1.0f)) v = std::isnan(v) ? 0.0f : -1.0f;
        if (v > 1.0f) v = 1.0f;
        // The limits above keep the product within ±32767, so the cast cannot overflow. 0.5 gives
        // 16383.5, cut to 16383 (0x3fff), stored as ff 3f.
        const auto s = static_cast<int16_t>(std::trunc(v * 32767.0f));
        const auto u = static_cast<uint16_t>(s);
        bytes[2 * i] = static_cast<uint8_t>(u & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

std::string rateText(double rate) {
    // `to_chars` would write 48000 without a fraction, so whole values take this path. Below 1e15
    // the digits, sign and ".0" fit the buffer easily.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", rate);
        return buf;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, rate);
    // `to_chars` writes no terminating zero, so the end pointer sets the length.
    return std::string(buf, r.ptr);
}

void CaptureBatch::reset(const CaptureGrouping& grouping) {
    unit_ = grouping.samples;
    // With units of 320 and 800 samples held, 160 already count toward the current unit, so the
    // first group closes after 160 more. `held` is not asked when the unit is 0.
    filled_ = unit_ > 0 && grouping.held ? grouping.held() % unit_ : 0;
    gathered_.clear();
}

std::optional<Bytes> CaptureBatch::add(const std::vector<float>& mono) {
    if (mono.empty()) return std::nullopt;
    CaptureConverter::appendPcm16(mono, gathered_);
    if (unit_ > 0) {
        filled_ += mono.size();
        if (filled_ < unit_) return std::nullopt;
        // Everything gathered goes out, even samples past the boundary; only their count carries
        // over. 300 of 320 plus 160 makes 460, so 140 count toward the next unit.
        filled_ %= unit_;
    }
    return takeRest();
}

Bytes CaptureBatch::takeRest() {
    Bytes out;
    // The swap leaves `gathered_` empty but with the old capacity, sparing the next group its
    // reallocations.
    out.reserve(gathered_.capacity());
    out.swap(gathered_);
    return out;
}

void ConversionFailureLog::restart() {
    logged_.reset();
    unlogged_ = 0;
}

void ConversionFailureLog::log(const std::string& reason, Clock::time_point now) {
    // Failures at 0, 4 and 11 seconds give a line, a count, and a line that mentions one unlogged
    // failure.
    if (logged_ && now - *logged_ < interval) {
        ++unlogged_;
        return;
    }
    std::string line = what_ + " convert failed: " + reason;
    if (unlogged_ > 0) line += " (" + std::to_string(unlogged_) + " more failures not logged)";
    Log::error(line);
    logged_ = now;
    unlogged_ = 0;
}

CaptureHandOver::CaptureHandOver(SerialQueue& queue, std::string what)
    : queue_(queue), failures_(std::move(what)) {}

CaptureHandOver::~CaptureHandOver() {
    // Queued groups run through a ref of this lifetime, so it ends before the members they use are
    // destroyed.
    lifetime_.end();
}

void CaptureHandOver::begin(Handler handler, const CaptureGrouping& grouping) {
    batch_.reset(grouping);
    failures_.restart();
    // `deliver` reads the handler on the queue, so it is replaced there too.
    queue_.syncOrRun([&] { handler_ = std::make_shared<const Handler>(std::move(handler)); });
}

void CaptureHandOver::add(CaptureConverter& converter, const float* samples, size_t frames) {
    // The converter appends to its output, so the previous delivery must be cleared first.
    converted_.clear();
    if (auto error = converter.convert(samples, frames, converted_)) return fail(*error);
    std::optional<Bytes> group = batch_.add(converted_);
    if (!group) return;
    queue_.async(
        [this, ref = lifetime_.ref(), pcm = std::move(*group)] { ref.run([&] { deliver(pcm); }); });
}

void CaptureHandOver::end() {
    // Taken on the calling thread, which is why no `add` may still be running.
    const Bytes rest = batch_.takeRest();
    // Every group queued before runs first, then the rest. On the queue itself (a handler that
    // stops its capture) the groups still queued find the handler gone.
    const bool fromHandler = queue_.isCurrent();
    queue_.syncOrRun([&] {
        if (!fromHandler && !rest.empty()) deliver(rest);
        handler_ = nullptr;
    });
}

void CaptureHandOver::deliver(const Bytes& pcm) {
    // Only the pointer is tested, not the function inside, so `begin` must be given a callable
    // handler.
    if (!handler_) return;
    const std::shared_ptr<const Handler> handler = handler_;
    (*handler)(pcm);
}

}  // namespace ovra
