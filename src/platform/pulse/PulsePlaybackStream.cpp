#include "platform/pulse/PulsePlaybackStream.h"

#include <pulse/rtclock.h>

#include <algorithm>

#include "platform/pulse/PulseLoop.h"
#include "runtime/HelperError.h"

namespace ovra {

namespace {

constexpr pa_usec_t completionTick = 20 * PA_USEC_PER_MSEC;
// Between the server's readings the stream's clock is interpolated; while buffers wait it is
// read again at least this often.
constexpr pa_usec_t timingRefresh = 1000 * PA_USEC_PER_MSEC;
// What the server holds of a player's stream: each hand-over wakes both sides, and 100 ms cost
// the helper about twice what a 2 s stream costs. A continuous stream keeps twice its lead.
constexpr uint32_t playerLatencyMs = 250;
// How much the server must miss before it asks a player's stream for more: each request wakes
// the loop, and at its default (one graph period on PipeWire, about 20 ms) the requests cost
// the helper more than all else it does to play. Speech arrives in 200 ms frames, so asking
// more often gains nothing. The server still asks while it holds 125 ms, as before.
constexpr uint32_t playerRequestMs = 50;
constexpr uint32_t continuousLatencyMs = 100;

}  // namespace

PulsePlaybackStream::PulsePlaybackStream(std::shared_ptr<PulseLoop> loop,
                                         PlaybackStreamOptions options, FailureHandler onFailure)
    : loop_(std::move(loop)), options_(std::move(options)), onFailure_(std::move(onFailure)) {
    PulseLock lock(*loop_);
    sink_ = options_.sink;
    connectWhileHoldingLock();
}

PulsePlaybackStream::~PulsePlaybackStream() {
    PulseLock lock(*loop_);
    closeWhileHoldingLock();
}

void PulsePlaybackStream::connectWhileHoldingLock() {
    pa_context* c = loop_->contextWhileHoldingLock();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options_.sampleRate, 1};
    if (!pa_sample_spec_valid(&spec))
        throw HelperError("coreaudio", "open playback stream failed (unsupported rate " +
                                           std::to_string(options_.sampleRate) + ")");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, options_.role.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, options_.streamName.c_str());
    stream_ = pa_stream_new_with_proplist(c, options_.streamName.c_str(), &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) throw PulseLoop::error("create playback stream", pa_context_errno(c));
    pa_stream_set_state_callback(stream_, &PulsePlaybackStream::stateCallback, this);
    pa_stream_set_write_callback(stream_, &PulsePlaybackStream::writeCallback, this);
    pa_stream_set_latency_update_callback(stream_, &PulsePlaybackStream::timingCallback, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    const uint32_t leadMs = options_.restartLeadMs;
    const uint32_t targetMs = leadMs ? std::max(continuousLatencyMs, 2 * leadMs) : playerLatencyMs;
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(targetMs * PA_USEC_PER_MSEC, &spec));
    // One frame: playback starts with the first data, and after running dry it resumes as soon
    // as more arrives, so the end of an utterance is never held back. A continuous stream waits
    // for its lead instead: resuming with less would play every later hand-over just in time,
    // and each time it runs dry again the server rewinds its sink, rewriting audio that its
    // monitor has already delivered.
    attr.prebuf = leadMs ? static_cast<uint32_t>(pa_usec_to_bytes(leadMs * PA_USEC_PER_MSEC, &spec))
                         : static_cast<uint32_t>(pa_frame_size(&spec));
    attr.minreq =
        leadMs ? static_cast<uint32_t>(-1)
               : static_cast<uint32_t>(pa_usec_to_bytes(playerRequestMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    // No automatic timing updates: the library then asks the server for a reading after most
    // writes and several times after every drain and underflow, a round trip each. The
    // completion timer asks only when the interpolated clock cannot tell.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY);
    const char* device = sink_.empty() ? nullptr : sink_.c_str();
    if (pa_stream_connect_playback(stream_, device, &attr, flags, nullptr, nullptr) < 0) {
        const int err = pa_context_errno(c);
        closeWhileHoldingLock();
        throw PulseLoop::error("connect playback stream", err);
    }
    pa_stream* s = stream_;
    try {
        loop_->waitStreamReadyWhileHoldingLock(s, "connect playback stream");
    } catch (const HelperError&) {
        closeWhileHoldingLock();
        throw;
    }
    if (const char* name = pa_stream_get_device_name(s)) sink_ = name;
    scheduledFrames_ = 0;
    handedEnd_ = 0;
    timingAt_ = 0;
    open_ = true;
    running_ = true;
}

void PulsePlaybackStream::closeWhileHoldingLock() {
    open_ = false;
    running_ = false;
    // Their answers may come after this object is gone.
    for (pa_operation** op : {&drain_, &timing_}) {
        if (!*op) continue;
        pa_operation_cancel(*op);
        pa_operation_unref(*op);
        *op = nullptr;
    }
    handedSinceDrain_ = false;
    if (timer_) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_->mainloop());
        api->time_free(timer_);
        timer_ = nullptr;
    }
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
}

