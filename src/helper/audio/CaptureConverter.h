#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "platform/SampleRateConverter.h"
#include "runtime/Lifetime.h"
#include "runtime/SerialQueue.h"

namespace ovra {

// Captured float audio of any rate and channel count to 16 kHz mono: channels are averaged,
// then resampled by one stateful converter that lives as long as the capture's format.
class CaptureConverter {
public:
    static constexpr double targetRate = 16000;

    // Absent, with the reason in `error`, when the format cannot be converted.
    static std::unique_ptr<CaptureConverter> make(double sampleRate, unsigned channels,
                                                  std::string* error);

    double sampleRate() const { return converter_->inputRate(); }
    unsigned channels() const { return channels_; }

    // Offers `frames` interleaved frames once and appends what the converter gives back (its
    // filter holds some back until later calls). On failure returns the reason.
    std::optional<std::string> convert(const float* samples, size_t frames,
                                       std::vector<float>& out);

    // Each sample limited to -1...1, scaled by 32767 and truncated toward zero, little-endian.
    static Bytes pcm16(const std::vector<float>& mono);
    // The same, appended to `out`.
    static void appendPcm16(const std::vector<float>& mono, Bytes& out);

private:
    CaptureConverter(std::unique_ptr<SampleRateConverter> converter, unsigned channels)
        : converter_(std::move(converter)), channels_(channels) {}

    std::unique_ptr<SampleRateConverter> converter_;
    unsigned channels_;
    std::vector<float> mono_;
};

// A rate as written in the capture's log lines and messages: always with a fractional digit
// (48000.0, 44100.0, 22050.5).
std::string rateText(double rate);

// Logs a conversion failure, which may repeat with every delivery, without flooding the log: the
// first of a run at once, then at most one line every `interval` with how many went unlogged.
// Not thread-safe.
class ConversionFailureLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds interval{10};

    // `what` names the capture in log lines ("mic").
    explicit ConversionFailureLog(std::string what) : what_(std::move(what)) {}

    // A new run: its first failure is logged at once.
    void restart();
    void log(const std::string& reason, Clock::time_point now = Clock::now());

private:
    const std::string what_;
    std::optional<Clock::time_point> logged_;
    size_t unlogged_ = 0;
};

// How a capture hands its converted audio to its handler: in groups that end where the consumer
// completes one of its own units (the uplink's frames), so that the handler's queue wakes once per
// unit instead of once per server delivery, and no unit waits longer than the delivery that
// completes it.
struct CaptureGrouping {
    size_t samples = 0;  // 16 kHz samples per unit; 0 hands over every delivery as it comes
    // The samples the consumer already holds toward its first unit (none when absent). Asked as
    // the capture starts, once its previous run has handed over all it had.
    std::function<size_t()> held;
};

// Converted audio gathered for the next hand-over. Not thread-safe.
class CaptureBatch {
public:
    void reset(const CaptureGrouping& grouping);
    // Appends `mono` as 16-bit PCM; the bytes to hand over now, when they complete a unit.
    std::optional<Bytes> add(const std::vector<float>& mono);
    // What is gathered and not yet handed over (less than a unit); empty afterwards.
    Bytes takeRest();

private:
    size_t unit_ = 0;
    size_t filled_ = 0;  // samples of the consumer's current unit, with what is gathered
    Bytes gathered_;
};

// Converted audio on its way from the thread that delivers it to a capture's handler, which runs
// on the capture's queue, a group at a time. The owner keeps the calls apart: `add` runs only
// between a `begin` and the next `end`, on one thread at a time.
class CaptureHandOver {
public:
    using Handler = std::function<void(const Bytes& pcm)>;

    // `what` names the capture in log lines ("mic").
    CaptureHandOver(SerialQueue& queue, std::string what);
    ~CaptureHandOver();
    CaptureHandOver(const CaptureHandOver&) = delete;
    CaptureHandOver& operator=(const CaptureHandOver&) = delete;

    // Before the first delivery of a run, once the previous run has ended: its handler and
    // grouping.
    void begin(Handler handler, const CaptureGrouping& grouping);
    // On the delivering thread: converts one delivery and queues the group it completes. A
    // failed conversion adds nothing and goes to `fail`.
    void add(CaptureConverter& converter, const float* samples, size_t frames);
    // A delivery that could not be converted, logged by a ConversionFailureLog.
    void fail(const std::string& reason) { failures_.log(reason); }
    // Once nothing is delivered any more: hands over what did not complete a group, after every
    // group queued before, and lets the handler go. From the handler itself it never waits, and
    // that rest is dropped.
    void end();

private:
    void deliver(const Bytes& pcm);

    SerialQueue& queue_;
    // The delivering thread's (the owner's outside a run).
    CaptureBatch batch_;
    std::vector<float> converted_;
    ConversionFailureLog failures_;
    // The queue's. Shared, so that a handler that stops or releases the capture is not destroyed
    // while it runs.
    std::shared_ptr<const Handler> handler_;
    Lifetime lifetime_;
};

}  // namespace ovra
