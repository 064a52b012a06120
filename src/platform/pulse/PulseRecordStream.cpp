/*
 * Opens one PulseAudio record stream and pushes its float samples to a handler. The constructor
 * works under the loop's lock: it finds the device, creates and connects the stream, waits until
 * it is ready, and only then sets open_. From then on the read callback delivers fragments and the
 * state callback reports a lost stream, once, because it clears open_ first. Closing detaches both
 * callbacks before disconnecting, and can be repeated.
 */
#include "platform/pulse/PulseRecordStream.h"

#include <pulse/rtclock.h>

#include <algorithm>

#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseServerQueries.h"
#include "runtime/HelperError.h"

namespace ovra {

namespace {

// Shared by the two callbacks below and reused for both steps of a lookup that goes from playing
// stream to sink to monitor.
struct NameLookup {
    PulseLoop* loop;
    std::string monitor;
    uint32_t sink = PA_INVALID_INDEX;
    bool found = false;
};

// Called with eol 0 for an entry, then with a nonzero eol at the end or on an error; only that
// last call wakes the waiter. A sink without a monitor name leaves `found` true and `monitor`
// empty, so the caller checks both.
void sinkMonitorCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<NameLookup*>(userdata);
    if (eol == 0 && info) {
        if (info->monitor_source_name) r->monitor = info->monitor_source_name;
        r->found = true;
    }
    if (eol != 0) r->loop->signalWhileHoldingLock();
}

void sinkInputCallback(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* r = static_cast<NameLookup*>(userdata);
    if (eol == 0 && info) {
        r->sink = info->sink;
        r->found = true;
    }
    if (eol != 0) r->loop->signalWhileHoldingLock();
}

}  // namespace

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseLoop> loop, RecordStreamOptions options,
                                     DataHandler onData, FailureHandler onFailure,
                                     std::optional<bool> pipeWire)
    : loop_(std::move(loop)),
      options_(std::move(options)),
      onData_(std::move(onData)),
      onFailure_(std::move(onFailure)) {
    PulseLock lock(*loop_);
    pa_context* c = loop_->contextWhileHoldingLock();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options_.sampleRate,
                              static_cast<uint8_t>(options_.channels)};
    // Checks the count before narrowing: 258 channels would become 2 in the uint8_t cast and pass
    // as a valid format.
    if (options_.channels == 0 || options_.channels > PA_CHANNELS_MAX ||
        !pa_sample_spec_valid(&spec))
        throw HelperError("coreaudio", "open record stream failed (unsupported format)");
    // Done before the stream exists, so a throw from here leaves nothing to close.
    const std::string device = resolveMonitorWhileHoldingLock(c);
    if (options_.onCaptureTime) {
        // Asked here, on the opening thread, when the opener does not know: only owners of
        // capture times need it.
        if (!pipeWire) pipeWire = PulseServerQueries::isPipeWireWhileHoldingLock(*loop_, c);
        // An unanswered question counts as not PipeWire, so times are then called exact.
        timesExact_ = !pipeWire.value_or(false);
    }

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, options_.role.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, options_.streamName.c_str());
    stream_ = pa_stream_new_with_proplist(c, options_.streamName.c_str(), &spec, nullptr, props);
    // The stream has its own copy of the properties.
    pa_proplist_free(props);
    if (!stream_) throw PulseLoop::error("create record stream", pa_context_errno(c));
    // The restriction to one playing stream has to be set before connecting; the device is then
    // the monitor of the sink it plays on.
    if (options_.target == RecordStreamOptions::Target::sinkInputMonitor &&
        pa_stream_set_monitor_stream(stream_, options_.sinkInput) < 0) {
        // Read before closing, since later library calls can change the context's error. The
        // destructor does not run when a constructor throws, so each failure after creation closes
        // the stream itself.
        const int err = pa_context_errno(c);
        closeWhileHoldingLock();
        throw PulseLoop::error("monitor playing stream", err);
    }
    // Set before connecting so that no state change is missed. While open_ is false they neither
    // deliver samples nor report failures.
    pa_stream_set_state_callback(stream_, &PulseRecordStream::stateCallback, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::readCallback, this);

    // The value -1 leaves a field to the server. Only maxlength and fragsize matter for recording.
    // fragsize is in bytes: 480 stereo frames make 480 * 8 = 3840.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = options_.fragmentFrames > 0
                        ? static_cast<uint32_t>(options_.fragmentFrames * pa_frame_size(&spec))
                        : static_cast<uint32_t>(-1);
    auto flags = PA_STREAM_ADJUST_LATENCY;
    if (options_.dontMove) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (options_.startPaused)
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    // The server may then choose the device's rate over the requested one, which is why the rate
    // is read back once the stream is ready.
    if (options_.deviceRate) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_FIX_RATE);
    // Timing updates cost the server a request now and then: only for owners that ask.
    if (options_.onCaptureTime)
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE |
                                               PA_STREAM_INTERPOLATE_TIMING);
    // A null device means the server's default source. Only the plain source target can get here
    // with an empty name.
    if (pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags) <
        0) {
        const int err = pa_context_errno(c);
        closeWhileHoldingLock();
        throw PulseLoop::error("connect record stream", err);
    }
    pa_stream* s = stream_;
    try {
        loop_->waitStreamReadyWhileHoldingLock(s, "connect record stream");
    } catch (const HelperError&) {
        closeWhileHoldingLock();
        throw;
    }
    if (const char* name = pa_stream_get_device_name(s)) device_ = name;
    const pa_sample_spec* actual = pa_stream_get_sample_spec(s);
    rate_ = actual ? actual->rate : options_.sampleRate;
    // A fragment that came earlier is still queued, because reading returns before peeking while
    // this is false.
    open_ = true;
}