std::string PulsePlaybackStream::sinkName() const {
    PulseLock lock(*loop_);
    return sink_;
}

void PulsePlaybackStream::schedule(std::vector<float> samples, std::function<void()> onPlayed) {
    PulseLock lock(*loop_);
    if (!open_ || samples.empty()) return;
    scheduledFrames_ += samples.size();
    pending_.push_back(Pending{std::move(samples), 0, scheduledFrames_, 0, std::move(onPlayed)});
    feedWhileHoldingLock();
    armTimerWhileHoldingLock();
}

void PulsePlaybackStream::discard() {
    PulseLock lock(*loop_);
    pending_.clear();
    feedIndex_ = 0;
    if (!open_) return;
    // A fresh server stream on the same sink: what the old one still held is gone at once and
    // the new one's playback clock starts again at zero.
    closeWhileHoldingLock();
    try {
        connectWhileHoldingLock();
    } catch (const HelperError& e) {
        failed_ = true;
        if (onFailure_) onFailure_(e);
    }
}

void PulsePlaybackStream::setVolume(float volume) {
    volume_.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

bool PulsePlaybackStream::isRunning() const {
    return running_.load();
}

void PulsePlaybackStream::feedWhileHoldingLock() {
    if (!stream_ || !open_) return;
    size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1)) return;
    const float gain = volume_.load(std::memory_order_relaxed);
    bool handed = false;
    while (writable >= sizeof(float) && feedIndex_ < pending_.size()) {
        Pending& p = pending_[feedIndex_];
        size_t frames = std::min(p.samples.size() - p.offset, writable / sizeof(float));
        void* data = nullptr;
        size_t bytes = frames * sizeof(float);
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) return;
        frames = std::min(frames, bytes / sizeof(float));
        if (frames == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        auto* out = static_cast<float*>(data);
        const float* in = p.samples.data() + p.offset;
        for (size_t i = 0; i < frames; ++i) out[i] = in[i] * gain;
        if (pa_stream_write(stream_, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) <
            0)
            return;
        p.offset += frames;
        writable -= frames * sizeof(float);
        handed = true;
        // Some servers (PipeWire's) count audio as played as soon as their graph has taken it;
        // a buffer after a pause must still take its own length to play.
        handedEnd_ =
            std::max(handedEnd_, pa_rtclock_now()) + frames * PA_USEC_PER_SEC / options_.sampleRate;
        p.notBefore = handedEnd_;
        drainedSince_.reset();  // the tail's wait starts again once the server has taken this
        handedSinceDrain_ = true;
        if (p.offset == p.samples.size()) {
            std::vector<float>().swap(p.samples);  // handed over: only the completion remains
            p.offset = 0;
            ++feedIndex_;
        }
    }
    // A continuous stream is never drained: a drain turns the server's prebuffering off.
    if (feedIndex_ == pending_.size() && handedSinceDrain_ && options_.restartLeadMs == 0)
        drainWhileHoldingLock();
    if (handed) armTimerWhileHoldingLock();
}

// Everything scheduled is with the server. PipeWire's pulse server plays less than one of its
// periods only while the stream drains (otherwise it plays silence and keeps that remainder for
// the next utterance); PulseAudio plays it either way. A drain ends once the server runs dry, and
// data handed over meanwhile is played as usual, so it is asked for after every last hand-over.
void PulsePlaybackStream::drainWhileHoldingLock() {
    if (drain_) return;  // asked again when the one under way ends
    handedSinceDrain_ = false;
    drain_ = pa_stream_drain(stream_, &PulsePlaybackStream::drainCallback, this);
}

void PulsePlaybackStream::drainCallback(pa_stream* s, int, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    if (s != self->stream_ || !self->drain_) return;
    pa_operation_unref(self->drain_);
    self->drain_ = nullptr;
    if (self->open_ && self->handedSinceDrain_ && self->feedIndex_ == self->pending_.size())
        self->drainWhileHoldingLock();
}

void PulsePlaybackStream::completeWhileHoldingLock() {
    if (!stream_ || !open_ || feedIndex_ == 0) return;
    pa_usec_t played = 0;
    if (pa_stream_get_time(stream_, &played) < 0) return;
    uint64_t playedFrames = played * options_.sampleRate / PA_USEC_PER_SEC;
    const pa_usec_t now = pa_rtclock_now();
    // Once the server has taken everything, its clock stops short of the end by the sink's
    // latency; that tail plays out within the latency, so count it once that time has passed.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing && !timing->read_index_corrupt && !timing->write_index_corrupt &&
        timing->read_index >= timing->write_index && feedIndex_ == pending_.size()) {
        if (!drainedSince_) drainedSince_ = now;
        if (now - *drainedSince_ >= timing->sink_usec) playedFrames = scheduledFrames_;
    } else {
        drainedSince_.reset();
    }
    while (feedIndex_ > 0 && pending_.front().endFrame <= playedFrames &&
           pending_.front().notBefore <= now) {
        auto done = std::move(pending_.front().onPlayed);
        pending_.pop_front();
        --feedIndex_;
        if (done) done();
    }
}

