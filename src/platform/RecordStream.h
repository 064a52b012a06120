#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ovra {

class HelperError;

struct RecordStreamOptions {
    enum class Target {
        source,            // a source by name, or the default source
        sinkMonitor,       // what a sink plays: its monitor (by sink name, or the default sink)
        sinkInputMonitor,  // what one playing stream plays
    };
    Target target = Target::source;
    std::string device;      // source or sink name; empty: the server's default
    uint32_t sinkInput = 0;  // the playing stream's index, for sinkInputMonitor
    uint32_t sampleRate = 48000;
    uint32_t channels = 1;
    bool deviceRate = false;      // record at the device's own rate; sampleRate is only a hint
    uint32_t fragmentFrames = 0;  // preferred delivery size; 0: the server's choice
    bool dontMove = true;         // the server never moves the stream to another device
    bool startPaused = false;     // nothing is delivered until the stream is resumed
    std::string streamName = "capture";
    std::string role = "phone";
    // When set, called on the server's thread just before a delivery with the time, in
    // microseconds of the monotonic clock, at which its first frame was captured, as the server's
    // own timing says; skipped for a delivery while the server has not reported its timing.
    std::function<void(int64_t captureUsec)> onCaptureTime;
};

// A float32 record stream. Data arrives interleaved at sampleRate() and the options' channel
// count.
class RecordStream {
public:
    // On the server's thread; the samples are valid only during the call.
    using DataHandler = std::function<void(const float* samples, size_t frames)>;
    // Called once, on the server's thread, when the stream stops working.
    using FailureHandler = std::function<void(const HelperError&)>;

    virtual ~RecordStream() = default;

    // The source actually recorded (the monitor source for the monitor targets).
    virtual std::string deviceName() const = 0;
    // The rate the data arrives at: the options' rate, or the device's with deviceRate.
    virtual uint32_t sampleRate() const = 0;
    // Whether the capture times handed to onCaptureTime follow the recording to within a few
    // milliseconds. PipeWire's pulse server reports times that wander by tens of milliseconds
    // under load, while its deliveries keep a steady pace.
    virtual bool captureTimesExact() const { return true; }
    // Stops delivery; no data or failure handler runs once it returns. Safe to call again.
    virtual void stop() = 0;
};

}  // namespace ovra