PulseRecordStream::~PulseRecordStream() {
    stop();
}

// Turns the target into a source name. For playing stream 42 on sink 3, the first query yields 3
// and the second the name of sink 3's monitor. The results of the waits are not checked: a
// time-out leaves `found` false and ends in the same exception as a missing entry.
std::string PulseRecordStream::resolveMonitorWhileHoldingLock(pa_context* c) {
    using Target = RecordStreamOptions::Target;
    if (options_.target == Target::source) return options_.device;
    NameLookup lookup{loop_.get(), {}, PA_INVALID_INDEX, false};
    if (options_.target == Target::sinkInputMonitor) {
        loop_->waitOperationWhileHoldingLock(
            pa_context_get_sink_input_info(c, options_.sinkInput, &sinkInputCallback, &lookup),
            PulseLoop::operationTimeout);
        if (!lookup.found)
            throw HelperError("coreaudio", "monitor playing stream failed (stream " +
                                               std::to_string(options_.sinkInput) + " not found)");
        // Cleared so that the check at the end speaks of the sink query alone.
        lookup.found = false;
        loop_->waitOperationWhileHoldingLock(
            pa_context_get_sink_info_by_index(c, lookup.sink, &sinkMonitorCallback, &lookup),
            PulseLoop::operationTimeout);
    } else {
        const char* sink = options_.device.empty() ? "@DEFAULT_SINK@" : options_.device.c_str();
        loop_->waitOperationWhileHoldingLock(
            pa_context_get_sink_info_by_name(c, sink, &sinkMonitorCallback, &lookup),
            PulseLoop::operationTimeout);
    }
    if (!lookup.found || lookup.monitor.empty())
        throw HelperError("coreaudio", "find monitor source failed (no such sink)");
    return lookup.monitor;
}

std::string PulseRecordStream::deviceName() const {
    PulseLock lock(*loop_);
    return device_;
}

uint32_t PulseRecordStream::sampleRate() const {
    PulseLock lock(*loop_);
    return rate_;
}

bool PulseRecordStream::captureTimesExact() const {
    PulseLock lock(*loop_);
    return timesExact_;
}

void PulseRecordStream::stop() {
    PulseLock lock(*loop_);
    closeWhileHoldingLock();
}

void PulseRecordStream::setPaused(bool paused) {
    PulseLock lock(*loop_);
    if (!stream_ || !open_) return;
    // Dropping the reference does not cancel the request.
    if (pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseRecordStream::closeWhileHoldingLock() {
    open_ = false;
    if (!stream_) return;
    // Detached first, because disconnecting changes the stream's state and would otherwise call
    // back into this object.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecordStream::readWhileHoldingLock(size_t readable) {
    const size_t frameBytes = sizeof(float) * options_.channels;
    // The callback says how much there is: asking again after every fragment would cost a
    // library call (and a system call in it) per delivery, and a busy monitor delivers
    // a thousand small fragments a second.
    while (readable > 0 && stream_ && open_) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
        // An empty peek must not be followed by a drop.
        if (bytes == 0) return;  // nothing more right now
        // A fragment can be larger than what is left of the announced size; the minimum keeps the
        // unsigned count from wrapping.
        readable -= std::min(readable, bytes);
        const size_t frames = bytes / frameBytes;
        if (frames > 0 && options_.onCaptureTime) {
            // The stream's latency is the age of the first frame not yet dropped.
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
                const auto age = static_cast<int64_t>(latency);
                // Now minus age: at 1,000,000 µs with a latency of 20,000 the frame dates from
                // 980,000; a negative latency of 5,000 gives 1,005,000. It is told before the
                // samples it belongs to and before the drop, which moves the read position.
                // Without a latency reading the fragment goes out with no time.
                options_.onCaptureTime(static_cast<int64_t>(pa_rtclock_now()) -
                                       (negative ? -age : age));
            }
        }
        if (frames > 0 && onData_) {
            if (data) {
                onData_(static_cast<const float*>(data), frames);
            } else {
                // A hole in the recording: deliver it as silence so timing stays whole.
                silence_.assign(frames * options_.channels, 0.0f);
                onData_(silence_.data(), frames);
            }
        }
        // Peeking does not consume, so the drop moves on to the next fragment. It is skipped when
        // a handler has closed the stream.
        if (stream_) pa_stream_drop(stream_);
    }
}

void PulseRecordStream::stateCallback(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // While the stream is opening, a bad state only wakes the waiting constructor, which throws.
    // Later it goes to the failure handler, as PA_ERR_KILLED when the context holds no error.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->open_) {
        const int err = pa_context_errno(pa_stream_get_context(s));
        self->open_ = false;
        if (self->onFailure_)
            self->onFailure_(PulseLoop::error("record stream", err ? err : PA_ERR_KILLED));
    }
    self->loop_->signalWhileHoldingLock();
}

void PulseRecordStream::readCallback(pa_stream*, size_t bytes, void* userdata) {
    static_cast<PulseRecordStream*>(userdata)->readWhileHoldingLock(bytes);
}

}  // namespace ovra