// The server reads a buffer the sink's latency before it is heard: by then it can have taken the
// whole of it.
pa_usec_t PulsePlaybackStream::takenByWhileHoldingLock(const Pending& p) const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const pa_usec_t ahead = timing ? timing->sink_usec : 0;
    return p.notBefore > ahead ? p.notBefore - ahead : 0;
}

// Everything scheduled is with the server and only the last buffer, which someone waits for, has
// yet to play: the server's clock stops short of its end, and only the server's indexes tell
// when it has taken all of it.
bool PulsePlaybackStream::waitingForTheTailWhileHoldingLock() const {
    return pending_.size() == 1 && feedIndex_ == 1 && pending_.front().onPlayed;
}

void PulsePlaybackStream::askTimingWhileHoldingLock() {
    if (timing_) return;
    timing_ =
        pa_stream_update_timing_info(stream_, &PulsePlaybackStream::timingAnsweredCallback, this);
}

void PulsePlaybackStream::armTimerWhileHoldingLock() {
    // Nothing can have played before the first buffer is wholly with the server; handing it
    // over arms the timer.
    if (!stream_ || pending_.empty() || feedIndex_ == 0) return;
    const pa_usec_t now = pa_rtclock_now();
    // Each tick wakes the loop: sleep until the first buffer can have played, at the earliest
    // when its length has passed since it was handed over and where the interpolated clock
    // expects its end.
    const Pending& front = pending_.front();
    pa_usec_t due = front.notBefore;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (drainedSince_ && timing) {
        due = std::max(due, *drainedSince_ + timing->sink_usec);
    } else if (waitingForTheTailWhileHoldingLock()) {
        due = takenByWhileHoldingLock(front);
    } else {
        pa_usec_t played = 0;
        if (pa_stream_get_time(stream_, &played) >= 0) {
            const uint64_t playedFrames = played * options_.sampleRate / PA_USEC_PER_SEC;
            if (front.endFrame > playedFrames)
                due = std::max(due, now + (front.endFrame - playedFrames) * PA_USEC_PER_SEC /
                                              options_.sampleRate);
        }
    }
    // A buffer that is due and has not played yet is looked at again a tick later.
    due = std::max(due, now + completionTick);
    if (timer_) {
        pa_context_rttime_restart(pa_stream_get_context(stream_), timer_, due);
    } else {
        timer_ = pa_context_rttime_new(pa_stream_get_context(stream_), due,
                                       &PulsePlaybackStream::timerCallback, this);
    }
}

void PulsePlaybackStream::failWhileHoldingLock(int paError) {
    if (failed_) return;
    failed_ = true;
    open_ = false;
    running_ = false;
    pending_.clear();
    feedIndex_ = 0;
    if (onFailure_)
        onFailure_(PulseLoop::error("playback stream", paError ? paError : PA_ERR_KILLED));
}

void PulsePlaybackStream::stateCallback(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st) && s == self->stream_ && self->open_)
        self->failWhileHoldingLock(pa_context_errno(pa_stream_get_context(s)));
    self->loop_->signalWhileHoldingLock();
}

void PulsePlaybackStream::writeCallback(pa_stream*, size_t, void* userdata) {
    static_cast<PulsePlaybackStream*>(userdata)->feedWhileHoldingLock();
}

void PulsePlaybackStream::timingCallback(pa_stream*, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    self->timingAt_ = pa_rtclock_now();
    self->completeWhileHoldingLock();
    // The clock may have moved: the next tick follows the new reading.
    if (self->open_) self->armTimerWhileHoldingLock();
}

void PulsePlaybackStream::timingAnsweredCallback(pa_stream* s, int, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    if (s != self->stream_ || !self->timing_) return;
    pa_operation_unref(self->timing_);
    self->timing_ = nullptr;
}

void PulsePlaybackStream::timerCallback(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                        void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    self->completeWhileHoldingLock();
    if (self->stream_ && self->open_ && !self->pending_.empty()) {
        // A buffer someone waits for that could have played and has not by the interpolated
        // clock: the clock may have stopped (before playback started, after running dry, at an
        // utterance's end), and only the server can tell.
        const pa_usec_t now = pa_rtclock_now();
        const Pending& front = self->pending_.front();
        const bool overdue =
            self->feedIndex_ > 0 && front.onPlayed && self->takenByWhileHoldingLock(front) <= now;
        if (overdue || self->timingAt_ == 0 || now - self->timingAt_ >= timingRefresh)
            self->askTimingWhileHoldingLock();
        self->armTimerWhileHoldingLock();
    }
}

}  // namespace ovra
